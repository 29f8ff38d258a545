// The compact binary encoding: every value kind written and read against byte
// vectors worked out by hand from the layout rules, and every reader failure.
#include <cmath>
#include <cstdint>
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

namespace wire_binary_test {

using wire::f32;
using wire::i32;
using wire::isize;
using wire::u32;
using wire::u64;
using wire::u8;
using wire::usize;
using codec_fixtures::Bytes;

// A two-field record used nested and as a list element; the defaulted == lets the round-trip
// checks compare whole values.
struct Inner {
  u32 a = 0;
  std::string b;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Nests a record, an optional and a list of records, so one value exercises each kind of field in
// declaration order.
struct Outer {
  bool flag = false;
  Inner inner;
  // Absent is written as 00; present is 01 followed by the varint.
  std::optional<u64> maybe;
  std::vector<Inner> list;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// Payload of the struct variant. y is signed, so it is zigzag encoded and -1 becomes 01, while x
// is a plain varint.
struct Moved {
  u32 x = 0;
  i32 y = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};

// Quit (unit), Write(text), Move { x, y }, Pair(u32, text), Flag(bool)
struct Message : std::variant<std::monostate, std::string, Moved, std::pair<u32, std::string>, bool> {
  using variant::variant;
};

using codec_fixtures::shapes::Broken;
using codec_fixtures::shapes::Empty;
using codec_fixtures::shapes::UnitLike;

}  // namespace wire_binary_test

namespace wire {

// Describe gives the codec a record's name and its fields as a tuple. The binary writer emits the
// fields in this tuple's order with no names, as BinaryRecord checks.
template <>
struct Describe<wire_binary_test::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("a", &wire_binary_test::Inner::a),
                                            field("b", &wire_binary_test::Inner::b)};
};
template <>
struct Describe<wire_binary_test::Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("flag", &wire_binary_test::Outer::flag), field("inner", &wire_binary_test::Outer::inner),
      field("maybe", &wire_binary_test::Outer::maybe), field("list", &wire_binary_test::Outer::list)};
};
template <>
struct Describe<wire_binary_test::Moved> {
  // The described name is Move, not the C++ type name.
  static constexpr std::string_view name = "Move";
  static constexpr auto fields = std::tuple{field("x", &wire_binary_test::Moved::x),
                                            field("y", &wire_binary_test::Moved::y)};
};
template <>
struct Describe<wire_binary_test::Message> {
  static constexpr std::string_view name = "Message";
  // Listed in index order: the index written is the position here and in the std::variant, from 0
  // for Quit to 4 for Flag. Move is the one marked as a struct variant.
  static constexpr std::array variants{variant("Quit"), variant("Write"), struct_variant("Move"), variant("Pair"),
                                       variant("Flag")};
};

}  // namespace wire

namespace wire_binary_test {
namespace {

using wire::BinaryError;

using codec_fixtures::bin;

// Wraps the byte vector in a span so each test can pass a brace list; the result is either the
// value or the first error.
template <class T>
std::expected<T, BinaryError> decode(const Bytes& b) {
  return wire::from_binary<T>(std::span<const std::uint8_t>(b.data(), b.size()));
}

// Writes v, compares with the bytes, reads the bytes back and compares with v.
template <class T>
void check_both_ways(const T& v, const Bytes& bytes, const char* what) {
  EXPECT_EQ(bin(v), bytes) << what;
  auto back = decode<T>(bytes);
  // ASSERT stops the helper before *back is read when decoding fails; the error text shows which
  // reader rule fired.
  ASSERT_TRUE(back.has_value()) << what << ": " << wire::binary_error_text(back.error());
  EXPECT_TRUE(*back == v) << what;
}

// Requires decoding to fail with exactly e; on a mismatch it prints the name of the error actually
// returned.
template <class T>
void check_rejected(const Bytes& bytes, BinaryError e, const char* what) {
  auto got = decode<T>(bytes);
  ASSERT_FALSE(got.has_value()) << what;
  EXPECT_EQ(got.error(), e) << what << ": got " << wire::binary_error_name(got.error());
}

// ---------------------------------------------------------------------------
// Integers

TEST(BinaryInts, UnsignedVarints) {
  // Varints carry seven value bits per byte, low group first, with the high bit set on every byte
  // but the last. For 300 = 0b10_0101100, the low group 0x2C plus 0x80 gives 0xAC, then 0x02.
  // 0x0FFFFFFF is 28 bits, the most four bytes hold, and 0x10000000 needs a fifth.
  const std::pair<u32, Bytes> u32_cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x10000000, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [v, b] : u32_cases) check_both_ways(v, b, std::to_string(v).c_str());

  // u64 takes up to ten bytes. Bit 63 falls in the tenth group (bits 63 to 69), so 2^63 is nine
  // 0x80 bytes followed by 0x01.
  const std::pair<u64, Bytes> u64_cases[] = {
      {0, {0x00}},
      {300, {0xAC, 0x02}},
      {4294967296ull, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {18446744073709551615ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [v, b] : u64_cases) {
    check_both_ways(v, b, std::to_string(v).c_str());
    // usize is the same layout.
    check_both_ways(static_cast<usize>(v), b, std::to_string(v).c_str());
  }
}

// Signed values map n to 2n when n >= 0 and to -2n-1 when n < 0 before the varint, so small
// magnitudes of either sign stay short. -64 becomes 127 (0x7F), while 64 becomes 128 and needs two
// bytes.
TEST(BinaryInts, SignedZigzag) {
  const std::pair<i32, Bytes> i32_cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2, {0x04}},
      {63, {0x7E}},
      {-64, {0x7F}},
      {64, {0x80, 0x01}},
      {std::numeric_limits<i32>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<i32>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [v, b] : i32_cases) check_both_ways(v, b, std::to_string(v).c_str());

  // isize 150 zigzags to 300, hence AC 02 like u32 300; isize max and min take ten bytes like u64.
  const std::pair<isize, Bytes> isize_cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {150, {0xAC, 0x02}},
      {std::numeric_limits<isize>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {std::numeric_limits<isize>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [v, b] : isize_cases) check_both_ways(v, b, std::to_string(v).c_str());
}

// A u32 varint has at most five bytes, and its fifth byte may carry only the top four bits (up to
// 0x0F); 0x1F would set bit 32. A u64 varint has at most ten bytes, with a tenth byte of 0 or 1.
TEST(BinaryInts, VarintLimits) {
  check_rejected<u32>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, BinaryError::BadVarint, "u32 fifth byte 1F");
  check_rejected<u32>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, BinaryError::BadVarint, "u32 six bytes");
  // The value here is exactly 2^32: the fifth group 0x10 is one past the u32 range.
  check_rejected<u32>({0x80, 0x80, 0x80, 0x80, 0x10}, BinaryError::BadVarint, "u32 2^32");
  // i32 shares the five-byte limit, checked on the zigzagged value.
  check_rejected<i32>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, BinaryError::BadVarint, "i32 fifth byte 1F");
  check_rejected<u64>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, BinaryError::BadVarint,
                      "u64 tenth byte 02");
  // Refused for its length: the tenth byte 0x81 still has its continuation bit set, so an eleventh
  // byte follows.
  check_rejected<u64>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, BinaryError::BadVarint,
                      "u64 eleven bytes");
  check_rejected<usize>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, BinaryError::BadVarint,
                        "usize tenth byte 02");
  check_rejected<isize>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, BinaryError::BadVarint,
                        "isize tenth byte 02");
  // Input that runs out before a byte without the high bit is UnexpectedEnd, not BadVarint.
  check_rejected<u32>({}, BinaryError::UnexpectedEnd, "u32 empty");
  check_rejected<u32>({0x80}, BinaryError::UnexpectedEnd, "u32 unterminated");
  check_rejected<u64>({0xFF, 0xFF, 0xFF}, BinaryError::UnexpectedEnd, "u64 unterminated");

  // Longer-than-needed encodings are still read.
  auto padded = decode<u32>({0x81, 0x80, 0x80, 0x80, 0x00});
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, 1u);
  // Ten bytes of zero groups still decode to 0 for u64, within the ten-byte limit.
  auto zero64 = decode<u64>({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  ASSERT_TRUE(zero64.has_value());
  EXPECT_EQ(*zero64, 0u);
}

// u8 is one raw byte, not a varint, so 0xAB needs no continuation. A bool accepts only 00 and 01,
// and anything else is BadBool.
TEST(BinaryInts, SingleBytes) {
  check_both_ways<u8>(0xAB, {0xAB}, "u8");
  check_both_ways(false, {0x00}, "false");
  check_both_ways(true, {0x01}, "true");
  check_rejected<bool>({0x02}, BinaryError::BadBool, "bool 02");
  check_rejected<bool>({0xFF}, BinaryError::BadBool, "bool FF");
  check_rejected<bool>({}, BinaryError::UnexpectedEnd, "bool empty");
}

// ---------------------------------------------------------------------------
// Floats

std::uint32_t bits_of(f32 f) {
  // Copies the float's four bytes into an integer, so NaN payloads and the sign of zero can be
  // compared exactly; == on floats treats NaN as unequal and -0.0 as equal to 0.0.
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// Inverse of bits_of: builds a float with exactly these bits, payload included.
f32 from_bits(std::uint32_t b) {
  f32 f;
  std::memcpy(&f, &b, 4);
  return f;
}

// An f32 is written as its four IEEE 754 bytes, least significant first: 0x3F800000 gives 00 00 80
// 3F.
TEST(BinaryFloats, LittleEndianBitForBit) {
  const std::pair<std::uint32_t, Bytes> cases[] = {
      {0x3F800000, {0x00, 0x00, 0x80, 0x3F}},  // 1.0
      {0xC0200000, {0x00, 0x00, 0x20, 0xC0}},  // -2.5
      {0x3DCCCCCD, {0xCD, 0xCC, 0xCC, 0x3D}},  // 0.1
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},  // -0.0
      {0x7F800000, {0x00, 0x00, 0x80, 0x7F}},  // inf
      {0xFF800000, {0x00, 0x00, 0x80, 0xFF}},  // -inf
      {0x7FC00000, {0x00, 0x00, 0xC0, 0x7F}},  // NaN
      {0x7FC00001, {0x01, 0x00, 0xC0, 0x7F}},  // NaN with payload
      {0x00000001, {0x01, 0x00, 0x00, 0x00}},  // smallest subnormal
  };
  for (const auto& [bits, b] : cases) {
    EXPECT_EQ(bin(from_bits(bits)), b) << std::hex << bits;
    auto back = decode<f32>(b);
    ASSERT_TRUE(back.has_value());
    // Compares bits rather than values, so the NaN payload and the sign of -0.0 must survive the
    // round trip.
    EXPECT_EQ(bits_of(*back), bits) << std::hex << bits;
  }
  // Three bytes are one short of a float.
  check_rejected<f32>({0x00, 0x00, 0x80}, BinaryError::UnexpectedEnd, "three bytes");
}

// ---------------------------------------------------------------------------
// Text, options, sequences

TEST(BinaryText, LengthIsInBytes) {
  // A string is a varint byte count followed by its raw bytes: a two-byte character counts 2, a
  // four-byte one counts 4, and NUL is an ordinary byte.
  check_both_ways(std::string(), {0x00}, "empty");
  check_both_ways(std::string("ab"), {0x02, 0x61, 0x62}, "ab");
  check_both_ways(std::string("\xC3\xA9"), {0x02, 0xC3, 0xA9}, "e acute");
  check_both_ways(std::string("\xF0\x9F\x98\x80"), {0x04, 0xF0, 0x9F, 0x98, 0x80}, "emoji");
  check_both_ways(std::string(1, '\0'), {0x01, 0x00}, "NUL");
  // 128 needs a two-byte count, 80 01, followed by 128 bytes of 'x' (0x78).
  check_both_ways(std::string(128, 'x'), [] {
    Bytes b{0x80, 0x01};
    b.insert(b.end(), 128, 0x78);
    return b;
  }(), "128 bytes");
}

TEST(BinaryText, InvalidUtf8AndTruncation) {
  const std::pair<Bytes, const char*> bad[] = {
      {{0x01, 0xFF}, "FF"},
      {{0x01, 0x80}, "lone continuation"},
      {{0x02, 0xC0, 0x80}, "overlong NUL"},
      {{0x03, 0xED, 0xA0, 0x80}, "surrogate D800"},
      {{0x04, 0xF4, 0x90, 0x80, 0x80}, "above U+10FFFF"},
      {{0x01, 0xC3}, "sequence cut by the length"},
  };
  // A sequence cut short by the count is BadUtf8, because the count bounds the string; a count
  // larger than the remaining input is UnexpectedEnd instead.
  for (const auto& [b, what] : bad) check_rejected<std::string>(b, BinaryError::BadUtf8, what);
  check_rejected<std::string>({0x03, 0x61}, BinaryError::UnexpectedEnd, "length beyond input");
  check_rejected<std::string>({}, BinaryError::UnexpectedEnd, "no length");
  // A count near 2^64 must fail against the input length as UnexpectedEnd rather than being
  // allocated.
  check_rejected<std::string>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, BinaryError::UnexpectedEnd,
                              "huge length");
}

// One tag byte, 00 for absent or 01 for present, then the value. Nesting stacks tags, so
// Some(None) is 01 00, and any other tag is BadOptionTag even when more bytes follow.
TEST(BinaryOption, TagByte) {
  using OS = std::optional<std::string>;
  check_both_ways(OS(), {0x00}, "absent");
  check_both_ways(OS(""), {0x01, 0x00}, "present empty");
  check_both_ways(OS("ab"), {0x01, 0x02, 0x61, 0x62}, "present ab");
  check_both_ways(std::optional<u32>(300), {0x01, 0xAC, 0x02}, "present 300");
  check_both_ways(std::optional<std::optional<bool>>(std::optional<bool>()), {0x01, 0x00}, "Some(None)");
  check_rejected<OS>({0x02}, BinaryError::BadOptionTag, "tag 02");
  check_rejected<OS>({0xFF, 0x00}, BinaryError::BadOptionTag, "tag FF");
  check_rejected<OS>({0x01}, BinaryError::UnexpectedEnd, "present without value");
  check_rejected<OS>({}, BinaryError::UnexpectedEnd, "no tag");
}

// A varint element count, then each element in its own encoding with no separators. Widths can
// vary per element: 300, 1 and 4294967295 take 2, 1 and 5 bytes.
TEST(BinaryList, CountThenElements) {
  check_both_ways(std::vector<u32>{}, {0x00}, "empty u32 list");
  check_both_ways(std::vector<u32>{1, 2, 3}, {0x03, 0x01, 0x02, 0x03}, "u32 list");
  check_both_ways(std::vector<u32>{300, 1, 4294967295u}, {0x03, 0xAC, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
                  "u32 list of mixed widths");
  check_both_ways(std::vector<u64>{128, 0}, {0x02, 0x80, 0x01, 0x00}, "u64 list");
  check_both_ways(std::vector<usize>{1}, {0x01, 0x01}, "usize list");
  check_both_ways(std::vector<f32>{1.0f, 2.0f}, {0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}, "f32 list");
  // A u8 list stores one raw byte per element after the count.
  check_both_ways(std::vector<u8>{113, 111, 105, 102}, {0x04, 0x71, 0x6F, 0x69, 0x66}, "bytes");
  check_both_ways(std::vector<std::string>{"a", ""}, {0x02, 0x01, 0x61, 0x00}, "text list");
  // Each level carries its own count: the outer 02, then 00 for the empty list, then 01 07.
  check_both_ways(std::vector<std::vector<u32>>{{}, {7}}, {0x02, 0x00, 0x01, 0x07}, "nested list");
  check_both_ways(std::vector<i32>{-1, 1}, {0x02, 0x01, 0x02}, "i32 list");
}

TEST(BinaryList, FailuresInsideLists) {
  // An element's error passes through unchanged, whether the input ends inside it or more bytes
  // follow.
  check_rejected<std::vector<u32>>({0x02, 0x01}, BinaryError::UnexpectedEnd, "u32 list short by one");
  check_rejected<std::vector<u32>>({0x02, 0x01, 0xFF, 0xFF, 0xFF}, BinaryError::UnexpectedEnd,
                                   "u32 list ends inside a varint");
  check_rejected<std::vector<u32>>({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00},
                                   BinaryError::BadVarint, "u32 list with a bad varint and more input");
  check_rejected<std::vector<u32>>({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, BinaryError::BadVarint,
                                   "u32 list ending in a bad varint");
  check_rejected<std::vector<f32>>({0x02, 0x00, 0x00, 0x80, 0x3F, 0x00}, BinaryError::UnexpectedEnd,
                                   "f32 list short");
  check_rejected<std::vector<u8>>({0x05, 0x01}, BinaryError::UnexpectedEnd, "bytes short");
  // Fails on the first field of the first record: Outer starts with a bool, and 02 is not one.
  check_rejected<std::vector<Outer>>({0x01, 0x02}, BinaryError::BadBool, "record list with bool 02");
  check_rejected<std::vector<u64>>({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                                   BinaryError::BadVarint, "u64 list with a bad varint");
}

TEST(BinaryList, HostileCountsFailWithoutHugeAllocations) {
  // A count of 2^64-1 (and of 2^32-1) followed by almost nothing.
  const Bytes huge64{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x02};
  // 2^32-1 as a five-byte varint with fifth byte 0x0F, followed by a single byte.
  const Bytes huge32{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
  for (const Bytes* b : {&huge64, &huge32}) {
    // Every element type, records and maps included, must fail with UnexpectedEnd rather than
    // reserving storage for the claimed count.
    check_rejected<std::vector<u32>>(*b, BinaryError::UnexpectedEnd, "u32 list");
    check_rejected<std::vector<u64>>(*b, BinaryError::UnexpectedEnd, "u64 list");
    check_rejected<std::vector<f32>>(*b, BinaryError::UnexpectedEnd, "f32 list");
    check_rejected<std::vector<u8>>(*b, BinaryError::UnexpectedEnd, "bytes");
    check_rejected<std::vector<std::string>>(*b, BinaryError::UnexpectedEnd, "text list");
    check_rejected<std::vector<Inner>>(*b, BinaryError::UnexpectedEnd, "record list");
    check_rejected<wire::Map<u32>>(*b, BinaryError::UnexpectedEnd, "map");
  }
}

TEST(BinaryList, LongListsRoundTrip) {
  // Both paths of the u32 list reader: while five bytes remain and near the end.
  std::mt19937 rng(7);
  std::vector<u32> tokens(10000);
  // Shifting right by 0 to 31 bits spreads the values over every varint width from one to five
  // bytes.
  for (auto& t : tokens) t = rng() >> (rng() % 32);
  // The last token forces a five-byte varint at the very end of the input.
  tokens.back() = 4294967295u;
  auto bytes = bin(tokens);
  auto back = decode<std::vector<u32>>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, tokens);

  std::vector<f32> floats(1000);
  for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = static_cast<f32>(i) * 0.25f - 7.0f;
  auto fb = bin(floats);
  // Each f32 takes exactly four bytes, so the size is the two-byte count plus 4 * 1000.
  EXPECT_EQ(fb.size(), 2u + 4000u);  // count 1000 is E8 07
  // 1000 = 7 * 128 + 104; 104 is 0x68, and with the continuation bit that gives 0xE8, then 0x07.
  EXPECT_EQ(fb[0], 0xE8);
  EXPECT_EQ(fb[1], 0x07);
  auto fback = decode<std::vector<f32>>(fb);
  ASSERT_TRUE(fback.has_value());
  EXPECT_EQ(*fback, floats);
}

// A map is a count followed by each entry, with the key as a length-prefixed string and then its
// value.
TEST(BinaryMap, CountThenKeyValuePairs) {
  check_both_ways(wire::Map<u32>{}, {0x00}, "empty map");
  check_both_ways(wire::Map<u32>{{"a", 1}, {"b", 2}}, {0x02, 0x01, 0x61, 0x01, 0x01, 0x62, 0x02}, "two entries");
  // Readers do not depend on the order.
  auto back = decode<wire::Map<u32>>({0x02, 0x01, 0x62, 0x02, 0x01, 0x61, 0x01});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (wire::Map<u32>{{"a", 1}, {"b", 2}}));
  check_rejected<wire::Map<u32>>({0x01, 0x01, 0x61}, BinaryError::UnexpectedEnd, "value missing");
  // Keys go through the same UTF-8 check as strings.
  check_rejected<wire::Map<u32>>({0x01, 0x01, 0xFF, 0x01}, BinaryError::BadUtf8, "key not UTF-8");
}

// Pairs and tuples write their elements back to back with no count, unlike lists.
TEST(BinaryTuple, ElementsWithoutCount) {
  // 7, then the f32 list: count 01 and 0.5 as 00 00 00 3F.
  check_both_ways(std::pair<u32, std::vector<f32>>{7, {0.5f}}, {0x07, 0x01, 0x00, 0x00, 0x00, 0x3F}, "image token");
  check_both_ways(std::tuple<u32, std::string, bool>{1, "a", true}, {0x01, 0x01, 0x61, 0x01}, "triple");
  check_rejected<std::pair<u32, u32>>({0x01}, BinaryError::UnexpectedEnd, "pair short");
}

// ---------------------------------------------------------------------------
// Records and enums

TEST(BinaryRecord, FieldsInOrderWithoutNames) {
  // A record is its fields' encodings concatenated in the order Describe lists them: 5, then "hi"
  // as 02 68 69.
  check_both_ways(Inner{5, "hi"}, {0x05, 0x02, 0x68, 0x69}, "inner");
  // flag 01, inner as 01 and 01 61, maybe absent as 00, empty list as 00.
  check_both_ways(Outer{true, {1, "a"}, std::nullopt, {}}, {0x01, 0x01, 0x01, 0x61, 0x00, 0x00}, "outer, absent");
  // maybe present writes 01 then 128 as 80 01; the list is count 02 followed by two Inner records.
  check_both_ways(Outer{false, {0, ""}, 128, {{2, "b"}, {3, ""}}},
                  {0x00, 0x00, 0x00, 0x01, 0x80, 0x01, 0x02, 0x02, 0x01, 0x62, 0x03, 0x00}, "outer, full");
  check_rejected<Outer>({0x01, 0x01, 0x01, 0x61, 0x00}, BinaryError::UnexpectedEnd, "outer without list");
  // The first byte is read as flag, so 03 fails before any other field is read.
  check_rejected<Outer>({0x03}, BinaryError::BadBool, "outer with bool 03");
}

// Records with no fields and unit values take zero bytes and decode from empty input, so a list of
// them is only its count.
TEST(BinaryRecord, NothingForEmptyRecordsAndUnits) {
  EXPECT_EQ(bin(Empty{}), Bytes{});
  EXPECT_EQ(bin(UnitLike{}), Bytes{});
  EXPECT_EQ(bin(wire::Unit{}), Bytes{});
  EXPECT_TRUE(decode<Empty>({}).has_value());
  EXPECT_TRUE(decode<UnitLike>({}).has_value());
  EXPECT_TRUE(decode<wire::Unit>({}).has_value());
  check_both_ways(std::vector<Empty>{{}, {}}, {0x02}, "list of empty records");
  check_both_ways(std::pair<wire::Unit, u32>{{}, 9}, {0x09}, "unit in a pair");
}

// A variant is a u32 varint index followed by its payload; a unit variant writes only the index.
TEST(BinaryEnum, IndexThenPayload) {
  check_both_ways(Message(std::in_place_index<0>), {0x00}, "unit variant");
  check_both_ways(Message(std::in_place_index<1>, "ab"), {0x01, 0x02, 0x61, 0x62}, "newtype variant");
  check_both_ways(Message(std::in_place_index<2>, Moved{1, -1}), {0x02, 0x01, 0x01}, "struct variant");
  check_both_ways(Message(std::in_place_index<3>, std::pair<u32, std::string>{300, "x"}),
                  {0x03, 0xAC, 0x02, 0x01, 0x78}, "tuple payload");
  check_both_ways(Message(std::in_place_index<4>, true), {0x04, 0x01}, "bool payload");

  // An index past the last variant is Rejected, while an index that does not fit a u32 is
  // BadVarint.
  check_rejected<Message>({0x05}, BinaryError::Rejected, "index 5");
  check_rejected<Message>({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, BinaryError::Rejected, "index 2^32-1");
  check_rejected<Message>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, BinaryError::BadVarint, "index bad varint");
  check_rejected<Message>({}, BinaryError::UnexpectedEnd, "no index");
  check_rejected<Message>({0x01}, BinaryError::UnexpectedEnd, "payload missing");
  check_rejected<Message>({0x04, 0x02}, BinaryError::BadBool, "payload rejected");

  // 80 00 is a two-byte encoding of 0 and is accepted like any padded varint.
  auto long_index = decode<Message>({0x80, 0x00});
  ASSERT_TRUE(long_index.has_value());
  EXPECT_EQ(long_index->index(), 0u);
}

// wire::Result is encoded as a two-variant enum, with Ok at index 0 and Err at index 1.
TEST(BinaryEnum, ResultOkIsZeroErrIsOne) {
  using R = wire::Result<u32, std::string>;
  check_both_ways(R(std::in_place_index<0>, 5u), {0x00, 0x05}, "Ok 5");
  check_both_ways(R(std::in_place_index<1>, "no"), {0x01, 0x02, 0x6E, 0x6F}, "Err no");
  check_rejected<R>({0x02, 0x00}, BinaryError::Rejected, "index 2");
}

// ---------------------------------------------------------------------------
// UUID and duration

TEST(BinaryUuid, SixteenLengthPrefixedBytes) {
  wire::Uuid u;
  for (int k = 0; k < 16; ++k) u.bytes[k] = static_cast<u8>(0xF0 + k);
  // 0x10, then F0 through FF, matching the loop's fill.
  const Bytes b{0x10, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  ASSERT_EQ(b.size(), 17u);
  check_both_ways(u, b, "uuid");

  // Length 15 is followed by sixteen bytes, and length 17 by seventeen, so only the count is
  // wrong; any count other than 16 is Rejected.
  Bytes len15 = b;
  len15[0] = 0x0F;
  check_rejected<wire::Uuid>(len15, BinaryError::Rejected, "length 15");
  Bytes len17 = b;
  len17[0] = 0x11;
  len17.push_back(0x00);
  check_rejected<wire::Uuid>(len17, BinaryError::Rejected, "length 17");
  // A correct count with too few bytes is UnexpectedEnd.
  check_rejected<wire::Uuid>({0x10, 0x01, 0x02}, BinaryError::UnexpectedEnd, "truncated");
}

// A duration is seconds as a u64 varint then nanoseconds as a u32 varint. On reading, nanoseconds
// of a billion or more carry into the seconds.
TEST(BinaryDuration, SecondsThenNanos) {
  // 500,000,000 = 0x1DCD6500: 7-bit groups 00, 4A, 35, 6E, 01.
  check_both_ways(wire::Duration{1, 500000000}, {0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01}, "1.5 s");
  check_both_ways(wire::Duration{0, 0}, {0x00, 0x00}, "zero");
  check_both_ways(wire::Duration{300, 1}, {0xAC, 0x02, 0x01}, "300 s 1 ns");

  // These inputs carry excess nanoseconds, so each decodes to a normalised value rather than
  // round-tripping; u32 max ns is 4 * 10^9 + 294967295.
  const struct {
    Bytes b;
    wire::Duration expected;
    const char* what;
  } normalised[] = {
      // 1,500,000,000 ns: groups 00, 5E, 20, 4B, 05.
      {{0x01, 0x80, 0xDE, 0xA0, 0xCB, 0x05}, {2, 500000000}, "1 s + 1.5e9 ns"},
      // 1,000,000,000 ns exactly: groups 00, 14, 6B, 5C, 03.
      {{0x00, 0x80, 0x94, 0xEB, 0xDC, 0x03}, {1, 0}, "1e9 ns"},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {4, 294967295}, "u32 max ns"},
      // u64 max seconds with 999,999,999 ns still fits.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0x93, 0xEB, 0xDC, 0x03},
       {18446744073709551615ull, 999999999},
       "max"},
  };
  for (const auto& c : normalised) {
    auto got = decode<wire::Duration>(c.b);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.expected) << c.what;
  }
  // Carrying one second into u64 max seconds overflows, and that is Rejected.
  check_rejected<wire::Duration>(
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03},
      BinaryError::Rejected, "seconds overflow");
  // The nanoseconds follow the u32 varint limits, so a fifth byte of 1F is BadVarint.
  check_rejected<wire::Duration>({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, BinaryError::BadVarint, "nanos not u32");
  check_rejected<wire::Duration>({0x01}, BinaryError::UnexpectedEnd, "nanos missing");
}

// ---------------------------------------------------------------------------
// Whole-input behaviour, writer failures, texts

TEST(BinaryTopLevel, TrailingBytesAreIgnored) {
  // from_binary reads one value and does not require the input to be used up; the trailing FF FF
  // is never read.
  auto got = decode<Inner>({0x05, 0x02, 0x68, 0x69, 0xFF, 0xFF});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Inner{5, "hi"}));
}

TEST(BinaryTopLevel, FieldCodecFailureFailsTheWrite) {
  // One Broken element makes the whole write return WriteFailed instead of bytes; an empty list
  // never invokes that codec, so it succeeds.
  auto out = wire::to_binary(std::vector<Broken>{{}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), BinaryError::WriteFailed);
  EXPECT_TRUE(wire::to_binary(std::vector<Broken>{}).has_value());
}

TEST(BinaryTopLevel, ErrorTexts) {
  // The first five texts are pinned word for word.
  EXPECT_EQ(wire::binary_error_text(BinaryError::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(wire::binary_error_text(BinaryError::BadVarint),
            "Found a varint that didn't terminate. Is the usize too big for this platform?");
  EXPECT_EQ(wire::binary_error_text(BinaryError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(wire::binary_error_text(BinaryError::BadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(wire::binary_error_text(BinaryError::BadOptionTag), "Found an Option discriminant that wasn't 0 or 1");
  // The generic texts are ours: they only need to exist and differ.
  EXPECT_FALSE(wire::binary_error_text(BinaryError::Rejected).empty());
  EXPECT_FALSE(wire::binary_error_text(BinaryError::WriteFailed).empty());
  EXPECT_NE(wire::binary_error_text(BinaryError::Rejected), wire::binary_error_text(BinaryError::WriteFailed));
}

}  // namespace
}  // namespace wire_binary_test
