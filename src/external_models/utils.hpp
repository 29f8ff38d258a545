#pragma once

#include <optional>
#include <string>

namespace external_models::utils {

// `value` when given, else the environment variable `name` when it is set and UTF-8
// (an empty value counts as set), else none.
std::optional<std::string> or_env(const std::optional<std::string>& value, const std::string& name);

}  // namespace external_models::utils
