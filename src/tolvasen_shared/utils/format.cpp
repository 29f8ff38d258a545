/*
 * Renders long numeric lists and strings as bounded previews. Lists of up to 10 values appear
 * whole, and longer ones show 5 values from each end; nested lists beyond 3 entries collapse to
 * their length, and strings are cut on a UTF-8 character boundary. Every list formatter goes
 * through append_short_list or elided, so the work depends on these limits rather than on input
 * size.
 */
#include "tolvasen_shared/utils/format.hpp"

#include "wire/numbers.hpp"

namespace tolvasen_shared::utils {
namespace {

constexpr std::size_t kFullListMax = 10;
constexpr std::size_t kEdgeCount = 5;
constexpr std::size_t kNestedMax = 3;

void append_u32(std::string& out, wire::u32 v) { out += std::to_string(v); }
void append_f32(std::string& out, float v) { wire::append_f32_fixed3(out, v); }

// "[a, b, c]" or "[first 5, ..., last 5]"; the caller adds any suffix.
template <class T, class Append>
void append_short_list(std::string& out, std::span<const T> values, Append append) {
  out += '[';
  auto run = [&](std::span<const T> part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i) out += ", ";
      append(out, part[i]);
    }
  };
  // The else branch runs only with more than 10 values, so first(5) and last(5) are in range and
  // never overlap. Example: 1..12 gives "[1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12]".
  if (values.size() <= kFullListMax) {
    run(values);
  } else {
    run(values.first(kEdgeCount));
    out += ", ..., ";
    run(values.last(kEdgeCount));
  }
  out += ']';
}

void append_len_suffix(std::string& out, std::size_t n) {
  out += " (len=";
  out += std::to_string(n);
  out += ')';
}

template <class T, class Append>
std::string short_list_with_len(std::span<const T> values, Append append) {
  std::string out;
  append_short_list(out, values, append);
  // The length is added only when values were skipped, so exactly 10 values print with no suffix.
  if (values.size() > kFullListMax) append_len_suffix(out, values.size());
  return out;
}

std::string elided(std::size_t n) {
  std::string out = "[...]";
  append_len_suffix(out, n);
  return out;
}

}  // namespace

std::string format_int_vec(std::span<const wire::u32> values) {
  return short_list_with_len(values, append_u32);
}

std::string format_float_vec(std::span<const float> values) {
  return short_list_with_len(values, append_f32);
}

std::string format_float_items(std::span<const float> values) {
  std::string out;
  append_short_list(out, values, append_f32);
  return out;
}

std::string format_nested_float_vec(const std::vector<std::vector<float>>& values) {
  // Four inner lists give "[...] (len=4)" without reading them; with three or fewer, each inner
  // list still follows format_float_vec's limits.
  if (values.size() > kNestedMax) return elided(values.size());
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += format_float_vec(values[i]);
  }
  out += ']';
  return out;
}

std::string format_image_tokens(const std::vector<std::pair<wire::u32, std::vector<float>>>& tokens) {
  if (tokens.size() > kNestedMax) return elided(tokens.size());
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    append_u32(out, tokens[i].first);
    out += ", Vec<f32>(len=";
    out += std::to_string(tokens[i].second.size());
    out += "))";
  }
  out += ']';
  return out;
}

std::string truncate_string(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off over UTF-8 continuation bytes so no character is split.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(text.size());
  out += " chars)";
  return out;
}

}  // namespace tolvasen_shared::utils
