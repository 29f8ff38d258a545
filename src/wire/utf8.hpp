// UTF-8 validation with the position and length of the first bad sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace wire {

struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;              // bytes before the first bad sequence
  std::optional<std::size_t> error_len{};   // absent when the input ends inside a sequence
};

Utf8Check utf8_check(const std::uint8_t* p, std::size_t n);

inline bool utf8_valid(const std::uint8_t* p, std::size_t n) { return utf8_check(p, n).ok; }

}  // namespace wire
