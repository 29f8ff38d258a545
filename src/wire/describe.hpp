// One description per wire type.
//
// Every record and enum that crosses the model-server connection is described
// exactly once, by specialising `wire::Describe<T>`. The binary and JSON codecs,
// the debug rendering and the JSON Schema generator all walk that description;
// nothing else knows a type's field order or variant indices.
//
//   struct Ack { u64 rx_contig = 0; std::vector<u64> missing; };
//   template <> struct wire::Describe<Ack> {
//     static constexpr std::string_view name = "Ack";
//     static constexpr auto fields = std::tuple{
//         field("rx_contig", &Ack::rx_contig),
//         field("missing", &Ack::missing),
//     };
//   };
//
// Enums are `struct E : std::variant<A, B, ...>` whose description lists one
// `variant(...)` per alternative, in index order. `std::monostate` alternatives
// are unit variants; `struct_variant(...)` marks a variant whose payload record
// is written inline with named fields (this only matters to the schema).
//
// A description that is only a name and a list is written with the macros at
// the end of this file, which spell the specialisation out:
//
//   WIRE_RECORD(Ack, "Ack", field("rx_contig", &S::rx_contig), field("missing", &S::missing));
//   WIRE_ENUM(Signals, "Signals", variant("Exit"), variant("DeallocAll"));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wire {

// Integer kinds. On LP64 `unsigned long` and `unsigned long long` are distinct
// types of the same width; we use that to tell `usize` (a count) from `u64`,
// which the schema names differently ("uint" vs "uint64").
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using u64 = unsigned long long;
using usize = unsigned long;
using isize = long;
static_assert(sizeof(u64) == 8 && sizeof(usize) == 8 && sizeof(isize) == 8,
              "the wire model assumes an LP64 platform");
static_assert(!std::is_same_v<u64, usize>);
using f32 = float;

template <class V>
using Map = std::map<std::string, V>;

// A value with no content: null in JSON, nothing in binary.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

struct Uuid {
  std::array<u8, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct Duration {
  u64 secs = 0;
  u32 nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// ---------------------------------------------------------------------------
// Field descriptions

class DebugWriter;

template <class Owner, class T>
struct Field {
  using owner_type = Owner;
  using value_type = T;

  std::string_view name;
  T Owner::*ptr;
  std::string_view doc_text{};
  // The field may be missing from JSON input; it then keeps the value of a
  // default-constructed owner. The schema shows that value as "default".
  bool has_default = false;
  // Replaces the general debug rendering of this field (log shortening).
  void (*debug_fn)(DebugWriter&, const T&) = nullptr;

  constexpr Field doc(std::string_view d) const {
    Field f = *this;
    f.doc_text = d;
    return f;
  }
  constexpr Field defaulted() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  constexpr Field debug(void (*fn)(DebugWriter&, const T&)) const {
    Field f = *this;
    f.debug_fn = fn;
    return f;
  }

  const T& get(const Owner& o) const { return o.*ptr; }
  T& get(Owner& o) const { return o.*ptr; }
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*ptr) {
  return Field<Owner, T>{name, ptr};
}

// ---------------------------------------------------------------------------
// Variant descriptions

enum class VariantForm : std::uint8_t {
  Unit,     // no payload (the alternative is std::monostate)
  Newtype,  // one unnamed payload
  Struct,   // named fields written inline (the payload is a record)
};

struct VariantInfo {
  std::string_view name;
  std::string_view doc_text{};
  bool is_struct = false;

  constexpr VariantInfo doc(std::string_view d) const {
    VariantInfo v = *this;
    v.doc_text = d;
    return v;
  }
};

constexpr VariantInfo variant(std::string_view name) { return VariantInfo{name}; }
constexpr VariantInfo struct_variant(std::string_view name) {
  return VariantInfo{name, {}, true};
}

// ---------------------------------------------------------------------------
// The description trait and the traits derived from it

template <class T>
struct Describe;  // specialised once per record or enum

template <class T>
concept Described = requires { Describe<T>::name; };

template <class T>
concept Record = Described<T> && requires { Describe<T>::fields; };

template <class T>
concept Enum = Described<T> && requires { Describe<T>::variants; };

// A record with one unnamed field, written exactly as that field:
//   static constexpr auto inner = &ThreadWithToolsRequest::request;
template <class T>
concept Newtype = Described<T> && requires { Describe<T>::inner; };

// A record that JSON writes as null and binary writes as nothing.
template <class T>
concept UnitStruct = Described<T> && requires { requires Describe<T>::unit_struct; };

template <class T>
constexpr std::string_view doc_of() {
  if constexpr (requires { Describe<T>::doc; })
    return Describe<T>::doc;
  else
    return {};
}

// The std::variant base of an enum type.
template <class... Ts>
std::variant<Ts...> variant_base_of(const std::variant<Ts...>&);
template <Enum E>
using variant_base_t = decltype(variant_base_of(std::declval<const E&>()));

template <Enum E>
constexpr std::size_t variant_count = std::variant_size_v<variant_base_t<E>>;

template <Enum E, std::size_t I>
using variant_alt_t = std::variant_alternative_t<I, variant_base_t<E>>;

template <Enum E, std::size_t I>
constexpr VariantForm variant_form() {
  using P = variant_alt_t<E, I>;
  if constexpr (std::is_same_v<P, std::monostate>)
    return VariantForm::Unit;
  else if (Describe<E>::variants[I].is_struct)
    return VariantForm::Struct;
  else
    return VariantForm::Newtype;
}

template <Enum E>
constexpr const VariantInfo& variant_info(std::size_t i) {
  return Describe<E>::variants[i];
}

template <Enum E>
constexpr bool variant_count_matches = Describe<E>::variants.size() == variant_count<E>;

// Calls f(std::integral_constant<size_t, I>) for every I below N.
template <std::size_t N, class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<N>{});
}

// Calls f(field) for every field description of a record, in order.
template <Record T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, Describe<T>::fields);
}

template <Record T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

// Visits an enum value with the variant index as a compile-time constant.
template <Enum E, class F>
decltype(auto) visit_indexed(const E& e, F&& f) {
  using Base = variant_base_t<E>;
  const Base& b = e;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    using R = decltype(f(std::integral_constant<std::size_t, 0>{}, std::get<0>(b)));
    // One branch of the fold calls f: the one whose index the value holds.
    if constexpr (std::is_void_v<R>) {
      ((b.index() == I ? void(f(std::integral_constant<std::size_t, I>{}, std::get<I>(b))) : void()), ...);
    } else {
      std::optional<R> r;
      ((b.index() == I ? void(r.emplace(f(std::integral_constant<std::size_t, I>{}, std::get<I>(b)))) : void()), ...);
      return R(std::move(*r));  // a value: `*r` would name the local that is about to go
    }
  }(std::make_index_sequence<std::variant_size_v<Base>>{});
}

// Result of T or E: variants `Ok` and `Err`.
template <class T, class E>
struct Result : std::variant<T, E> {
  using std::variant<T, E>::variant;
  bool is_ok() const { return this->index() == 0; }
  const T& ok() const { return std::get<0>(*this); }
  const E& err() const { return std::get<1>(*this); }
};

template <class T, class E>
struct Describe<Result<T, E>> {
  static constexpr std::string_view name = "Result";
  static constexpr std::array variants{variant("Ok"), variant("Err")};
};

}  // namespace wire

// Specialises wire::Describe<TYPE> for a record: NAME, then its fields in wire
// order, in which `S` names TYPE. TYPE must be fully qualified, and the macro
// used at global scope, where an explicit specialisation of a member of
// `wire` may be declared.
#define WIRE_RECORD(TYPE, NAME, ...)                        \
  template <>                                               \
  struct wire::Describe<TYPE> {                             \
    using S = TYPE;                                         \
    static constexpr std::string_view name = NAME;          \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

// Specialises wire::Describe<TYPE> for an enum: NAME, then one variant(...) per
// alternative in index order. Same placement rules as WIRE_RECORD.
#define WIRE_ENUM(TYPE, NAME, ...)                             \
  template <>                                                  \
  struct wire::Describe<TYPE> {                                \
    static constexpr std::string_view name = NAME;             \
    static constexpr std::array variants{__VA_ARGS__};         \
  }
