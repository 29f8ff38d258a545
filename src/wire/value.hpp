// A dynamic JSON value, for the few places where a value really is dynamic
// (schema documents, free-form parameters). Object members are kept in
// ascending byte order of their names.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/json_reader.hpp"
#include "wire/json_writer.hpp"

namespace wire {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

class Value {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Storage = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) { set_int(i); }
  Value(long i) { set_int(i); }
  Value(long long i) { set_int(i); }
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::int64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }

  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Storage& storage() const { return v_; }

  // Member access on an object (a null value becomes an empty object).
  Value& operator[](const std::string& key) {
    if (is_null()) v_ = Object{};
    return std::get<Object>(v_)[key];
  }
  const Value* find(const std::string& key) const {
    if (!is_object()) return nullptr;
    auto it = as_object().find(key);
    return it == as_object().end() ? nullptr : &it->second;
  }
  bool contains(const std::string& key) const { return find(key) != nullptr; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <class I>
  void set_int(I i) {
    if (i < 0)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }

  Storage v_;
};

// Compact JSON text; members in the object's order (byte order of names).
void write_value(std::string& out, const Value& v);
std::string to_text(const Value& v);

// Reads one value of any kind (used to turn a typed value's JSON into a Value).
bool read_value(JsonReader& r, Value& out);
std::expected<Value, JsonError> parse_value(std::string_view text);

}  // namespace wire

// A Value as a field of a described record: read and written as its JSON.
namespace wire::detail {

template <>
struct JsonRead<Value> {
  static bool read(JsonReader& r, Value& v) { return read_value(r, v); }
};

template <>
struct JsonWrite<Value> {
  static void write(JsonWriter& w, const Value& v) { write_value(w.out(), v); }
};

}  // namespace wire::detail
