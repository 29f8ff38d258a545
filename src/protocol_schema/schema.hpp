// JSON Schema (draft 2020-12) documents of the wire types, derived from the
// same descriptions that drive the codecs. The text of these documents is
// hashed into the protocol fingerprint, so every rule here is part of the
// protocol: naming, references, nullable forms, "required" lists, defaults,
// descriptions.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "wire/json_writer.hpp"
#include "wire/value.hpp"
#include "wire/wire.hpp"

namespace protocol_schema {

using wire::Array;
using wire::Object;
using wire::Value;

// Written as the "$schema" keyword of each root document that root() builds.
inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// The nullable rule: how an optional value's schema admits null.
Value make_nullable(Value s);

// Writes a root document in the pretty form with the fixed keyword order.
std::string schema_text(const Value& root);

// Escapes a definition name for use in a "$ref" pointer.
std::string ref_text(std::string_view definition_name);

class Generator;

namespace detail {

// Lets schema_name and body pick the nullable branch, and keeps optional fields out of a record's
// "required" list.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches only wire::Result<T, E>. The branches that use it read the two alternatives through
// variant_base_t.
template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<wire::Result<T, E>> : std::true_type {};

}  // namespace detail

// The schema name of a type (what "$defs" and titles use).
template <class T>
std::string schema_name();

// One generator serves one root document. Each type that by_reference selects is given one unique
// definition name, and its body is built once into definitions_. Every later use of that type
// becomes a "$ref" to it, and root() finally moves the collected definitions into "$defs".
class Generator {
 public:
  // Sub-schema of T: its body in place, or a reference to its definition.
  template <class T>
  Value subschema();

  // The root document of T, built by a fresh generator.
  template <class T>
  static Value root();

 private:
  // Builds a type's schema in place, without checking whether that type should be referenced
  // instead.
  template <class T>
  Value body();
  template <class T>
  Value record_body(std::string_view doc);
  template <class E>
  Value enum_body();
  // Types with a custom codec return false, Duration returns true, and otherwise the result is
  // whether the type is Described.
  template <class T>
  static constexpr bool by_reference();

  // The typeid name of the root type. A reference back to it becomes "#" instead of a definition.
  std::string root_identity_;
  // Maps each definition name to its body. A name holds false while its body is being built.
  Object definitions_;
  // Maps each typeid name to its definition name, so every reference to a type uses the same name.
  std::map<std::string, std::string> assigned_;
  // Definition names already handed out, used to tell when a new name needs a numeric suffix.
  std::set<std::string> taken_;
};

// ---------------------------------------------------------------------------

template <class T>
std::string schema_name() {
  using namespace wire;
  // A custom-codec type takes the name of its schema_as type, and that lookup recurses.
  if constexpr (HasCustomCodec<T>) {
    return schema_name<typename CustomCodec<T>::schema_as>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, f32>) {
    return "float";
  } else if constexpr (std::is_same_v<T, u8>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, u32>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, u64>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, usize>) {
    return "uint";
  } else if constexpr (std::is_same_v<T, isize>) {
    return "int";
  } else if constexpr (std::is_same_v<T, i32>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return "Uuid";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "Duration";
  } else if constexpr (detail::IsOptional<T>::value) {
    // For example, std::optional<u32> is named "Nullable_uint32".
    return "Nullable_" + schema_name<typename T::value_type>();
  } else if constexpr (requires { typename T::value_type; typename T::allocator_type; } &&
                       !requires { typename T::key_type; }) {
    // Only containers with a value_type and an allocator_type but no key_type reach this branch.
    // For example, std::vector<std::string> is named "Array_of_string".
    return "Array_of_" + schema_name<typename T::value_type>();
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    // Only the mapped type appears in the name. For example, std::map<std::string, u64> is named
    // "Map_of_uint64".
    return "Map_of_" + schema_name<typename T::mapped_type>();
  } else if constexpr (requires { typename T::first_type; typename T::second_type; }) {
    // For example, std::pair<u32, bool> is named "Tuple_of_uint32_and_boolean".
    return "Tuple_of_" + schema_name<typename T::first_type>() + "_and_" + schema_name<typename T::second_type>();
  } else if constexpr (detail::IsResult<T>::value) {
    using V = wire::variant_base_t<T>;
    // The name uses alternative 0 (the ok type) and alternative 1 (the error type) of the
    // underlying variant.
    return "Result_of_" + schema_name<std::variant_alternative_t<0, V>>() + "_or_" +
           schema_name<std::variant_alternative_t<1, V>>();
  } else {
    // Any other type uses the name its Describe specialization declares.
    return std::string(wire::Describe<T>::name);
  }
}

template <class T>
constexpr bool Generator::by_reference() {
  using namespace wire;
  if constexpr (HasCustomCodec<T>) return false;
  else if constexpr (std::is_same_v<T, Duration>) return true;
  else return Described<T>;
}

template <class T>
Value Generator::subschema() {
  if constexpr (!by_reference<T>()) {
    return body<T>();
  } else {
    // typeid names can vary between compilers but are distinct for distinct types within one
    // program. The name keys assigned_ and is compared with root_identity_.
    const std::string identity = typeid(T).name();
    // A recursive root type points back at the document itself, so the root never appears again as
    // a definition.
    if (identity == root_identity_) return Object{{"$ref", "#"}};
    std::string name;
    if (auto it = assigned_.find(identity); it != assigned_.end()) {
      name = it->second;
    } else {
      name = schema_name<T>();
      // Two different types can share a schema name. The first type referenced keeps the name, and
      // later ones get "2", "3" and so on, for example "Config" and then "Config2". The order of
      // first references therefore changes the document text.
      if (taken_.contains(name)) {
        for (int k = 2;; ++k) {
          std::string candidate = name + std::to_string(k);
          if (!taken_.contains(candidate)) {
            name = candidate;
            break;
          }
        }
      }
      assigned_[identity] = name;
      taken_.insert(name);
    }
    // A type's body is built only on its first reference.
    if (!definitions_.contains(name)) {
      // The placeholder is stored first so that a type which refers to itself finds its name
      // already present and gets a "$ref", rather than recursing without end.
      definitions_[name] = false;
      // The body is built into a local and stored afterwards, because building it can add further
      // entries to definitions_.
      Value b = body<T>();
      definitions_[name] = std::move(b);
    }
    // ref_text escapes the name before it goes into the pointer.
    return Object{{"$ref", ref_text(name)}};
  }
}

template <class T>
Value Generator::root() {
  Generator g;
  // This must be set before the body is built so that self-references inside it resolve to "#".
  g.root_identity_ = typeid(T).name();
  // body is used rather than subschema, so the root type is written inline at the top level and
  // never as a reference.
  Value s = g.body<T>();
  // The title comes from schema_name unless the body already has one.
  if (!s.contains("title")) s["title"] = schema_name<T>();
  s["$schema"] = std::string(kMetaSchema);
  // "$defs" appears only when at least one type was defined by reference.
  if (!g.definitions_.empty()) s["$defs"] = std::move(g.definitions_);
  return s;
}

// Properties follow the order of for_each_field. A field is listed in "required" only when it is
// neither optional nor defaulted.
template <class T>
Value Generator::record_body(std::string_view doc) {
  Value s = Object{{"type", "object"}};
  wire::for_each_field<T>([&](const auto& f) {
    using F = typename std::remove_cvref_t<decltype(f)>::value_type;
    Value p = subschema<F>();
    if (!f.doc_text.empty()) p["description"] = std::string(f.doc_text);
    if (f.has_default) {
      // The default is read from a value-initialized record, serialized to JSON and parsed back
      // into a Value. If to_json fails, the default becomes a null Value.
      T defaults{};
      auto text = wire::to_json(f.get(defaults));
      p["default"] = text ? *wire::parse_value(*text) : Value();
    }
    s["properties"][std::string(f.name)] = std::move(p);
    // For example, a plain u32 field is required, while a std::optional<u32> field or a field with
    // a default is not.
    if (!detail::IsOptional<F>::value && !f.has_default) {
      Value& req = s["required"];
      // "required" is created on first use, so a record with no required fields has no "required"
      // key at all.
      if (req.is_null()) req = Array{};
      req.as_array().emplace_back(std::string(f.name));
    }
  });
  if (!doc.empty()) s["description"] = std::string(doc);
  return s;
}

template <class E>
Value Generator::enum_body() {
  constexpr std::size_t N = wire::variant_count<E>;
  Array units;
  Array data;
  wire::for_each_index<N>([&](auto I) {
    using P = wire::variant_alt_t<E, I.value>;
    const std::string name(wire::Describe<E>::variants[I.value].name);
    // A variant whose payload is std::monostate contributes only its name as a string.
    if constexpr (std::is_same_v<P, std::monostate>) {
      units.emplace_back(name);
    } else {
      Value payload;
      // A struct-form variant with a record payload is written inline. Any other payload goes
      // through subschema and may become a reference.
      if constexpr (wire::variant_form<E, I.value>() == wire::VariantForm::Struct && wire::Record<P>)
        payload = record_body<P>(wire::doc_of<P>());
      else
        payload = subschema<P>();
      // Each data variant becomes an object with exactly one property, named after the variant,
      // which is required; no other properties are allowed.
      Value element = Object{{"type", "object"}};
      element["properties"][name] = std::move(payload);
      element["required"] = Array{Value(name)};
      element["additionalProperties"] = false;
      data.push_back(std::move(element));
    }
  });
  // When every variant is a unit, the result is a plain string enum with no "oneOf". For example,
  // variants A and B give {"type":"string","enum":["A","B"]}.
  if (data.empty()) return Object{{"type", "string"}, {"enum", std::move(units)}};
  Array one_of;
  // The unit variants form one string-enum alternative placed first. The data variants follow in
  // declaration order.
  if (!units.empty()) one_of.push_back(Object{{"type", "string"}, {"enum", std::move(units)}});
  for (auto& d : data) one_of.push_back(std::move(d));
  return Object{{"oneOf", std::move(one_of)}};
}

template <class T>
Value Generator::body() {
  using namespace wire;
  // Unsigned formats also get a minimum of 0.
  auto integer = [](std::string_view format, bool unsigned_) {
    Value s = Object{{"type", "integer"}, {"format", std::string(format)}};
    if (unsigned_) s["minimum"] = std::uint64_t{0};
    return s;
  };
  // Going through subschema lets the schema_as type become a reference when by_reference selects
  // it.
  if constexpr (HasCustomCodec<T>) {
    return subschema<typename CustomCodec<T>::schema_as>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Object{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, f32>) {
    return Object{{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, u8>) {
    Value s = integer("uint8", true);
    // u8 is the only integer with an upper bound as well.
    s["maximum"] = std::uint64_t{255};
    return s;
  } else if constexpr (std::is_same_v<T, u32>) {
    return integer("uint32", true);
  } else if constexpr (std::is_same_v<T, u64>) {
    return integer("uint64", true);
  } else if constexpr (std::is_same_v<T, usize>) {
    return integer("uint", true);
  } else if constexpr (std::is_same_v<T, isize>) {
    return integer("int", false);
  } else if constexpr (std::is_same_v<T, i32>) {
    return integer("int32", false);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return Object{{"type", "string"}, {"format", "uuid"}};
  } else if constexpr (std::is_same_v<T, Duration>) {
    Value s = Object{{"type", "object"}};
    s["properties"]["secs"] = subschema<u64>();
    s["properties"]["nanos"] = subschema<u32>();
    s["required"] = Array{Value("secs"), Value("nanos")};
    return s;
  } else if constexpr (detail::IsOptional<T>::value) {
    // The inner schema, which may be a "$ref", is wrapped by make_nullable.
    return make_nullable(subschema<typename T::value_type>());
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    return Object{{"type", "object"}, {"additionalProperties", subschema<typename T::mapped_type>()}};
  } else if constexpr (requires { typename T::value_type; typename T::allocator_type; }) {
    return Object{{"type", "array"}, {"items", subschema<typename T::value_type>()}};
  } else if constexpr (requires { typename T::first_type; typename T::second_type; }) {
    // A pair becomes an array of exactly two items, typed by position through "prefixItems".
    Array items;
    items.push_back(subschema<typename T::first_type>());
    items.push_back(subschema<typename T::second_type>());
    return Object{{"type", "array"},
                  {"maxItems", std::uint64_t{2}},
                  {"minItems", std::uint64_t{2}},
                  {"prefixItems", std::move(items)}};
  } else if constexpr (detail::IsResult<T>::value) {
    using V = variant_base_t<T>;
    // The Result becomes a "oneOf" of {"Ok": ...} and {"Err": ...}, each with its single key
    // required. Unlike enum variants, these objects do not set "additionalProperties".
    Value ok = Object{{"type", "object"}};
    ok["properties"]["Ok"] = subschema<std::variant_alternative_t<0, V>>();
    ok["required"] = Array{Value("Ok")};
    Value err = Object{{"type", "object"}};
    err["properties"]["Err"] = subschema<std::variant_alternative_t<1, V>>();
    err["required"] = Array{Value("Err")};
    return Object{{"oneOf", Array{std::move(ok), std::move(err)}}};
  } else if constexpr (Newtype<T>) {
    using Inner = std::remove_cvref_t<decltype(std::declval<T&>().*Describe<T>::inner)>;
    // A newtype has no wrapper in the schema: it takes the schema of the member that
    // Describe<T>::inner points to.
    return subschema<Inner>();
  } else if constexpr (Record<T>) {
    return record_body<T>(doc_of<T>());
  } else if constexpr (Enum<T>) {
    return enum_body<T>();
  } else {
    // The condition depends on T, so the assertion fires only when an unhandled type is
    // instantiated.
    static_assert(sizeof(T) == 0, "no schema for this type");
  }
}

}  // namespace protocol_schema
