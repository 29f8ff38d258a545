// The debug form's general rules: texts, numbers, durations, containers, and
// the pretty form's layout.
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "wire/wire.hpp"

namespace wire_debug_test {

using wire::f32;
using wire::i32;
using wire::u32;
using wire::u64;

// Its field labels and print order come from Describe<Point> below. It is also the payload of
// Shape's Rect variant, so both print `{ x: 1, y: -2 }` after their own name.
struct Point {
  u32 x = 0;
  i32 y = 0;
};

// Its field tuple is empty, so the debug form prints only the name `Nothing`, with no braces.
struct Nothing {};

// Has the same empty shape as Nothing but is flagged unit_struct in its Describe. Both still print
// as the bare name.
struct Marker {};

// Exit (unit), Say(text), Rect { x, y }
struct Shape : std::variant<std::monostate, std::string, Point> {
  using variant::variant;
};

// sample() never fills `empty`, so it pins that an empty list stays `[]` on one line even in the
// pretty form.
struct Inner {
  std::vector<std::string> tags;
  std::vector<u32> empty;
};

// Holds one field of each kind the printer handles, so a single value checks nesting, options,
// enums, pairs, maps and unit-like fields together.
struct Outer {
  u32 id = 0;
  Inner inner;
  std::optional<f32> opt;
  std::optional<f32> none;
  Shape shape;
  std::pair<u32, std::string> pair;
  wire::Map<u32> map;
  Nothing nothing;
  wire::Unit unit;
};

// `tokens` is printed through count_only instead of as a list, because of the `.debug(...)` hook
// in its Describe.
struct Shortened {
  std::string model_tag;
  std::vector<u32> tokens;
};

// Appends straight to the writer's output buffer and adds no indent, newline or comma, so the
// caller's layout is kept. For example, `{1, 2, 3}` becomes `<3 ids>`.
void count_only(wire::DebugWriter& w, const std::vector<u32>& v) {
  w.out() += "<" + std::to_string(v.size()) + " ids>";
}

}  // namespace wire_debug_test

namespace wire {

// Gives the printed name and, through member pointers, the field labels. The tuple order is the
// order in which fields are printed.
template <>
struct Describe<wire_debug_test::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("x", &wire_debug_test::Point::x),
                                            field("y", &wire_debug_test::Point::y)};
};
template <>
struct Describe<wire_debug_test::Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<wire_debug_test::Marker> {
  static constexpr std::string_view name = "Marker";
  static constexpr bool unit_struct = true;
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<wire_debug_test::Shape> {
  static constexpr std::string_view name = "Shape";
  // Names match the std::variant alternatives by position. Index 0 (monostate) prints as `Exit`,
  // index 1 (string) as `Say(...)`, and index 2 (Point) as `Rect { ... }`.
  static constexpr std::array variants{variant("Exit"), variant("Say"), struct_variant("Rect")};
};
template <>
struct Describe<wire_debug_test::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("tags", &wire_debug_test::Inner::tags),
                                            field("empty", &wire_debug_test::Inner::empty)};
};
template <>
struct Describe<wire_debug_test::Outer> {
  using O = wire_debug_test::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("id", &O::id),       field("inner", &O::inner),     field("opt", &O::opt),
      field("none", &O::none),   field("shape", &O::shape),     field("pair", &O::pair),
      field("map", &O::map),     field("nothing", &O::nothing), field("unit", &O::unit),
  };
};
template <>
struct Describe<wire_debug_test::Shortened> {
  static constexpr std::string_view name = "Shortened";
  // The `.debug(&count_only)` hook hands this field's text to count_only in both the compact and
  // pretty forms, while `model_tag` keeps the default quoting.
  static constexpr auto fields = std::tuple{
      field("model_tag", &wire_debug_test::Shortened::model_tag),
      field("tokens", &wire_debug_test::Shortened::tokens).debug(&wire_debug_test::count_only),
  };
};

}  // namespace wire

namespace wire_debug_test {
namespace {

using wire::debug_pretty;
using wire::debug_string;

TEST(DebugText, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string(1, '\0'), R"("\0")"},
      {"\x01", R"("\u{1}")"},
      {"\x08\x0c", R"("\u{8}\u{c}")"},
      {"\x1b", R"("\u{1b}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x80", R"("\u{80}")"},          // U+0080, a C1 control
      {"\xC2\xAD", R"("\u{ad}")"},          // soft hyphen
      {"\xE2\x80\x8B", R"("\u{200b}")"},    // zero-width space
      {"\xEF\xBB\xBF", R"("\u{feff}")"},    // byte order mark
      {"'/", R"("'/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
  };
  // Streaming `out` names the failing case, since every case in the loop reports the same line.
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_string(in), out) << out;
}

// The cases fix where the exponent form starts: 1e15 stays positional with `.0`, while 1e16 prints
// `1e16`. At the small end, 0.0001 stays positional and 9.9e-5 switches to an exponent. Exponent
// forms never get a `.0`.
TEST(DebugNumbers, FloatsShortestWithPointOrExponent) {
  const std::pair<f32, const char*> cases[] = {
      {1e-5f, "1e-5"},
      {1.5e16f, "1.5e16"},
      {1e16f, "1e16"},
      {1e15f, "1000000000000000.0"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-1.0f, "-1.0"},
      {1.5f, "1.5"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.0001f, "0.0001"},
      {9.9e-5f, "9.9e-5"},
      {-1e-7f, "-1e-7"},
      {123.456f, "123.456"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<f32>::max(), "3.4028235e38"},
      {std::numeric_limits<f32>::denorm_min(), "1e-45"},
      {std::numeric_limits<f32>::quiet_NaN(), "NaN"},
      {std::numeric_limits<f32>::infinity(), "inf"},
      {-std::numeric_limits<f32>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(debug_string(v), text);
}

// The extremes of the widest unsigned and signed types print in full, and a vector of u8 prints as
// numbers, not as text.
TEST(DebugNumbers, IntegersAndBooleans) {
  EXPECT_EQ(debug_string(u32{0}), "0");
  EXPECT_EQ(debug_string(i32{-5}), "-5");
  EXPECT_EQ(debug_string(u64{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(debug_string(std::numeric_limits<wire::isize>::min()), "-9223372036854775808");
  EXPECT_EQ(debug_string(std::vector<wire::u8>{1, 255}), "[1, 255]");
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(false), "false");
}

// A Duration is {seconds, nanoseconds}, shown in the largest unit whose whole part is non-zero,
// with only the significant fraction. For example, {0, 1234567} is 1.234567 ms, and zero prints as
// `0ns`.
TEST(DebugDurations, LargestUnitWithFraction) {
  const std::pair<wire::Duration, const char*> cases[] = {
      {{1, 500000000}, "1.5s"},
      {{2, 0}, "2s"},
      {{90, 0}, "90s"},
      {{1, 1}, "1.000000001s"},
      {{0, 1000000}, "1ms"},
      {{0, 1234567}, "1.234567ms"},
      {{0, 999999999}, "999.999999ms"},
      {{0, 1500}, "1.5\xC2\xB5s"},
      {{0, 1000}, "1\xC2\xB5s"},
      {{0, 1001}, "1.001\xC2\xB5s"},
      {{0, 100000}, "100\xC2\xB5s"},
      {{0, 10}, "10ns"},
      {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(debug_string(d), text) << text;
}

TEST(DebugValues, GeneralRulesCompact) {
  wire::Uuid u;
  // Byte k is k * 0x11, so the bytes run 0x00, 0x11 up to 0xff, giving the lower-case 8-4-4-4-12
  // text.
  for (int k = 0; k < 16; ++k) u.bytes[k] = static_cast<wire::u8>(k * 0x11);
  EXPECT_EQ(debug_string(u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(debug_string(std::optional<u32>()), "None");
  EXPECT_EQ(debug_string(std::optional<u32>(1)), "Some(1)");
  // An engaged optional holding an empty one prints `Some(None)`, so the two levels stay distinct.
  EXPECT_EQ(debug_string(std::optional<std::optional<u32>>(std::optional<u32>())), "Some(None)");
  EXPECT_EQ(debug_string(std::vector<u32>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<std::vector<u32>>{{1}, {}}), "[[1], []]");
  EXPECT_EQ(debug_string(wire::Map<u32>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
  EXPECT_EQ(debug_string(wire::Map<u32>{}), "{}");
  EXPECT_EQ(debug_string(std::pair<u32, std::string>{1, "x"}), R"((1, "x"))");
  EXPECT_EQ(debug_string(std::tuple<u32, std::string, bool>{1, "a", true}), R"((1, "a", true))");
  EXPECT_EQ(debug_string(wire::Unit{}), "()");
  EXPECT_EQ(debug_string(Marker{}), "Marker");
  EXPECT_EQ(debug_string(Nothing{}), "Nothing");
  EXPECT_EQ(debug_string(Point{1, -2}), "Point { x: 1, y: -2 }");
  EXPECT_EQ(debug_string(Shape(std::in_place_index<0>)), "Exit");
  EXPECT_EQ(debug_string(Shape(std::in_place_index<1>, "hi")), R"(Say("hi"))");
  EXPECT_EQ(debug_string(Shape(std::in_place_index<2>, Point{1, -2})), "Rect { x: 1, y: -2 }");
  using R = wire::Result<u32, std::string>;
  // Result prints its alternatives like tuple variants, named `Ok` and `Err` by index.
  EXPECT_EQ(debug_string(R(std::in_place_index<0>, 5u)), "Ok(5)");
  EXPECT_EQ(debug_string(R(std::in_place_index<1>, "no")), R"(Err("no"))");
}

// Fills every Outer field except `none`, `inner.empty`, `nothing` and `unit`, which keep their
// defaults. Both the compact and pretty tests read this one value.
Outer sample() {
  Outer o;
  o.id = 5;
  o.inner.tags = {"a", "b"};
  o.opt = 1.5f;
  o.shape = Shape(std::in_place_index<2>, Point{1, -2});
  o.pair = {1, "x"};
  o.map = {{"k", 1}};
  return o;
}

TEST(DebugValues, NestedRecordCompact) {
  EXPECT_EQ(debug_string(sample()),
            R"(Outer { id: 5, inner: Inner { tags: ["a", "b"], empty: [] }, opt: Some(1.5), none: None, )"
            R"(shape: Rect { x: 1, y: -2 }, pair: (1, "x"), map: {"k": 1}, nothing: Nothing, unit: () })");
}

// Each field or element gets its own line, indented four spaces per level and followed by a comma,
// including the last one. Some(...) and pairs open up like lists, while None, empty lists,
// `Nothing` and `()` stay on one line.
TEST(DebugPretty, OneItemPerLineFourBlanksPerLevel) {
  EXPECT_EQ(debug_pretty(sample()),
            "Outer {\n"
            "    id: 5,\n"
            "    inner: Inner {\n"
            "        tags: [\n"
            "            \"a\",\n"
            "            \"b\",\n"
            "        ],\n"
            "        empty: [],\n"
            "    },\n"
            "    opt: Some(\n"
            "        1.5,\n"
            "    ),\n"
            "    none: None,\n"
            "    shape: Rect {\n"
            "        x: 1,\n"
            "        y: -2,\n"
            "    },\n"
            "    pair: (\n"
            "        1,\n"
            "        \"x\",\n"
            "    ),\n"
            "    map: {\n"
            "        \"k\": 1,\n"
            "    },\n"
            "    nothing: Nothing,\n"
            "    unit: (),\n"
            "}");
}

TEST(DebugPretty, SmallValues) {
  EXPECT_EQ(debug_pretty(std::vector<u32>{}), "[]");
  EXPECT_EQ(debug_pretty(wire::Map<u32>{}), "{}");
  // The newline inside the string is escaped as `\n`, so the only line breaks are the ones the
  // layout adds between items.
  EXPECT_EQ(debug_pretty(std::vector<std::string>{"a\nb"}), "[\n    \"a\\nb\",\n]");
  // The inner list that has an element opens up, while the empty one beside it stays `[]`.
  EXPECT_EQ(debug_pretty(std::vector<std::vector<u32>>{{1}, {}}), "[\n    [\n        1,\n    ],\n    [],\n]");
  EXPECT_EQ(debug_pretty(Shape(std::in_place_index<1>, "hi")), "Say(\n    \"hi\",\n)");
  EXPECT_EQ(debug_pretty(Shape(std::in_place_index<0>)), "Exit");
  EXPECT_EQ(debug_pretty(Nothing{}), "Nothing");
  EXPECT_EQ(debug_pretty(u32{3}), "3");
}

TEST(DebugFieldShortening, ReplacesTheFieldTextInBothForms) {
  Shortened s{"m", {1, 2, 3}};
  // count_only's text replaces the list in both writers. In the pretty form it gets the same
  // indent and trailing comma as a default field.
  EXPECT_EQ(debug_string(s), R"(Shortened { model_tag: "m", tokens: <3 ids> })");
  EXPECT_EQ(debug_pretty(s),
            "Shortened {\n"
            "    model_tag: \"m\",\n"
            "    tokens: <3 ids>,\n"
            "}");
}

}  // namespace
}  // namespace wire_debug_test
