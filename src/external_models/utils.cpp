#include "external_models/utils.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/utf8.hpp"

namespace external_models::utils {

std::optional<std::string> or_env(const std::optional<std::string>& value, const std::string& name) {
  // Read first whether or not it is needed, so that a given value never changes
  // which variables the call looks at.
  const char* env = std::getenv(name.c_str());
  if (value) return value;
  if (!env) return std::nullopt;
  const std::string_view text(env);
  if (!wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return std::nullopt;
  return std::string(text);
}

}  // namespace external_models::utils
