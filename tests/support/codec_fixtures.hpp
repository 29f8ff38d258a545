// What the codec tests share: byte vectors written out by hand, an encoder's
// output in the same form to compare them with, and the record shapes that
// every encoding has a rule for (no fields, a unit struct, a field codec that
// cannot write).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "wire/wire.hpp"

namespace codec_fixtures {

using Bytes = std::vector<std::uint8_t>;

// bytes({0x00, 'a'}): the ints are byte values, so chars and hex mix freely.
inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The binary encoding of v; a failure to encode fails the test.
template <class T>
Bytes bin(const T& v) {
  auto b = wire::to_binary(v);
  EXPECT_TRUE(b.has_value());
  if (!b) return {};
  return Bytes(b->data(), b->data() + b->size());
}

// The JSON encoding of v; a failure to encode fails the test.
template <class T>
std::string json(const T& v) {
  auto j = wire::to_json(v);
  EXPECT_TRUE(j.has_value()) << j.error();
  return j.value_or("");
}

// The message of the JSON reader's failure on `text`; acceptance fails the test.
template <class T>
std::string json_error(std::string_view text) {
  auto r = wire::from_json<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

// Apart from the helpers above, so that calling them with these types finds
// no second overload by argument-dependent lookup.
namespace shapes {

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct UnitLike {
  friend bool operator==(const UnitLike&, const UnitLike&) = default;
};

// A field codec that cannot write.
struct Broken {};

}  // namespace shapes
}  // namespace codec_fixtures

namespace wire {

template <>
struct Describe<codec_fixtures::shapes::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<codec_fixtures::shapes::UnitLike> {
  static constexpr std::string_view name = "UnitLike";
  static constexpr bool unit_struct = true;
  static constexpr auto fields = std::tuple{};
};
template <>
struct CustomCodec<codec_fixtures::shapes::Broken> {
  static void write_bin(BinWriter& w, const codec_fixtures::shapes::Broken&) { w.fail(); }
  static bool read_bin(BinReader&, codec_fixtures::shapes::Broken&) { return true; }
  static void write_json(JsonWriter& w, const codec_fixtures::shapes::Broken&) { w.fail("field codec failed"); }
  static bool read_json(JsonReader&, codec_fixtures::shapes::Broken&) { return true; }
  static void debug(DebugWriter& w, const codec_fixtures::shapes::Broken&) { w.out() += "Broken"; }
};

}  // namespace wire
