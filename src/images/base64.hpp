// Standard Base64 (RFC 4648 alphabet with + and /, padded with =).
//
// The decoder is strict on purpose: image data URLs come from users, and a
// lenient decoder would quietly turn a damaged payload into different bytes.
// It refuses missing padding, whitespace, characters outside the alphabet and
// non-zero trailing bits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace images::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Errors read "Invalid symbol {byte}, offset {n}.", "Invalid last symbol {byte},
// offset {n}.", "Invalid padding" or "Invalid input length." (the byte as its
// decimal value, the offset counted from 0 in the Base64 text).
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace images::base64
