// Process-wide defaults of the model-server protocol that the environment can
// override.
#pragma once

#include <optional>
#include <string_view>

#include "wire/describe.hpp"

namespace tolvasen_shared::constants {

// Environment variable holding the default token budget of an inference batch.
inline constexpr std::string_view kDefaultMaxTokensInInfBatchVar = "DEFAULT_MAX_TOKENS_IN_INF_BATCH";

// The budget used when the variable is unset or unusable.
inline constexpr wire::u32 kFallbackMaxTokensInInfBatch = 4096;

// Interprets the variable's value (nullopt when unset): an optional "+" then
// one or more ASCII digits, nothing else, at most 4294967295. Anything else
// gives the fallback; malformed values are not reported.
wire::u32 parse_max_tokens_in_inf_batch(std::optional<std::string_view> value);

// Reads the environment on every call, so a change made by the process after
// start-up is seen by the next spawn.
wire::u32 default_max_tokens_in_inf_batch();

}  // namespace tolvasen_shared::constants
