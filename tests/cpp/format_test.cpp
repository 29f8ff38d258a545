// The log-shortening helpers: exact texts, thresholds and the bounded look at
// long inputs.
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolvasen_shared/utils/format.hpp"

namespace {

using tolvasen_shared::utils::format_float_vec;
using tolvasen_shared::utils::format_image_tokens;
using tolvasen_shared::utils::format_int_vec;
using tolvasen_shared::utils::format_nested_float_vec;
using tolvasen_shared::utils::truncate_string;

// Pins the exact output of the log formatting helpers. Integer and float lists print whole up to
// ten items, and otherwise show the first five, an ellipsis, the last five and the length. Floats
// use three decimals rounded from their exact binary value, with ties to even. Nested float lists
// and image-token lists print up to three entries and otherwise only their length; image entries
// show an id and a vector length. truncate_string cuts at a byte limit, backs off to the start of
// a UTF-8 character, and appends the original byte count.
std::vector<wire::u32> iota_u32(wire::u32 first, std::size_t n) {
  std::vector<wire::u32> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<float> iota_f32(float first, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------

TEST(FormatIntVec, ShapesAroundTheThresholdOfTen) {
  struct Case {
    std::vector<wire::u32> values;
    std::string expected;
  };
  // With 11 items only the middle value 6 is dropped; with 12, both 6 and 7 go.
  const Case cases[] = {
      {{}, "[]"},
      {{7}, "[7]"},
      {{0, 4294967295u}, "[0, 4294967295]"},
      {iota_u32(1, 10), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
      {iota_u32(1, 11), "[1, 2, 3, 4, 5, ..., 7, 8, 9, 10, 11] (len=11)"},
      {iota_u32(1, 12), "[1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_int_vec(c.values), c.expected) << c.expected;
}

TEST(FormatIntVec, LongListShowsOnlyItsEdgesAndLength) {
  const auto values = iota_u32(0, 1'000'000);
  // A million items still print only ten numbers and the length, so output size does not grow with
  // the input.
  EXPECT_EQ(format_int_vec(values), "[0, 1, 2, 3, 4, ..., 999995, 999996, 999997, 999998, 999999] (len=1000000)");
}

// ---------------------------------------------------------------------------

TEST(FormatFloatVec, ThreeDecimalsPerValue) {
  struct Case {
    std::vector<float> values;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{0.5f, 2.0f}, "[0.500, 2.000]"},
      {{1.23456f}, "[1.235]"},
      {{kNaN}, "[NaN]"},
      {{kInf, -kInf}, "[inf, -inf]"},
      {{-0.0f, 0.0f}, "[-0.000, 0.000]"},
      // A small negative value keeps its sign after rounding to zero.
      {{-0.0004f}, "[-0.000]"},
      // Rounded from the exact binary value: 1.0005f is 1.00049996..., below the midpoint.
      {{1.0005f, 2.0005f}, "[1.000, 2.000]"},
      // 0.0015f is 0.00150000001..., above the midpoint.
      {{0.0015f}, "[0.002]"},
      // Exact ties go to the even last digit.
      {{0.0625f, 0.1875f, 0.3125f}, "[0.062, 0.188, 0.312]"},
      {{1e10f}, "[10000000000.000]"},
      {{-1.5f}, "[-1.500]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_vec(c.values), c.expected) << c.expected;
}

TEST(FormatFloatVec, ShapesAroundTheThresholdOfTen) {
  EXPECT_EQ(format_float_vec(iota_f32(1, 10)),
            "[1.000, 2.000, 3.000, 4.000, 5.000, 6.000, 7.000, 8.000, 9.000, 10.000]");
  EXPECT_EQ(format_float_vec(iota_f32(1, 11)),
            "[1.000, 2.000, 3.000, 4.000, 5.000, ..., 7.000, 8.000, 9.000, 10.000, 11.000] (len=11)");
}

TEST(FormatFloatVec, ElidedMiddleIsNeverRendered) {
  // The 15 NaN values sit in the middle. Since no NaN appears in the output, only the ten edge
  // values are formatted.
  std::vector<float> values(25, kNaN);
  for (std::size_t i = 0; i < 5; ++i) values[i] = values[20 + i] = 0.25f;
  EXPECT_EQ(format_float_vec(values),
            "[0.250, 0.250, 0.250, 0.250, 0.250, ..., 0.250, 0.250, 0.250, 0.250, 0.250] (len=25)");
}

// ---------------------------------------------------------------------------

TEST(FormatNestedFloatVec, UpToThreeInnerListsAreShown) {
  EXPECT_EQ(format_nested_float_vec({}), "[]");
  // An empty inner list prints as [] and still counts as one entry.
  EXPECT_EQ(format_nested_float_vec({{}}), "[[]]");
  EXPECT_EQ(format_nested_float_vec({{1.0f}, {}}), "[[1.000], []]");

  const std::vector<std::vector<float>> three(3, iota_f32(0, 20));
  const std::string inner =
      "[0.000, 1.000, 2.000, 3.000, 4.000, ..., 15.000, 16.000, 17.000, 18.000, 19.000] (len=20)";
  // Each of the three inner lists is shortened by the flat-list rule, and they are joined with a
  // comma and space.
  EXPECT_EQ(format_nested_float_vec(three), "[" + inner + ", " + inner + ", " + inner + "]");
}

TEST(FormatNestedFloatVec, MoreThanThreeInnerListsAreElided) {
  EXPECT_EQ(format_nested_float_vec(std::vector<std::vector<float>>(4, {1.0f})), "[...] (len=4)");
  // Beyond three entries only the outer length is printed, even for a thousand empty inner lists.
  EXPECT_EQ(format_nested_float_vec(std::vector<std::vector<float>>(1000)), "[...] (len=1000)");
}

// ---------------------------------------------------------------------------

TEST(FormatImageTokens, EntriesShowIdAndVectorLengthOnly) {
  using Entries = std::vector<std::pair<wire::u32, std::vector<float>>>;
  EXPECT_EQ(format_image_tokens({}), "[]");
  // The 768 values are never printed; only the length appears.
  EXPECT_EQ(format_image_tokens(Entries{{7, std::vector<float>(768, 0.5f)}}), "[(7, Vec<f32>(len=768))]");
  // The NaN contents do not matter, and 4294967295 shows that the id prints as unsigned.
  EXPECT_EQ(format_image_tokens(Entries{{1, {}}, {2, {kNaN, 3.0f}}, {4294967295u, {1.0f}}}),
            "[(1, Vec<f32>(len=0)), (2, Vec<f32>(len=2)), (4294967295, Vec<f32>(len=1))]");
}

TEST(FormatImageTokens, MoreThanThreeEntriesAreElided) {
  using Entries = std::vector<std::pair<wire::u32, std::vector<float>>>;
  // Four entries exceed the limit of three, so only the count is shown.
  EXPECT_EQ(format_image_tokens(Entries(4, {9, {1.0f}})), "[...] (len=4)");
}

// ---------------------------------------------------------------------------

TEST(TruncateString, ByteLimitAndCharacterBoundaries) {
  // Prefixes of 99 and 100 bytes place a multi-byte character exactly at the 100-byte limit.
  const std::string a99(99, 'a');
  const std::string a100(100, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Trace of the two-byte split: 99 a's, then the two bytes of é, then b, 102 bytes in all.
  // Cutting at 100 would leave é's lead byte alone, so the cut falls back to 99. In the four-byte
  // case the character spans bytes 97 to 100, so only 97 a's stay.
  const Case cases[] = {
      {"empty", "", 100, ""},
      {"exactly at the limit", a100, 100, a100},
      {"one byte over", a100 + "b", 100, a100 + "... (101 chars)"},
      // The length in the suffix counts bytes, not characters.
      {"two-byte char split at byte 100", a99 + "\xC3\xA9" + "b", 100, a99 + "... (102 chars)"},
      {"two-byte char ending before the cut", std::string(98, 'a') + "\xC3\xA9" + "b", 100,
       std::string(98, 'a') + "\xC3\xA9" + "... (101 chars)"},
      {"three-byte char split", std::string(98, 'a') + "\xE2\x82\xAC" + "xyz", 100,
       std::string(98, 'a') + "... (104 chars)"},
      {"four-byte char split", std::string(97, 'a') + "\xF0\x9F\x98\x80" + "z", 100,
       std::string(97, 'a') + "... (102 chars)"},
      {"multi-byte text that fits", "\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9"},
      {"small limit", "hello world", 5, "hello... (11 chars)"},
      {"limit inside the first char", "\xC3\xA9t\xC3\xA9", 1, "... (5 chars)"},
      {"zero limit", "abc", 0, "... (3 chars)"},
  };
  // A limit of 1 inside the first é, or a limit of 0, keeps no text but still reports the full
  // byte length.
  for (const auto& c : cases) EXPECT_EQ(truncate_string(c.text, c.limit), c.expected) << c.name;
}

TEST(TruncateString, KeepsAtMostTheLimitOfAHugeText) {
  const std::string huge(1'000'000, 'x');
  // Only the first 100 bytes are kept, and the suffix reports the million-byte length.
  EXPECT_EQ(truncate_string(huge, 100), std::string(100, 'x') + "... (1000000 chars)");
}

}  // namespace
