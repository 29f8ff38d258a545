// Image files in memory: telling the format from the leading bytes, decoding
// it into an Image, and writing PNG.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "images/image.hpp"

namespace images {

// The format whose signature starts the bytes. Only the bytes count: names and
// media types are never consulted. Avif is reported so that it can be refused
// by name; nothing is reported for Tga, which has no signature.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> bytes);

// Decodes PNG, JPEG, GIF, WebP, BMP, ICO, TIFF, PNM, DDS, Radiance HDR,
// OpenEXR, farbfeld and QOI, chosen by guess_format. No decode allocates more
// than kDecodeAllocLimit bytes for pixels: sizes are checked against it before
// anything is allocated.
//
// Layouts: PNG, TIFF, PNM and PAM keep theirs (gray, gray with alpha, RGB, RGBA;
// 8 or 16 bits; palettes become RGB, or RGBA with a transparency chunk);
// JPEG gives 8-bit gray or RGB; BMP and QOI 8-bit RGB or RGBA; GIF, WebP with
// alpha, ICO and DDS 8-bit RGBA; WebP without alpha 8-bit RGB; farbfeld 16-bit
// RGBA; Radiance HDR 32-bit float RGB; OpenEXR 32-bit float RGB or RGBA;
// floating-point TIFF 32-bit float RGB or RGBA.
std::expected<Image, ImageError> decode_image(std::span<const std::uint8_t> bytes);

// PNG bytes of an image in its own layout (8 or 16 bits; gray, gray with
// alpha, RGB or RGBA). Float layouts are refused.
std::expected<std::vector<std::uint8_t>, ImageError> encode_png(const Image& img);

}  // namespace images
