// A pull reader for JSON text driven by the expected type.
//
// Failure texts follow the wire format's reader rules: the message, then
// " at line L column C". Where a failure is reported follows one rule: syntax
// errors point at the offending character, type and value errors at the end of
// the value (or container) that was being read.
#pragma once

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "wire/custom.hpp"
#include "wire/describe.hpp"

namespace wire {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0: not yet placed
  std::size_t column = 0;
  std::string text() const;
};

struct JsonNumber {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  u64 u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const;  // "integer `5`", "floating point `1.5`"
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : s_(text) {}

  bool failed() const { return err_.has_value(); }
  const JsonError& error() const { return *err_; }

  // Failure at the reader's position (after what was consumed).
  bool fail_here(std::string message);
  // Failure pointing at the next, not yet consumed, character.
  bool fail_peek(std::string message);
  // Failure whose place is set by the enclosing value (see place_error).
  bool fail_unplaced(std::string message);
  // Gives an unplaced failure the current position.
  void place_error();

  // Skips whitespace and returns the next byte, or -1 at the end.
  int peek_ws();
  void eat() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }

  // After the first letter was consumed: the rest of null/true/false.
  bool ident(std::string_view rest);
  // After the opening quote was consumed.
  bool string_body(std::string& out);
  // Reads a number starting at the current byte ('-' or a digit).
  bool number(JsonNumber& n);
  // The "invalid type" failure for whatever value comes next.
  bool invalid_type(std::string_view expected);
  bool invalid_value(const std::string& unexpected, std::string_view expected);
  // Skips one value of any kind, checking its syntax.
  bool skip_value();

  // Containers. enter() consumes the opening bracket.
  bool enter();
  void leave() { --depth_; }
  // Next element of an array: sets `has` to false at the closing bracket.
  bool seq_next(bool& first, bool& has);
  bool seq_end();
  // Next key of an object: sets `has` to false at the closing brace.
  bool map_next_key(bool& first, bool& has, std::string& key);
  bool map_colon();
  bool map_end();
  // After the top-level value: only whitespace may follow.
  bool finish();

  // Typed helpers used by the generic reader.
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_null(std::string_view expected);
  bool read_bool(bool& out);
  bool read_f32(float& out);
  bool read_unsigned(u64& out, u64 max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_uuid(Uuid& out);

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  bool set_error(std::string message, std::size_t index, bool placed);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::optional<JsonError> err_;
};

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected);

// Reads a UUID in any of its usual text forms (hyphenated, 32 digits, braced,
// "urn:uuid:"; digits in either case); on failure, says what is wrong with it.
std::optional<std::string> parse_uuid_text(std::string_view text, Uuid& out);

template <class T>
bool read_json(JsonReader& r, T& v);

namespace detail {

template <class T>
struct JsonRead;

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, u8>) return "u8";
  else if constexpr (std::is_same_v<T, u32>) return "u32";
  else if constexpr (std::is_same_v<T, u64>) return "u64";
  else if constexpr (std::is_same_v<T, usize>) return "usize";
  else if constexpr (std::is_same_v<T, i32>) return "i32";
  else return "isize";
}

// Closes a container after its visitor ran: the closing bracket is consumed
// (when present) even after a failure, and an unplaced failure takes the
// position after it.
inline bool close_container(JsonReader& r, bool ok, bool is_map) {
  r.leave();
  if (ok) {
    ok = is_map ? r.map_end() : r.seq_end();
  } else {
    int c = r.peek_ws();
    if (c == (is_map ? '}' : ']')) r.eat();
  }
  if (!ok) r.place_error();
  return ok;
}

template <class T>
std::string record_expected() {
  return "struct " + std::string(Describe<T>::name);
}

// Reads the fields of record T from an object or an array.
template <Record T>
bool read_record(JsonReader& r, T& v, const std::string& expected) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  constexpr std::size_t N = field_count<T>;
  if (c == '{') {
    if (!r.enter()) return false;
    std::array<bool, N> seen{};
    bool first = true, has = true, ok = true;
    std::string key;
    while (ok) {
      ok = r.map_next_key(first, has, key);
      if (!ok || !has) break;
      bool matched = false;
      std::size_t idx = 0;
      for_each_field<T>([&](const auto& f) {
        if (!ok || matched) {
          ++idx;
          return;
        }
        if (f.name == key) {
          matched = true;
          if (seen[idx]) {
            ok = r.fail_unplaced("duplicate field `" + std::string(f.name) + "`");
            return;
          }
          seen[idx] = true;
          ok = r.map_colon() && read_json(r, f.get(v));
        }
        ++idx;
      });
      if (ok && !matched) ok = r.map_colon() && r.skip_value();
    }
    if (ok) {
      std::size_t idx = 0;
      for_each_field<T>([&](const auto& f) {
        using F = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (ok && !seen[idx]) {
          if constexpr (requires(F x) { x.reset(); x.has_value(); }) {
            if (!f.has_default) f.get(v).reset();
          } else {
            if (!f.has_default) ok = r.fail_unplaced("missing field `" + std::string(f.name) + "`");
          }
        }
        ++idx;
      });
    }
    return close_container(r, ok, true);
  }
  if (c == '[') {
    if (!r.enter()) return false;
    bool first = true, ok = true, ended = false;
    std::size_t idx = 0;
    for_each_field<T>([&](const auto& f) {
      if (!ok) return;
      bool has = false;
      if (!ended) {
        ok = r.seq_next(first, has);
        if (!ok) return;
      }
      if (has) {
        ok = read_json(r, f.get(v));
      } else {
        ended = true;
        if (!f.has_default)
          ok = r.fail_unplaced("invalid length " + std::to_string(idx) + ", expected " + expected + " with " +
                               std::to_string(N) + (N == 1 ? " element" : " elements"));
      }
      ++idx;
    });
    return close_container(r, ok, false);
  }
  return r.invalid_type(expected);
}

template <Enum E, std::size_t I>
bool read_variant_payload(JsonReader& r, E& e) {
  using P = variant_alt_t<E, I>;
  constexpr VariantForm form = variant_form<E, I>();
  if constexpr (form == VariantForm::Unit) {
    if (!r.read_null("unit")) return false;
    e.template emplace<I>();
    return true;
  } else {
    P payload{};
    bool ok;
    if constexpr (form == VariantForm::Struct && Record<P>) {
      ok = read_record(r, payload,
                       "struct variant " + std::string(Describe<E>::name) + "::" +
                           std::string(Describe<E>::variants[I].name));
    } else {
      ok = read_json(r, payload);
    }
    if (!ok) return false;
    e.template emplace<I>(std::move(payload));
    return true;
  }
}

template <Enum E>
void set_unit_variant(E& e, std::size_t idx) {
  for_each_index<variant_count<E>>([&](auto I) {
    if constexpr (std::is_same_v<variant_alt_t<E, I.value>, std::monostate>)
      if (idx == I.value) e.template emplace<I.value>();
  });
}

template <Enum E>
bool read_enum(JsonReader& r, E& e) {
  constexpr std::size_t N = variant_count<E>;
  static_assert(variant_count_matches<E>, "every alternative needs a variant description");
  static constexpr auto names = [] {
    std::array<std::string_view, N> a{};
    for (std::size_t k = 0; k < N; ++k) a[k] = Describe<E>::variants[k].name;
    return a;
  }();
  using Fn = bool (*)(JsonReader&, E&);
  static constexpr auto payload_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, N>{&read_variant_payload<E, I>...};
  }(std::make_index_sequence<N>{});
  static constexpr auto forms = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantForm, N>{variant_form<E, I>()...};
  }(std::make_index_sequence<N>{});

  auto lookup = [&](const std::string& name, std::size_t& idx) {
    for (idx = 0; idx < N; ++idx)
      if (names[idx] == name) return true;
    r.fail_unplaced(unknown_variant_message(name, names));
    r.place_error();
    return false;
  };

  int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter()) return false;
    std::string name;
    std::size_t idx;
    bool ok = r.read_string(name, "variant identifier") && lookup(name, idx) && r.map_colon() &&
              payload_readers[idx](r, e);
    r.leave();
    if (!ok) return false;
    c = r.peek_ws();
    if (c == '}') {
      r.eat();
      return true;
    }
    if (c == -1) return r.fail_here("EOF while parsing an object");
    return r.fail_here("expected value");
  }
  if (c == '"') {
    std::string name;
    std::size_t idx;
    if (!r.read_string(name, "variant identifier") || !lookup(name, idx)) return false;
    switch (forms[idx]) {
      case VariantForm::Unit:
        set_unit_variant(e, idx);
        return true;
      case VariantForm::Newtype:
        return r.fail_unplaced("invalid type: unit variant, expected newtype variant");
      case VariantForm::Struct:
        return r.fail_unplaced("invalid type: unit variant, expected struct variant");
    }
  }
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}

template <class T>
struct JsonRead<std::optional<T>> {
  static bool read(JsonReader& r, std::optional<T>& v) {
    int c = r.peek_ws();
    if (c == 'n') {
      r.eat();
      if (!r.ident("ull")) return false;
      v.reset();
      return true;
    }
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    return read_json(r, v.emplace());
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static bool read(JsonReader& r, std::vector<T>& v) {
    int c = r.peek_ws();
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    v.clear();
    bool first = true, has = true, ok = true;
    while (ok) {
      ok = r.seq_next(first, has);
      if (!ok || !has) break;
      ok = read_json(r, v.emplace_back());
    }
    return close_container(r, ok, false);
  }
};

template <class V>
struct JsonRead<std::map<std::string, V>> {
  static bool read(JsonReader& r, std::map<std::string, V>& m) {
    int c = r.peek_ws();
    if (c == -1) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    m.clear();
    bool first = true, has = true, ok = true;
    std::string key;
    while (ok) {
      ok = r.map_next_key(first, has, key);
      if (!ok || !has) break;
      V x{};
      ok = r.map_colon() && read_json(r, x);
      if (ok) m.insert_or_assign(key, std::move(x));
    }
    return close_container(r, ok, true);
  }
};

template <class... Ts>
bool read_tuple_elements(JsonReader& r, Ts&... xs) {
  constexpr std::size_t N = sizeof...(Ts);
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  const std::string expected = "a tuple of size " + std::to_string(N);
  if (c != '[') return r.invalid_type(expected);
  if (!r.enter()) return false;
  bool first = true, ok = true;
  std::size_t idx = 0;
  auto one = [&](auto& x) {
    if (!ok) return;
    bool has = false;
    ok = r.seq_next(first, has);
    if (!ok) return;
    if (!has) {
      ok = r.fail_unplaced("invalid length " + std::to_string(idx) + ", expected " + expected);
      return;
    }
    ok = read_json(r, x);
    ++idx;
  };
  (one(xs), ...);
  return close_container(r, ok, false);
}

template <class... Ts>
struct JsonRead<std::tuple<Ts...>> {
  static bool read(JsonReader& r, std::tuple<Ts...>& t) {
    return std::apply([&](auto&... xs) { return read_tuple_elements(r, xs...); }, t);
  }
};

template <class A, class B>
struct JsonRead<std::pair<A, B>> {
  static bool read(JsonReader& r, std::pair<A, B>& p) { return read_tuple_elements(r, p.first, p.second); }
};

struct DurationFields {
  u64 secs = 0;
  u32 nanos = 0;
};

}  // namespace detail

template <>
struct Describe<detail::DurationFields> {
  static constexpr std::string_view name = "Duration";
  static constexpr auto fields = std::tuple{
      field("secs", &detail::DurationFields::secs),
      field("nanos", &detail::DurationFields::nanos),
  };
};

template <class T>
bool read_json(JsonReader& r, T& v) {
  if constexpr (HasCustomCodec<T>) {
    return CustomCodec<T>::read_json(r, v);
  } else if constexpr (Newtype<T>) {
    return read_json(r, v.*Describe<T>::inner);
  } else if constexpr (std::is_same_v<T, Unit> || std::is_same_v<T, std::monostate>) {
    return r.read_null("unit");
  } else if constexpr (UnitStruct<T>) {
    return r.read_null("unit struct " + std::string(Describe<T>::name));
  } else if constexpr (Record<T>) {
    return detail::read_record(r, v, detail::record_expected<T>());
  } else if constexpr (Enum<T>) {
    return detail::read_enum(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(v);
  } else if constexpr (std::is_same_v<T, u8> || std::is_same_v<T, u32> || std::is_same_v<T, u64> ||
                       std::is_same_v<T, usize>) {
    u64 x;
    if (!r.read_unsigned(x, static_cast<u64>(std::numeric_limits<T>::max()), detail::int_name<T>())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, i32> || std::is_same_v<T, isize>) {
    std::int64_t x;
    if (!r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()))
      return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, f32>) {
    return r.read_f32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return r.read_uuid(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    detail::DurationFields d;
    if (!detail::read_record(r, d, "struct Duration")) return false;
    constexpr u32 kNanosPerSec = 1'000'000'000;
    u64 extra = d.nanos / kNanosPerSec;
    if (d.secs > ~0ull - extra) {
      r.fail_unplaced("overflow deserializing Duration");
      r.place_error();
      return false;
    }
    v.secs = d.secs + extra;
    v.nanos = d.nanos % kNanosPerSec;
    return true;
  } else {
    return detail::JsonRead<T>::read(r, v);
  }
}

// Decodes one value from JSON text; only whitespace may follow it.
template <class T>
std::expected<T, JsonError> from_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!read_json(r, v) || !r.finish()) {
    r.place_error();
    return std::unexpected(r.error());
  }
  return v;
}

}  // namespace wire
