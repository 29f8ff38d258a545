/*
 * Makes JSON Schema values nullable, builds $defs references from names, and prints schema values
 * as indented text. schema_text drives a Printer that walks a Value recursively. Member by member,
 * it decides whether values are schemas, printed with a fixed keyword order, or plain data,
 * printed in the object's own order. The output is therefore determined by the Value alone, which
 * the fingerprint hash over these texts relies on.
 */
#include "protocol_schema/schema.hpp"

#include "wire/numbers.hpp"

namespace protocol_schema {

// For example, {"type":"string"} becomes {"type":["string","null"]}. The schema true is kept, and
// false becomes {"type":"null"}.
Value make_nullable(Value s) {
  if (s.is_bool()) {
    if (!std::get<bool>(s.storage())) return Object{{"type", "null"}};
    return s;
  }
  auto admits_null = [](const Value& t) {
    if (!t.is_object()) return false;
    const Value* type = t.find("type");
    if (!type) return false;
    if (type->is_string()) return type->as_string() == "null";
    if (type->is_array())
      for (const auto& x : type->as_array())
        if (x.is_string() && x.as_string() == "null") return true;
    return false;
  };
  // An object holding only an anyOf with a branch that already admits null is returned unchanged.
  if (s.is_object() && s.as_object().size() == 1) {
    if (const Value* any = s.find("anyOf"); any && any->is_array())
      for (const auto& e : any->as_array())
        if (admits_null(e)) return s;
  }
  // A schema with a reference, a composition or a conditional is not edited. It is wrapped as one
  // branch of an anyOf beside {"type":"null"}.
  for (const char* k : {"$ref", "allOf", "anyOf", "oneOf", "if"}) {
    if (s.contains(k)) return Object{{"anyOf", Array{std::move(s), Object{{"type", "null"}}}}};
  }
  Object& o = s.as_object();
  if (auto it = o.find("type"); it != o.end()) {
    Value& type = it->second;
    if (type.is_string() && type.as_string() != "null") {
      type = Array{type, Value("null")};
    } else if (type.is_array()) {
      bool has = false;
      for (const auto& x : type.as_array()) has = has || (x.is_string() && x.as_string() == "null");
      if (!has) type.as_array().emplace_back("null");
    }
  }
  // {"const":x} becomes {"enum":[x,null]}. An existing enum gets null appended only if it lacks
  // one.
  if (auto it = o.find("const"); it != o.end()) {
    Value c = std::move(it->second);
    o.erase(it);
    if (!c.is_null()) o["enum"] = Array{std::move(c), Value()};
  } else if (auto e = o.find("enum"); e != o.end() && e->second.is_array()) {
    bool has = false;
    for (const auto& x : e->second.as_array()) has = has || x.is_null();
    if (!has) e->second.as_array().emplace_back();
  }
  return s;
}

// Escapes the name as a JSON Pointer token ("~" to "~0", "/" to "~1") and then percent-encodes it
// for a URI fragment. For example, "a/b c" gives "#/$defs/a~1b%20c".
std::string ref_text(std::string_view name) {
  std::string out = "#/$defs/";
  for (unsigned char c : name) {
    // Letters, digits and most punctuation pass unchanged. Escaped are space, '"', '#', '%', '<',
    // '>', '[', '\\', ']', '^', '`', every control byte, and every byte from '{' upward other than
    // '~'.
    bool keep = c == 0x21 || c == 0x24 || (c >= 0x26 && c <= 0x2E) || (c >= 0x30 && c <= 0x3B) || c == 0x3D ||
                (c >= 0x3F && c <= 0x5A) || c == 0x5F || (c >= 0x61 && c <= 0x7A);
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (keep) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Schema: the object is a schema. Plain: data, printed as is all the way down. SchemaMap: an
// object whose member values are schemas, such as properties.
enum class Mode { Schema, Plain, SchemaMap };

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void value(const Value& v, Mode mode, int level) {
    if (v.is_object()) {
      if (mode == Mode::Schema)
        schema_object(v.as_object(), level);
      else
        plain_object(v.as_object(), mode == Mode::SchemaMap ? Mode::Schema : Mode::Plain, level);
    } else if (v.is_array()) {
      const Array& a = v.as_array();
      if (a.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        newline(level + 1);
        // Array items under Schema or SchemaMap are schemas, as in anyOf; under Plain they stay
        // data.
        value(a[i], mode == Mode::Plain ? Mode::Plain : Mode::Schema, level + 1);
        if (i + 1 < a.size()) out_ += ',';
      }
      newline(level);
      out_ += ']';
    } else {
      scalar(v);
    }
  }

 private:
  static Mode member_mode(const std::string& name) {
    // Annotations holding instance data, and "x-" extensions, are printed as plain data, so their
    // keys are never reordered.
    if (name == "default" || name == "examples" || name.starts_with("x-")) return Mode::Plain;
    if (name == "properties" || name == "patternProperties" || name == "$defs" || name == "definitions" ||
        name == "dependentSchemas")
      return Mode::SchemaMap;
    return Mode::Schema;
  }

  // Puts the known keywords first in kFirst's order, then every other member in the object's own
  // order, and $defs/definitions last. For example, a "properties" member is printed before
  // "required".
  void schema_object(const Object& o, int level) {
    static const char* const kFirst[] = {"$id", "$schema", "title", "description", "type", "format", "properties"};
    static const char* const kLast[] = {"$defs", "definitions"};
    // The pointers refer into o, which is not changed while they are used.
    std::vector<const std::pair<const std::string, Value>*> order;
    for (const char* k : kFirst)
      if (auto it = o.find(k); it != o.end()) order.push_back(&*it);
    for (const auto& m : o) {
      bool special = false;
      for (const char* k : kFirst) special = special || m.first == k;
      for (const char* k : kLast) special = special || m.first == k;
      if (!special) order.push_back(&m);
    }
    for (const char* k : kLast)
      if (auto it = o.find(k); it != o.end()) order.push_back(&*it);
    members(order, level, [](const std::string& name) { return member_mode(name); });
  }

  void plain_object(const Object& o, Mode inner, int level) {
    std::vector<const std::pair<const std::string, Value>*> order;
    for (const auto& m : o) order.push_back(&m);
    members(order, level, [inner](const std::string&) { return inner; });
  }

  template <class ModeOf>
  void members(const std::vector<const std::pair<const std::string, Value>*>& order, int level, ModeOf mode_of) {
    // Empty objects print as "{}" on one line, matching empty arrays.
    if (order.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      newline(level + 1);
      string(order[i]->first);
      out_ += ": ";
      value(order[i]->second, mode_of(order[i]->first), level + 1);
      if (i + 1 < order.size()) out_ += ',';
    }
    newline(level);
    out_ += '}';
  }

  void scalar(const Value& v) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Value::Null>) {
            out_ += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out_ += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
            out_ += std::to_string(x);
          } else if constexpr (std::is_same_v<T, double>) {
            // Doubles go through the wire helper, so their digits match wire output.
            wire::append_f64_schema(out_, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            string(x);
          }
        },
        v.storage());
  }

  // Bytes at or above 0x20 (0x7F and multi-byte characters included) pass as they are.
  void string(const std::string& s) { wire::json_append_string(out_, s); }

  // Indents two spaces per nesting level.
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  std::string& out_;
};

}  // namespace

// The text has no trailing newline.
std::string schema_text(const Value& root) {
  std::string out;
  Printer(out).value(root, Mode::Schema, 0);
  return out;
}

}  // namespace protocol_schema
