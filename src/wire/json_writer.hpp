// The compact JSON encoding: no whitespace, members in declaration order,
// enums externally tagged, absent optionals as null.
#pragma once

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "wire/custom.hpp"
#include "wire/describe.hpp"
#include "wire/numbers.hpp"

namespace wire {

// Fails only when a field codec of its own (wire/custom.hpp) says so, with
// the codec's text.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  std::string& out() { return out_; }
  // Only the first failure is kept; later messages are dropped, so to_json reports the earliest
  // codec error. Output keeps being appended after a failure.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // A reference to the caller's string: everything is appended there, and the writer must not
  // outlive it.
  std::string& out_;
  std::optional<std::string> error_;
};

void json_append_string(std::string& out, std::string_view s);
void json_append_uuid(std::string& out, const Uuid& u);

template <class T>
void write_json(JsonWriter& w, const T& v);

namespace detail {

template <class T>
struct JsonWrite;

template <class T>
void json_int(std::string& out, T v) {
  out += std::to_string(v);
}

}  // namespace detail

template <class T>
void write_json(JsonWriter& w, const T& v) {
  std::string& out = w.out();
  // The branch order matters. A custom codec overrides any description, and a Newtype is written
  // as its inner value with no wrapper.
  if constexpr (HasCustomCodec<T>) {
    CustomCodec<T>::write_json(w, v);
  } else if constexpr (Newtype<T>) {
    write_json(w, v.*Describe<T>::inner);
  } else if constexpr (UnitStruct<T> || std::is_same_v<T, Unit> || std::is_same_v<T, std::monostate>) {
    out += "null";
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    // A comma goes before every member except the first. Members come out in for_each_field order.
    for_each_field<T>([&](const auto& f) {
      if (!first) out += ',';
      first = false;
      json_append_string(out, f.name);
      out += ':';
      write_json(w, f.get(v));
    });
    out += '}';
  } else if constexpr (Enum<T>) {
    // A payload-free variant becomes its bare name, as in "A". A variant with a payload becomes a
    // one-member object, as in {"B":payload}.
    visit_indexed(v, [&](auto idx, const auto& payload) {
      const auto& info = Describe<T>::variants[decltype(idx)::value];
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, std::monostate>) {
        json_append_string(out, info.name);
      } else {
        out += '{';
        json_append_string(out, info.name);
        out += ':';
        write_json(w, payload);
        out += '}';
      }
    });
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is tested before the integral branch; bool is integral, so it would otherwise print 1
    // or 0.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    detail::json_int(out, v);
  } else if constexpr (std::is_same_v<T, f32>) {
    // JSON has no NaN or infinity, so non-finite values become null. Finite values go through
    // append_f32_shortest, so 3.0f becomes "3.0".
    if (std::isfinite(v))
      append_f32_shortest(out, v);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    json_append_string(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    json_append_uuid(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    // A Duration is always an object with both members, as in {"secs":1,"nanos":500}.
    out += "{\"secs\":";
    detail::json_int(out, v.secs);
    out += ",\"nanos\":";
    detail::json_int(out, v.nanos);
    out += '}';
  } else {
    // Any other type needs a JsonWrite specialization. The primary template is only declared, so a
    // type without one does not compile.
    detail::JsonWrite<T>::write(w, v);
  }
}

namespace detail {

template <class T>
struct JsonWrite<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      write_json(w, *v);
    else
      w.out() += "null";
  }
};

template <class T>
struct JsonWrite<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    std::string& out = w.out();
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_json(w, v[i]);
    }
    out += ']';
  }
};

template <class V>
struct JsonWrite<std::map<std::string, V>> {
  static void write(JsonWriter& w, const std::map<std::string, V>& m) {
    std::string& out = w.out();
    out += '{';
    bool first = true;
    for (const auto& [k, x] : m) {
      if (!first) out += ',';
      first = false;
      json_append_string(out, k);
      out += ':';
      write_json(w, x);
    }
    out += '}';
  }
};

template <class... Ts>
struct JsonWrite<std::tuple<Ts...>> {
  static void write(JsonWriter& w, const std::tuple<Ts...>& t) {
    std::string& out = w.out();
    out += '[';
    bool first = true;
    // The fold writes a comma before every element but the first and keeps the elements in tuple
    // order. An empty tuple gives "[]".
    std::apply(
        [&](const auto&... xs) {
          ((out += first ? "" : ",", first = false, write_json(w, xs)), ...);
        },
        t);
    out += ']';
  }
};

template <class A, class B>
struct JsonWrite<std::pair<A, B>> {
  static void write(JsonWriter& w, const std::pair<A, B>& p) {
    w.out() += '[';
    write_json(w, p.first);
    w.out() += ',';
    write_json(w, p.second);
    w.out() += ']';
  }
};

}  // namespace detail

// Encodes one value as compact JSON text.
template <class T>
std::expected<std::string, std::string> to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  write_json(w, v);
  // On any failure the partial text is thrown away and only the first error's text is returned.
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

}  // namespace wire
