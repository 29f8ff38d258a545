// The JSON encoding: exact writer texts, what the reader accepts, and every
// reader failure with its message and place. Columns were counted by hand: a
// type or value error points after the value (or container) that was read, a
// syntax error at the offending character.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "wire/wire.hpp"

namespace wire_json_test {

using wire::f32;
using wire::i32;
using wire::isize;
using wire::u32;
using wire::u64;
using wire::u8;
using wire::usize;

// The unsigned `x` and signed `y` supply the u32 and i32 range errors in the integer and nesting
// cases.
struct Point {
  u32 x = 0;
  i32 y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// `name` and `tags` must be present, and `age` may be null or missing, reading as nullopt. `level`
// keeps 7 when its key is absent.
struct Person {
  std::string name;
  std::optional<u32> age;
  std::vector<u32> tags;
  u32 level = 7;  // may be left out
  friend bool operator==(const Person&, const Person&) = default;
};

// Empty (unit), Circle(f32), Rect { x, y }, Pair((u32, u32))
struct Shape : std::variant<std::monostate, f32, Point, std::pair<u32, u32>> {
  using variant::variant;
};

// With a single variant, the unknown-variant message names just that one instead of listing
// several.
struct Only : std::variant<std::monostate> {
  using variant::variant;
};

using codec_fixtures::shapes::Broken;
using codec_fixtures::shapes::Empty;
using codec_fixtures::shapes::UnitLike;

}  // namespace wire_json_test

namespace wire {

template <>
struct Describe<wire_json_test::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("x", &wire_json_test::Point::x),
                                            field("y", &wire_json_test::Point::y)};
};
template <>
struct Describe<wire_json_test::Person> {
  static constexpr std::string_view name = "Person";
  // `.defaulted()` lets the reader leave `level` at its member default when the key is missing.
  // The writer still emits it, as the record texts show.
  static constexpr auto fields = std::tuple{
      field("name", &wire_json_test::Person::name), field("age", &wire_json_test::Person::age),
      field("tags", &wire_json_test::Person::tags), field("level", &wire_json_test::Person::level).defaulted()};
};
template <>
struct Describe<wire_json_test::Shape> {
  static constexpr std::string_view name = "Shape";
  // Names go with the std::variant alternatives by position.
  static constexpr std::array variants{variant("Empty"), variant("Circle"), struct_variant("Rect"),
                                       variant("Pair")};
};
template <>
struct Describe<wire_json_test::Only> {
  static constexpr std::string_view name = "Only";
  static constexpr std::array variants{variant("One")};
};

}  // namespace wire

namespace wire_json_test {
namespace {

// Records a failure if to_json refuses the value and returns a marker text, so the comparison that
// follows fails as well.
template <class T>
std::string json(const T& v) {
  auto out = wire::to_json(v);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string("<failed>");
}

// On failure, reports the reader's message together with the input and returns T{}, so the
// caller's expectation can still run.
template <class T>
T read_ok(std::string_view text) {
  auto got = wire::from_json<T>(text);
  EXPECT_TRUE(got.has_value()) << text << ": " << (got ? "" : got.error().text());
  return got ? *got : T{};
}

// The failure text of reading `text` as T, or "<accepted>".
template <class T>
std::string read_error(std::string_view text) {
  // The message ends with `at line L column C`, so every failure table compares the message and
  // the place in one string.
  auto got = wire::from_json<T>(text);
  return got ? std::string("<accepted>") : got.error().text();
}

// memcpy copies the float's 4 bytes into an integer without breaking aliasing rules. Comparing
// bits distinguishes -0.0 from 0.0 and checks rounding exactly.
std::uint32_t bits_of(f32 f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
f32 from_bits(std::uint32_t b) {
  f32 f;
  std::memcpy(&f, &b, 4);
  return f;
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWrite, ScalarsAndContainers) {
  EXPECT_EQ(json(u32{4294967295u}), "4294967295");
  EXPECT_EQ(json(u64{18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(json(usize{0}), "0");
  EXPECT_EQ(json(std::numeric_limits<isize>::min()), "-9223372036854775808");
  EXPECT_EQ(json(std::numeric_limits<i32>::min()), "-2147483648");
  EXPECT_EQ(json(true), "true");
  EXPECT_EQ(json(false), "false");
  EXPECT_EQ(json(std::optional<std::string>()), "null");
  EXPECT_EQ(json(std::optional<std::string>("")), "\"\"");
  EXPECT_EQ(json(std::vector<u32>{}), "[]");
  EXPECT_EQ(json(std::vector<u32>{1, 2}), "[1,2]");
  // A u8 vector is written as an array of numbers, not as a string.
  EXPECT_EQ(json(std::vector<u8>{113, 111, 105, 102}), "[113,111,105,102]");
  EXPECT_EQ(json(wire::Map<u32>{}), "{}");
  // Map keys are escaped like any other string, so the quote in `b"` becomes `\"`.
  EXPECT_EQ(json(wire::Map<u32>{{"a", 1}, {"b\"", 2}}), "{\"a\":1,\"b\\\"\":2}");
  // Pairs and tuples are written as JSON arrays. Whole floats keep `.0`, so 2.0f writes `2.0`.
  EXPECT_EQ(json(std::pair<u32, std::vector<f32>>{7, {0.5f, 2.0f}}), "[7,[0.5,2.0]]");
  EXPECT_EQ(json(std::tuple<u32, std::string, bool>{1, "a", false}), "[1,\"a\",false]");
  EXPECT_EQ(json(std::vector<std::pair<u32, std::vector<f32>>>{{1, {}}}), "[[1,[]]]");
  // The unit type and a unit-like struct both write `null`, while a record with no fields writes
  // `{}`.
  EXPECT_EQ(json(wire::Unit{}), "null");
  EXPECT_EQ(json(UnitLike{}), "null");
  EXPECT_EQ(json(Empty{}), "{}");
}

TEST(JsonWrite, RecordsEnumsResults) {
  // Records become objects with keys in Describe order, and an empty optional writes `null`
  // instead of dropping its key.
  EXPECT_EQ(json(Person{"Ann", std::nullopt, {1, 2}, 7}), R"({"name":"Ann","age":null,"tags":[1,2],"level":7})");
  EXPECT_EQ(json(Person{"", 3, {}, 0}), R"({"name":"","age":3,"tags":[],"level":0})");
  // Enums are externally tagged. A unit variant is its name as a string, and any other variant is
  // a one-key object from name to payload: a number, an object of fields, or an array for a pair.
  EXPECT_EQ(json(Shape(std::in_place_index<0>)), R"("Empty")");
  EXPECT_EQ(json(Shape(std::in_place_index<1>, 1.5f)), R"({"Circle":1.5})");
  EXPECT_EQ(json(Shape(std::in_place_index<2>, Point{1, -2})), R"({"Rect":{"x":1,"y":-2}})");
  EXPECT_EQ(json(Shape(std::in_place_index<3>, std::pair<u32, u32>{1, 2})), R"({"Pair":[1,2]})");
  using R = wire::Result<u32, std::string>;
  EXPECT_EQ(json(R(std::in_place_index<0>, 5u)), R"({"Ok":5})");
  EXPECT_EQ(json(R(std::in_place_index<1>, "no")), R"({"Err":"no"})");
}

TEST(JsonWrite, UuidAndDuration) {
  wire::Uuid u;
  for (int k = 0; k < 16; ++k) u.bytes[k] = static_cast<u8>(k * 0x11);
  // The same bytes as in the debug form (byte k is k * 0x11) give a hyphenated lower-case string.
  EXPECT_EQ(json(u), R"("00112233-4455-6677-8899-aabbccddeeff")");
  // A Duration is written as an object with `secs` and then `nanos`.
  EXPECT_EQ(json(wire::Duration{1, 5}), R"({"secs":1,"nanos":5})");
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b", R"("\u000b")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json(in), out) << out;
}

TEST(JsonWrite, NonFiniteFloatsAreNull) {
  // JSON has no NaN or infinity, so non-finite floats are written as null, inside arrays too.
  EXPECT_EQ(json(std::numeric_limits<f32>::quiet_NaN()), "null");
  EXPECT_EQ(json(std::numeric_limits<f32>::infinity()), "null");
  EXPECT_EQ(json(-std::numeric_limits<f32>::infinity()), "null");
  EXPECT_EQ(json(std::vector<f32>{1.0f, std::nanf("")}), "[1.0,null]");
  // ... and null does not read back into an f32.
  EXPECT_EQ(read_error<f32>("null"), "invalid type: null, expected f32 at line 1 column 4");
  EXPECT_EQ(read_error<std::vector<f32>>("[1.0,null]"), "invalid type: null, expected f32 at line 1 column 9");
}

// Significant digits of a number text: no sign, point, exponent, nor leading
// or trailing zeros.
std::string significant_digits(const std::string& text) {
  // Digits are collected only up to an exponent marker, so `-2.5` gives `25` and `1e-7` gives `1`.
  std::string d;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') d += c;
  }
  // Leading zeros go first, so `0.1` collects `01` and becomes `1`. An all-zero text such as
  // `-0.0`, collected as `00`, returns `0`.
  auto first = d.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  d.erase(0, first);
  while (d.size() > 1 && d.back() == '0') d.pop_back();
  return d;
}

// Each float must be written with the fewest significant digits that read back to the same bits.
// For example, 1.0f / 3.0f needs eight digits but 2.0f / 3.0f needs only seven.
TEST(JsonWrite, FloatsAreShortestRoundTripText) {
  const struct {
    f32 v;
    const char* digits;  // the shortest digit string that reads back as v
  } cases[] = {
      {0.1f, "1"},
      {0.3f, "3"},
      {0.5f, "5"},
      {-2.5f, "25"},
      {1.0f, "1"},
      {100.0f, "1"},
      {1.0f / 3.0f, "33333334"},
      {2.0f / 3.0f, "6666667"},
      {3.14159265f, "31415927"},
      {123456.789f, "12345679"},
      {16777216.0f, "16777216"},
      {1e10f, "1"},
      {1e-7f, "1"},
      {std::numeric_limits<f32>::max(), "34028235"},
      {std::numeric_limits<f32>::min(), "11754944"},
      {std::numeric_limits<f32>::denorm_min(), "1"},
      {-0.0f, "0"},
  };
  for (const auto& c : cases) {
    const std::string text = json(c.v);
    EXPECT_EQ(significant_digits(text), c.digits) << text;
    // strtof is the independent judge of "reads back as the same value".
    char* end = nullptr;
    // `end` must reach the terminating NUL, which proves the whole text parsed as one number.
    f32 back = std::strtof(text.c_str(), &end);
    EXPECT_EQ(*end, '\0') << text;
    EXPECT_EQ(bits_of(back), bits_of(c.v)) << text;
  }
  // Beyond the digit count, these pin the exact texts: no exponent, and a `0` before the point.
  EXPECT_EQ(json(0.1f), "0.1");
  EXPECT_EQ(json(-2.5f), "-2.5");
  EXPECT_EQ(json(1.0f / 3.0f), "0.33333334");
}

TEST(JsonWrite, FloatTextReadsBackBitForBit) {
  // The fixed seed gives the same 100000 bit patterns on every run. Raw bit patterns cover
  // subnormals, negatives and extreme exponents alike.
  std::mt19937 rng(11);
  for (int i = 0; i < 100000; ++i) {
    f32 v = from_bits(static_cast<std::uint32_t>(rng()));
    // NaN and infinities are skipped because they are written as null, which does not read back as
    // an f32.
    if (!std::isfinite(v)) continue;
    const std::string text = json(v);
    auto back = wire::from_json<f32>(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(bits_of(*back), bits_of(v)) << text;
  }
}

TEST(JsonWrite, FieldCodecFailure) {
  // A failing element makes to_json return the plain message `field codec failed`, with no line or
  // column attached.
  auto out = wire::to_json(std::vector<Broken>{{}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "field codec failed");
}

// ---------------------------------------------------------------------------
// Reader: accepted input

TEST(JsonRead, RecordForms) {
  // `level` 7 equals the member default, so texts that omit `level` still compare equal to this
  // value.
  const Person ann{"Ann", std::nullopt, {1, 2}, 7};
  const std::pair<const char*, Person> cases[] = {
      {R"({"name":"Ann","age":null,"tags":[1,2],"level":7})", ann},
      // Any order; the optional left out; the defaulted field left out.
      {R"({"tags":[1,2],"name":"Ann"})", ann},
      {R"({"level":9,"tags":[],"age":4,"name":""})", Person{"", 4, {}, 9}},
      // Unknown keys skipped with values of every kind.
      {R"({"x":null,"name":"Ann","y":[1,{"z":[true,false]},"s\"\u00e9"],"tags":[1,2],"w":-1.5e-3})", ann},
      // Array form, fields in order.
      {R"(["Ann",null,[1,2],7])", ann},
      {R"(["Ann",3,[],1])", Person{"Ann", 3, {}, 1}},
      // Whitespace between all tokens and around the value.
      {" \t\r\n{ \"name\" : \"Ann\" ,\n\"tags\" :[ 1 , 2 ] } \n ", ann},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok<Person>(text), expected) << text;

  // A record without fields accepts an empty object, an empty array, or unknown keys. The
  // unit-like struct and the unit type read from null.
  EXPECT_EQ(read_ok<Empty>("{}"), Empty{});
  EXPECT_EQ(read_ok<Empty>("[]"), Empty{});
  EXPECT_EQ(read_ok<Empty>(R"({"a":1})"), Empty{});
  EXPECT_EQ(read_ok<UnitLike>("null"), UnitLike{});
  EXPECT_TRUE(wire::from_json<wire::Unit>("null").has_value());
}

TEST(JsonRead, EnumForms) {
  // A unit variant reads either from its bare name or from a one-key object with a null value.
  EXPECT_EQ(read_ok<Shape>(R"("Empty")").index(), 0u);
  EXPECT_EQ(read_ok<Shape>(R"({"Empty":null})").index(), 0u);
  EXPECT_EQ(read_ok<Shape>(R"( { "Circle" : 2 } )"), Shape(std::in_place_index<1>, 2.0f));
  EXPECT_EQ(read_ok<Shape>(R"({"Circle":-1.5e2})"), Shape(std::in_place_index<1>, -150.0f));
  EXPECT_EQ(read_ok<Shape>(R"({"Rect":{"y":-2,"x":1}})"), Shape(std::in_place_index<2>, Point{1, -2}));
  // A struct variant also reads from an array, taking its fields in Describe order.
  EXPECT_EQ(read_ok<Shape>(R"({"Rect":[1,-2]})"), Shape(std::in_place_index<2>, Point{1, -2}));
  EXPECT_EQ(read_ok<Shape>(R"({"Pair":[1,2]})"), Shape(std::in_place_index<3>, std::pair<u32, u32>{1, 2}));
  using R = wire::Result<u32, std::string>;
  EXPECT_EQ(read_ok<R>(R"({"Ok":5})"), R(std::in_place_index<0>, 5u));
  EXPECT_EQ(read_ok<R>(R"({"Err":"no"})"), R(std::in_place_index<1>, "no"));
}

TEST(JsonRead, Numbers) {
  EXPECT_EQ(read_ok<u32>("4294967295"), 4294967295u);
  EXPECT_EQ(read_ok<u64>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(read_ok<isize>("-9223372036854775808"), std::numeric_limits<isize>::min());
  EXPECT_EQ(read_ok<i32>("-2147483648"), std::numeric_limits<i32>::min());
  EXPECT_EQ(read_ok<u8>("255"), 255);
  EXPECT_EQ(read_ok<u32>("0"), 0u);

  // f32 takes any number.
  const std::pair<const char*, std::uint32_t> floats[] = {
      {"3", 0x40400000},            // integer
      {"-3", 0xC0400000},           // negative integer
      {"1e2", 0x42C80000},          // 100 from an exponent
      {"0.1", 0x3DCCCCCD},
      {"1E-1", 0x3DCCCCCD},
      {"-0.0", 0x80000000},
      {"-0", 0x80000000},           // negative zero written as an integer
      {"16777217", 0x4B800000},     // rounds to 16777216
      {"3.4028235e38", 0x7F7FFFFF}, // the largest f32's own text, a little above it as a double
      {"3.40282356e38", 0x7F7FFFFF},  // still below the midpoint to the next power of two
      {"3.40282357e38", 0x7F800000},  // above it: infinity
      {"3.5e38", 0x7F800000},       // beyond: infinity
      {"-3.5e38", 0xFF800000},
      {"1e-50", 0x00000000},
      {"-1e-50", 0x80000000},
      {"18446744073709551616", 0x5F800000},  // 2^64, above u64
  };
  // The results are compared as bit patterns because == treats -0.0 and 0.0 as equal.
  for (const auto& [text, bits] : floats) {
    auto got = wire::from_json<f32>(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
    EXPECT_EQ(bits_of(*got), bits) << text;
  }
}

TEST(JsonRead, StringEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u001F")", "\x1f"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\u2028")", "\xE2\x80\xA8"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\x7f\"", "\xC3\xA9\xF0\x9F\x98\x80\x7f"},
      {R"("")", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok<std::string>(text), expected) << text;

  // Every character the writer escapes reads back.
  std::string all;
  // All 128 ASCII values, controls included, plus two multi-byte characters go through the writer
  // and back through the reader unchanged.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(read_ok<std::string>(json(all)), all);
}

TEST(JsonRead, OptionsBytesMapsTuples) {
  // An optional reads null as empty and any other value as engaged, so an empty string is engaged.
  EXPECT_EQ(read_ok<std::optional<u32>>("null"), std::nullopt);
  EXPECT_EQ(read_ok<std::optional<u32>>(" 5 "), 5u);
  EXPECT_EQ(read_ok<std::optional<std::string>>(R"("")"), std::string());
  EXPECT_EQ(read_ok<std::vector<u8>>("[0,255]"), (std::vector<u8>{0, 255}));
  EXPECT_EQ(read_ok<wire::Map<u32>>(R"({"b":2,"a":1})"), (wire::Map<u32>{{"a", 1}, {"b", 2}}));
  // In a map the last duplicate key wins, unlike record fields, where a duplicate is an error.
  EXPECT_EQ(read_ok<wire::Map<u32>>(R"({"a":1,"a":2})"), (wire::Map<u32>{{"a", 2}}));
  EXPECT_EQ(read_ok<wire::Map<u32>>("{}"), wire::Map<u32>{});
  EXPECT_EQ(read_ok<std::vector<std::vector<u32>>>("[[],[1]]"), (std::vector<std::vector<u32>>{{}, {1}}));
  using ImageToken = std::pair<u32, std::vector<f32>>;
  EXPECT_EQ(read_ok<ImageToken>("[7,[0.5]]"), (ImageToken{7, {0.5f}}));
}

TEST(JsonRead, UuidForms) {
  wire::Uuid u;
  for (int k = 0; k < 16; ++k) u.bytes[k] = static_cast<u8>(k * 0x11);
  // The accepted spellings are 32 bare hex digits, the hyphenated form in either case, the braced
  // form, and the urn prefix with hyphens.
  const char* forms[] = {
      R"("00112233445566778899aabbccddeeff")",
      R"("00112233-4455-6677-8899-aabbccddeeff")",
      R"("00112233-4455-6677-8899-AABBCCDDEEFF")",
      R"("{00112233-4455-6677-8899-aabbccddeeff}")",
      R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")",
  };
  for (const char* f : forms) EXPECT_EQ(read_ok<wire::Uuid>(f), u) << f;

  const char* bad[] = {
      R"("0011")",
      R"("00112233-4455-6677-8899-aabbccddeef")",      // 35 characters
      R"("00112233-4455-6677-8899-aabbccddeefg")",     // not hexadecimal
      R"("001122334-455-6677-8899-aabbccddeeff")",     // hyphen out of place
      R"("00112233445566778899aabbccddeefff")",        // 33 digits
      R"("[00112233-4455-6677-8899-aabbccddeeff]")",   // wrong brackets
      R"("urn:uuid:00112233445566778899aabbccddeeff")",  // urn form needs hyphens
      R"("00112233_4455_6677_8899_aabbccddeeff")",
  };
  // Each rejected string is reported after its whole token has been read, so the column is the
  // text length, ending at the closing quote.
  for (const char* b : bad) {
    auto got = wire::from_json<wire::Uuid>(b);
    ASSERT_FALSE(got.has_value()) << b;
    // Placed after the string that was read.
    EXPECT_EQ(got.error().column, std::strlen(b)) << b;
  }
  EXPECT_EQ(read_error<wire::Uuid>("5"), "invalid type: integer `5`, expected a UUID string at line 1 column 1");
}

TEST(JsonRead, DurationFormsAndNormalisation) {
  EXPECT_EQ(read_ok<wire::Duration>(R"({"secs":1,"nanos":5})"), (wire::Duration{1, 5}));
  EXPECT_EQ(read_ok<wire::Duration>(R"({"nanos":5,"secs":1})"), (wire::Duration{1, 5}));
  EXPECT_EQ(read_ok<wire::Duration>("[1,5]"), (wire::Duration{1, 5}));
  // Nanoseconds of a billion or more carry into seconds: 1500000000 ns adds 1 s and leaves
  // 500000000.
  EXPECT_EQ(read_ok<wire::Duration>(R"({"secs":1,"nanos":1500000000})"), (wire::Duration{2, 500000000}));
  EXPECT_EQ(read_ok<wire::Duration>(R"({"secs":18446744073709551615,"nanos":999999999})"),
            (wire::Duration{18446744073709551615ull, 999999999}));
  // The same carry past the largest u64 seconds value is an overflow, placed at column 48, the
  // closing `}` after the whole object.
  EXPECT_EQ(read_error<wire::Duration>(R"({"secs":18446744073709551615,"nanos":1000000000})"),
            "overflow deserializing Duration at line 1 column 48");
  // Both fields are required, and the missing one is reported at the end of the object, column 10.
  EXPECT_EQ(read_error<wire::Duration>(R"({"secs":1})"), "missing field `nanos` at line 1 column 10");
  EXPECT_EQ(read_error<wire::Duration>("5"), "invalid type: integer `5`, expected struct Duration at line 1 column 1");
}

// ---------------------------------------------------------------------------
// Reader: nesting limit

std::string nested_arrays(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

// nested_arrays(n) is n `[` followed by n `]`, for example `[[]]` for 2. The limit counts open
// arrays and objects together, including inside values the record skips.
TEST(JsonRead, NestingLimitIs128Levels) {
  // The record's own object is level 1, so 127 arrays fit inside a skipped value.
  EXPECT_EQ(read_ok<Point>(R"({"z":)" + nested_arrays(127) + R"(,"x":1,"y":2})"), (Point{1, 2}));
  // Depth comes back after each value: two deep values side by side.
  EXPECT_EQ(read_ok<Point>(R"({"z":)" + nested_arrays(127) + R"(,"w":)" + nested_arrays(127) + R"(,"x":1,"y":2})"),
            (Point{1, 2}));
  // The 128th array inside is level 129: rejected at that bracket, 5 + 128 characters in.
  EXPECT_EQ(read_error<Point>(R"({"z":)" + nested_arrays(128) + R"(,"x":1,"y":2})"),
            "recursion limit exceeded at line 1 column 133");

  // Objects count the same as arrays: 128 levels in all fit, 129 do not.
  auto objects = [](int n) {
    // n openings of the five characters `{"a":` surround a final 1, followed by n closing braces.
    std::string s;
    for (int k = 0; k < n; ++k) s += R"({"a":)";
    s += "1";
    s.append(static_cast<std::size_t>(n), '}');
    return s;
  };
  EXPECT_EQ(read_ok<Empty>(objects(128)), Empty{});
  // The 129th object starts 5 * 128 + 1 characters in.
  EXPECT_EQ(read_error<Empty>(objects(129)), "recursion limit exceeded at line 1 column 641");

  // Containers the reader walks by type count as well: two lists and the
  // record's object leave room for 125 arrays in a skipped value.
  using Lists = std::vector<std::vector<Empty>>;
  // The prefix `[[{"a":` is seven characters long, so with 126 arrays the one past the limit sits
  // at 7 + 126 = 133.
  EXPECT_EQ(read_ok<Lists>(R"([[{"a":)" + nested_arrays(125) + "}]]").size(), 1u);
  EXPECT_EQ(read_error<Lists>(R"([[{"a":)" + nested_arrays(126) + "}]]"),
            "recursion limit exceeded at line 1 column 133");
}

// ---------------------------------------------------------------------------
// Reader: failures, message and place

using ReadFn = std::string (*)(std::string_view);

// One table row holds the reader to call, its input, and the full expected message. The function
// pointer lets one table mix target types.
struct FailCase {
  ReadFn read;
  const char* text;
  const char* error;
};

TEST(JsonRead, RecordFailures) {
  // The second `name` is reported at 28, the end of its key. A missing field is reported at the
  // object's end and a wrong scalar after the value. A wrong container kind is reported just
  // before it: column 19, the colon before `{}`, or 0 at top level.
  const FailCase cases[] = {
      {read_error<Person>, R"({"name":"A","tags":[],"name":"B"})", "duplicate field `name` at line 1 column 28"},
      {read_error<Person>, R"({"age":1})", "missing field `name` at line 1 column 9"},
      {read_error<Person>, R"({"name":"A"})", "missing field `tags` at line 1 column 12"},
      {read_error<Person>, R"({"name":"A","tags":[],"level":null})",
       "invalid type: null, expected u32 at line 1 column 34"},
      {read_error<Person>, R"(["A",null])", "invalid length 2, expected struct Person with 4 elements at line 1 column 10"},
      {read_error<Person>, R"(["A",null,[],1,2])", "trailing characters at line 1 column 16"},
      {read_error<Person>, "5", "invalid type: integer `5`, expected struct Person at line 1 column 1"},
      {read_error<Person>, R"("x")", "invalid type: string \"x\", expected struct Person at line 1 column 3"},
      {read_error<Person>, "null", "invalid type: null, expected struct Person at line 1 column 4"},
      {read_error<Person>, "true", "invalid type: boolean `true`, expected struct Person at line 1 column 4"},
      {read_error<Person>, R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {read_error<Person>, R"({"name":"A","tags":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {read_error<Person>, R"({"name":"A","age":"x","tags":[]})",
       "invalid type: string \"x\", expected u32 at line 1 column 21"},
      {read_error<Person>, R"({"name":"A","age":nul})", "expected ident at line 1 column 22"},
      {read_error<Person>, R"({"zz":[1,}})", "expected value at line 1 column 10"},
      {read_error<Point>, R"({"x":1})", "missing field `y` at line 1 column 7"},
      {read_error<Point>, R"([1])", "invalid length 1, expected struct Point with 2 elements at line 1 column 3"},
      {read_error<Empty>, "null", "invalid type: null, expected struct Empty at line 1 column 4"},
      {read_error<UnitLike>, "{}", "invalid type: map, expected unit struct UnitLike at line 1 column 0"},
      {read_error<wire::Unit>, "1", "invalid type: integer `1`, expected unit at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRead, IntegerFailures) {
  // A negative or oversized integer is an invalid value. A number with a point or an exponent is a
  // float, so it is an invalid type, shown in float form, which turns `1e3` into `1000.0`. A
  // leading `+` is a syntax error at the plus, column 6.
  const FailCase cases[] = {
      {read_error<Point>, R"({"x":-1,"y":0})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {read_error<Point>, R"({"x":4294967296,"y":0})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {read_error<Point>, R"({"x":1.0,"y":0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {read_error<Point>, R"({"x":1e3,"y":0})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 8"},
      {read_error<Point>, R"({"x":"1","y":0})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {read_error<Point>, R"({"x":0,"y":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
      {read_error<Point>, R"({"x":0,"y":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 22"},
      {read_error<Point>, R"({"x":+1,"y":0})", "expected value at line 1 column 6"},
      {read_error<u8>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {read_error<std::vector<u8>>, "[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {read_error<std::vector<u8>>, "[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {read_error<std::vector<u8>>, R"("ab")", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
      {read_error<u64>, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {read_error<usize>, "true", "invalid type: boolean `true`, expected usize at line 1 column 4"},
      {read_error<isize>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected isize at line 1 column 19"},
      {read_error<bool>, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {read_error<f32>, R"("1")", "invalid type: string \"1\", expected f32 at line 1 column 3"},
      {read_error<f32>, "NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;

  // Above u64 the number is a float; how its digits are shown is ours.
  EXPECT_TRUE(read_error<u64>("18446744073709551616").starts_with("invalid type: floating point `"));
}

TEST(JsonRead, EnumFailures) {
  // A bare unit name where a payload is needed is a type error. An unknown name lists the choices,
  // joined with `or` for two names and with commas for more. An enum object may hold one key only,
  // so a second key fails at column 11, the end of the first value.
  const FailCase cases[] = {
      {read_error<Shape>, R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {read_error<Shape>, R"("Rect")", "invalid type: unit variant, expected struct variant at line 1 column 6"},
      {read_error<Shape>, R"("Square")",
       "unknown variant `Square`, expected one of `Empty`, `Circle`, `Rect`, `Pair` at line 1 column 8"},
      {read_error<Shape>, R"({"Square":1})",
       "unknown variant `Square`, expected one of `Empty`, `Circle`, `Rect`, `Pair` at line 1 column 9"},
      {read_error<Shape>, R"({"Circle":1,"Empty":null})", "expected value at line 1 column 11"},
      {read_error<Shape>, R"({"Circle":1)", "EOF while parsing an object at line 1 column 11"},
      {read_error<Shape>, R"({"Empty":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {read_error<Shape>, R"({"Circle":null})", "invalid type: null, expected f32 at line 1 column 14"},
      {read_error<Shape>, "{}", "expected value at line 1 column 2"},
      {read_error<Shape>, R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {read_error<Shape>, "5", "expected value at line 1 column 1"},
      {read_error<Shape>, "[]", "expected value at line 1 column 1"},
      {read_error<Shape>, "", "EOF while parsing a value at line 1 column 0"},
      {read_error<Shape>, R"({"Rect":{"x":1}})", "missing field `y` at line 1 column 15"},
      {read_error<Shape>, R"({"Rect":[1]})",
       "invalid length 1, expected struct variant Shape::Rect with 2 elements at line 1 column 11"},
      {read_error<Shape>, R"({"Rect":5})", "invalid type: integer `5`, expected struct variant Shape::Rect at line 1 column 9"},
      {read_error<Only>, R"("Two")", "unknown variant `Two`, expected `One` at line 1 column 5"},
      {read_error<wire::Result<u32, std::string>>, R"({"Maybe":1})",
       "unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRead, ContainerFailures) {
  using Pair = std::pair<u32, u32>;
  // A pair needs exactly two array elements. A short array fails at its end, and an extra element
  // is reported as trailing characters at that element, column 6 in `[1,2,3]`.
  const FailCase cases[] = {
      {read_error<Pair>, "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {read_error<Pair>, "[1,2,3]", "trailing characters at line 1 column 6"},
      {read_error<Pair>, "{}", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
      {read_error<wire::Map<u32>>, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {read_error<wire::Map<u32>>, R"({"a":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 8"},
      {read_error<std::optional<u32>>, "nul", "EOF while parsing a value at line 1 column 3"},
      {read_error<std::optional<u32>>, "nulll", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRead, SyntaxFailures) {
  using List = std::vector<u32>;
  // Syntax errors point at the offending character, such as the `}` after a trailing comma or the
  // stray `2` at column 4. At end of input the place is the last character read, or 0 for empty
  // text. Lines start at 1, and a column counts characters since the last newline.
  const FailCase cases[] = {
      {read_error<Person>, R"({"name":"A")", "EOF while parsing an object at line 1 column 11"},
      {read_error<Person>, R"({"name" "A"})", "expected `:` at line 1 column 9"},
      {read_error<Person>, R"({"name":"A" "tags":[]})", "expected `,` or `}` at line 1 column 13"},
      {read_error<Person>, R"({name:1})", "key must be a string at line 1 column 2"},
      {read_error<Person>, R"({"name":"A",})", "trailing comma at line 1 column 13"},
      {read_error<Person>, "{", "EOF while parsing an object at line 1 column 1"},
      {read_error<List>, "[1,]", "trailing comma at line 1 column 4"},
      {read_error<List>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {read_error<List>, "[1", "EOF while parsing a list at line 1 column 2"},
      {read_error<List>, "[", "EOF while parsing a list at line 1 column 1"},
      {read_error<List>, "[1]]", "trailing characters at line 1 column 4"},
      {read_error<u32>, "01", "invalid number at line 1 column 2"},
      {read_error<u32>, "-", "EOF while parsing a value at line 1 column 1"},
      {read_error<i32>, "-x", "invalid number at line 1 column 2"},
      {read_error<f32>, "1.", "EOF while parsing a value at line 1 column 2"},
      {read_error<f32>, "1.e5", "invalid number at line 1 column 3"},
      {read_error<f32>, "1e", "EOF while parsing a value at line 1 column 2"},
      {read_error<f32>, "1e+", "EOF while parsing a value at line 1 column 3"},
      {read_error<f32>, "1ex", "invalid number at line 1 column 3"},
      {read_error<f32>, "1e400", "number out of range at line 1 column 5"},
      {read_error<bool>, "tru", "EOF while parsing a value at line 1 column 3"},
      {read_error<bool>, "trux", "expected ident at line 1 column 4"},
      {read_error<u32>, "", "EOF while parsing a value at line 1 column 0"},
      {read_error<u32>, "   ", "EOF while parsing a value at line 1 column 3"},
      {read_error<u32>, "\n\n  x", "expected value at line 3 column 3"},
      {read_error<u32>, "1 2", "trailing characters at line 1 column 3"},
      {read_error<u32>, "1\n x", "trailing characters at line 2 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRead, StringFailures) {
  using S = std::string;
  const FailCase cases[] = {
      {read_error<S>, R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {read_error<S>, R"("a\x")", "invalid escape at line 1 column 4"},
      {read_error<S>, R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {read_error<S>, R"("\u12G4")", "invalid escape at line 1 column 6"},
      {read_error<S>, R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {read_error<S>, "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {read_error<S>, "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Lone surrogates.
      {read_error<S>, R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {read_error<S>, R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {read_error<S>, R"("\uD800x")", "lone leading surrogate in hex escape at line 1 column 8"},
      {read_error<S>, R"("\uD800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
      {read_error<S>, R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {read_error<S>, R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {read_error<S>, R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {read_error<S>, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {read_error<S>, "[]", "invalid type: sequence, expected a string at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRead, TrailingCharactersAfterTheTopLevelValue) {
  // Whitespace after the top-level value is allowed, and anything else is reported as trailing
  // characters at its own column.
  EXPECT_EQ(read_ok<Point>("{\"x\":1,\"y\":2} \n"), (Point{1, 2}));
  EXPECT_EQ(read_ok<Point>("{\"x\":1,\"y\":2}\r\n\t"), (Point{1, 2}));
  EXPECT_EQ(read_error<Point>(R"({"x":1,"y":2}x)"), "trailing characters at line 1 column 14");
  EXPECT_EQ(read_error<Point>(R"({"x":1,"y":2} {})"), "trailing characters at line 1 column 15");
  // The explicit length 14 keeps the NUL byte in the text. NUL is not whitespace, so reading fails
  // at column 14.
  EXPECT_EQ(read_error<Point>(std::string("{\"x\":1,\"y\":2}\0", 14)), "trailing characters at line 1 column 14");
}

}  // namespace
}  // namespace wire_json_test
