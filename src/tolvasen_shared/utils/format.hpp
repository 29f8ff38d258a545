// Short texts for long payloads in logs and debug forms.
//
// A request can carry hundreds of thousands of token ids or floats; its debug
// form is rendered before every send, so these helpers look at a bounded
// number of values whatever the input size.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/describe.hpp"

namespace tolvasen_shared::utils {

// Up to 10 values in full: "[1, 2, 3]"; more: the first and last 5 around
// ", ..., " followed by " (len=N)".
std::string format_int_vec(std::span<const wire::u32> values);

// As format_int_vec, each value with exactly three decimals ("[0.500, 2.000]").
std::string format_float_vec(std::span<const float> values);

// "[]", the inner lists as format_float_vec when there are at most 3, else
// "[...] (len=N)" without looking inside.
std::string format_nested_float_vec(const std::vector<std::vector<float>>& values);

// "[(7, Vec<f32>(len=768))]" for at most 3 entries, else "[...] (len=N)";
// the floats themselves never appear.
std::string format_image_tokens(const std::vector<std::pair<wire::u32, std::vector<float>>>& tokens);

// The text itself when it fits in `limit` bytes; otherwise its longest prefix
// of whole characters within `limit` bytes, then "... (" + byte length + " chars)".
std::string truncate_string(std::string_view text, std::size_t limit);

// format_float_vec's list without the " (len=N)" suffix.
std::string format_float_items(std::span<const float> values);

}  // namespace tolvasen_shared::utils
