#include "tolvasen_shared/constants.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/utf8.hpp"

namespace tolvasen_shared::constants {

wire::u32 parse_max_tokens_in_inf_batch(std::optional<std::string_view> value) {
  if (!value) return kFallbackMaxTokensInInfBatch;
  std::string_view s = *value;
  // Only the plain form is accepted: no blanks, no minus, no base prefixes and
  // no digits outside 0-9, which the C library parsers would let through.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kFallbackMaxTokensInInfBatch;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kFallbackMaxTokensInInfBatch;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return kFallbackMaxTokensInInfBatch;
  }
  return static_cast<wire::u32>(v);
}

wire::u32 default_max_tokens_in_inf_batch() {
  const std::string name(kDefaultMaxTokensInInfBatchVar);
  const char* raw = std::getenv(name.c_str());
  if (!raw) return parse_max_tokens_in_inf_batch(std::nullopt);
  std::string_view text(raw);
  if (!wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
    return parse_max_tokens_in_inf_batch(std::nullopt);
  return parse_max_tokens_in_inf_batch(text);
}

}  // namespace tolvasen_shared::constants
