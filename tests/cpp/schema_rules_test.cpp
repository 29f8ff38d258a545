// The schema generator's rules on small made-up types.
#include <gtest/gtest.h>

#include "protocol_schema/fingerprint.hpp"

namespace {

using namespace wire;
using protocol_schema::Generator;
using protocol_schema::schema_text;
using protocol_schema::Value;

// The smallest record: one unsigned field. It is filed under "$defs" once and referred to from the
// other types.
struct Leaf {
  u32 n = 0;
};
// The three alternatives line up by position with the names Ok, Data and Other given below. The
// two monostate alternatives are unit variants and Leaf carries data, which gives the mixed shape
// EnumShapes expects.
struct Mixed : std::variant<std::monostate, Leaf, std::monostate> {
  using variant::variant;
};
// Covers each built-in form once: optional values, a nested record, a map, a pair, and several
// integer widths. Fields b and c are optional, and d, e and k are marked defaulted, so "required"
// leaves out all five.
struct Named {
  std::string a;
  std::optional<u32> b;
  std::optional<Leaf> c;
  bool d = false;
  std::vector<std::string> e;
  std::map<std::string, f32> f;
  std::pair<u32, std::vector<f32>> g;
  usize h = 0;
  isize i = 0;
  i32 j = 0;
  // RecordBody expects "default": 300000 for k, the same value as this initializer.
  u64 k = 300000;
  Leaf leaf_again;
};
// Described through `inner` rather than `fields`. NewtypeAndEmptyRecords expects its root to be
// just a "$ref" to Named.
struct Wrapper {
  Named inner;
};
// A record with no fields. Its root carries neither "properties" nor "required".
struct Empty {};
// Only unit variants, so EnumShapes expects a plain string enum.
struct Colours : std::variant<std::monostate, std::monostate> {
  using variant::variant;
};
// The payload of a variant with named fields. EnumShapes expects it written inline, not filed.
struct Inline {
  std::string model_tag;
  usize dp_rank = 0;
};
// Alternative 0 is described as a struct variant and alternative 1 as a plain variant wrapping a
// vector of u32.
struct WithInline : std::variant<Inline, std::vector<u32>> {
  using variant::variant;
};

}  // namespace

template <>
struct wire::Describe<Leaf> {
  // This name is the definition key, and the "$ref" target when Leaf is referred to.
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{field("n", &Leaf::n)};
};
template <>
struct wire::Describe<Mixed> {
  static constexpr std::string_view name = "Mixed";
  // Names map to the variant alternatives by position: Ok, then Data, then Other.
  static constexpr std::array variants{variant("Ok"), variant("Data"), variant("Other")};
};
template <>
struct wire::Describe<Named> {
  static constexpr std::string_view name = "Named";
  // Printed as the record's "description", before "type".
  static constexpr std::string_view doc = "A record with a description";
  // The tuple order is the order "required" keeps. `doc` adds a per-field description, and
  // `defaulted` keeps a field out of "required" and adds a "default".
  static constexpr auto fields = std::tuple{
      field("a", &Named::a),
      field("b", &Named::b),
      field("c", &Named::c),
      field("d", &Named::d).doc("if `true` then (something)").defaulted(),
      field("e", &Named::e).defaulted(),
      field("f", &Named::f),
      field("g", &Named::g),
      field("h", &Named::h),
      field("i", &Named::i),
      field("j", &Named::j),
      field("k", &Named::k).defaulted(),
      field("leaf_again", &Named::leaf_again),
  };
};
template <>
struct wire::Describe<Wrapper> {
  static constexpr std::string_view name = "Wrapper";
  // A single wrapped member instead of a field tuple.
  static constexpr auto inner = &Wrapper::inner;
};
template <>
struct wire::Describe<Empty> {
  static constexpr std::string_view name = "Empty";
  // An empty tuple yields a record without "properties" or "required".
  static constexpr auto fields = std::tuple{};
};
template <>
struct wire::Describe<Colours> {
  static constexpr std::string_view name = "Colours";
  static constexpr std::array variants{variant("Red"), variant("Green")};
};
template <>
struct wire::Describe<Inline> {
  static constexpr std::string_view name = "Inline";
  static constexpr auto fields = std::tuple{field("model_tag", &Inline::model_tag), field("dp_rank", &Inline::dp_rank)};
};
template <>
struct wire::Describe<WithInline> {
  static constexpr std::string_view name = "WithInline";
  // struct_variant marks CommandCompleted for inline expansion of Inline's fields.
  static constexpr std::array variants{struct_variant("CommandCompleted"), variant("Ints")};
};

namespace {

// Pretty-prints with the schema's keyword order, unlike the compact to_text.
std::string text_of(const Value& v) { return schema_text(v); }

// "required" lists a, f, g, h, i, j and leaf_again. Optional b and c, and defaulted d, e and k,
// are left out, while declaration order is kept.
TEST(SchemaRules, RecordBody) {
  Value root = Generator::root<Named>();
  const std::string t = text_of(root);
  // Property keys print in byte order, "required" keeps declaration order and
  // leaves out optional and defaulted fields.
  EXPECT_EQ(wire::to_text(*root.find("required")),
            R"(["a","f","g","h","i","j","leaf_again"])");
  // The record's doc string appears as a top-level "description".
  EXPECT_NE(t.find(R"("description": "A record with a description",)"), std::string::npos);
  // description before type, default after format, minimum after default.
  EXPECT_NE(t.find("    \"d\": {\n      \"description\": \"if `true` then (something)\",\n      \"type\": \"boolean\",\n"
                   "      \"default\": false\n    },"),
            std::string::npos)
      << t;
  // For k: type, format, default, then minimum.
  EXPECT_NE(t.find("    \"k\": {\n      \"type\": \"integer\",\n      \"format\": \"uint64\",\n      \"default\": 300000,\n"
                   "      \"minimum\": 0\n    },"),
            std::string::npos)
      << t;
  // For e: "default" comes before "items".
  EXPECT_NE(t.find("    \"e\": {\n      \"type\": \"array\",\n      \"default\": [],\n      \"items\": {"), std::string::npos)
      << t;
}

// The compact expectations list members in byte order of their keys. The order of "type" lists,
// "prefixItems" and "anyOf" stays fixed.
TEST(SchemaRules, BuiltinAndGenericForms) {
  Value root = Generator::root<Named>();
  const Value& p = *root.find("properties");
  struct Case {
    const char* field;
    const char* compact;
  } cases[] = {
      {"a", R"({"type":"string"})"},
      {"b", R"({"format":"uint32","minimum":0,"type":["integer","null"]})"},
      {"c", R"({"anyOf":[{"$ref":"#/$defs/Leaf"},{"type":"null"}]})"},
      {"f", R"({"additionalProperties":{"format":"float","type":"number"},"type":"object"})"},
      {"g",
       R"({"maxItems":2,"minItems":2,"prefixItems":[{"format":"uint32","minimum":0,"type":"integer"},{"items":{"format":"float","type":"number"},"type":"array"}],"type":"array"})"},
      {"h", R"({"format":"uint","minimum":0,"type":"integer"})"},
      {"i", R"({"format":"int","type":"integer"})"},
      {"j", R"({"format":"int32","type":"integer"})"},
      {"leaf_again", R"({"$ref":"#/$defs/Leaf"})"},
  };
  // A missing field would dereference null here, so every field in the table must exist in Named.
  for (const auto& c : cases) EXPECT_EQ(wire::to_text(*p.find(c.field)), c.compact) << c.field;
  // Leaf is referred to twice and filed once.
  EXPECT_EQ(root.find("$defs")->as_object().size(), 1u);
}

TEST(SchemaRules, EnumShapes) {
  // With only unit variants, the root itself is a string enum with names in declaration order, and
  // no "oneOf".
  EXPECT_EQ(wire::to_text(Generator::root<Colours>()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","enum":["Red","Green"],"title":"Colours","type":"string"})");
  Value mixed = Generator::root<Mixed>();
  // Three variants give two entries. Ok and Other are gathered into one enum, which comes first,
  // and Data follows as an externally tagged object.
  const auto& one_of = mixed.find("oneOf")->as_array();
  ASSERT_EQ(one_of.size(), 2u);
  EXPECT_EQ(wire::to_text(one_of[0]), R"({"enum":["Ok","Other"],"type":"string"})");
  EXPECT_EQ(wire::to_text(one_of[1]),
            R"({"additionalProperties":false,"properties":{"Data":{"$ref":"#/$defs/Leaf"}},"required":["Data"],"type":"object"})");
  // A variant with named fields is written inline, not filed.
  Value with_inline = Generator::root<WithInline>();
  EXPECT_FALSE(with_inline.contains("$defs"));
  EXPECT_EQ(
      wire::to_text(with_inline.find("oneOf")->as_array()[0]),
      R"({"additionalProperties":false,"properties":{"CommandCompleted":{"properties":{"dp_rank":{"format":"uint","minimum":0,"type":"integer"},"model_tag":{"type":"string"}},"required":["model_tag","dp_rank"],"type":"object"}},"required":["CommandCompleted"],"type":"object"})");
  // Keyword order inside a variant object.
  const std::string t = text_of(Generator::root<Mixed>());
  EXPECT_NE(t.find("\"properties\": {\n        \"Data\": {\n          \"$ref\": \"#/$defs/Leaf\"\n        }\n      },\n"
                   "      \"additionalProperties\": false,\n      \"required\": ["),
            std::string::npos)
      << t;
}

TEST(SchemaRules, NewtypeAndEmptyRecords) {
  // A newtype root reduces to a reference to the wrapped record's definition.
  Value w = Generator::root<Wrapper>();
  EXPECT_EQ(wire::to_text(*w.find("$ref")), R"("#/$defs/Named")");
  // An empty record prints only "$schema", "title" and "type".
  EXPECT_EQ(wire::to_text(Generator::root<Empty>()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Empty","type":"object"})");
}

// make_nullable widens a "type" string into a list with "null", and leaves one that already
// includes null unchanged. It wraps a "$ref" in "anyOf" with a null branch, leaves an "anyOf" that
// already has a null branch alone, turns "const" into an "enum" ending in null, and appends null
// to an existing "enum".
TEST(SchemaRules, NullableRule) {
  using protocol_schema::make_nullable;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"$ref":"#/$defs/X"})", R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"null"},{"type":"string"}]})", R"({"anyOf":[{"type":"null"},{"type":"string"}]})"},
      {R"({"const":"a","type":"string"})", R"({"enum":["a",null],"type":["string","null"]})"},
      {R"({"enum":["a","b"],"type":"string"})", R"({"enum":["a","b",null],"type":["string","null"]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wire::to_text(make_nullable(*wire::parse_value(c.in))), c.out) << c.in;
  // The false schema becomes a schema that accepts only null.
  EXPECT_EQ(wire::to_text(make_nullable(Value(false))), R"({"type":"null"})");
}

// "~" becomes "~0" and "/" becomes "~1", as in JSON Pointer, and a space becomes "%20", as in URI
// percent-encoding.
TEST(SchemaRules, ReferenceEscapingAndFloatPrinting) {
  EXPECT_EQ(protocol_schema::ref_text("Turn"), "#/$defs/Turn");
  EXPECT_EQ(protocol_schema::ref_text("a~b/c d"), "#/$defs/a~0b~1c%20d");
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"}, {300000.0, "300000.0"}, {0.5, "0.5"}, {0.00001, "0.00001"},
               {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {0.0, "0.0"}, {-2.5, "-2.5"}};
  // Integral doubles keep ".0" (300000.0). 1e16 switches to exponent form with a sign, 1.5e-7 uses
  // an unsigned negative exponent, and 0.00001 stays positional.
  for (const auto& c : cases) EXPECT_EQ(schema_text(Value(c.v)), c.text);
}

TEST(SchemaRules, PrettyPrinting) {
  Value v = wire::Object{{"type", "object"}, {"required", wire::Array{}}, {"x-ctl", "a\x01\"\\/\x7f"}};
  EXPECT_EQ(schema_text(v), "{\n  \"type\": \"object\",\n  \"required\": [],\n  \"x-ctl\": \"a\\u0001\\\"\\\\/\x7f\"\n}");
}

}  // namespace
