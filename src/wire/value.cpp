/*
 * Writes and reads the dynamic Value as JSON. write_value visits the storage variant and recurses
 * into arrays and objects, using the same string escaping as the typed writer. read_value picks a
 * branch from the first non-space character and relies on JsonReader for tokens, nesting and
 * errors. parse_value additionally needs the reader to finish after one value.
 */
#include "wire/value.hpp"

#include "wire/json_writer.hpp"
#include "wire/numbers.hpp"

#include <charconv>

namespace wire {

void write_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf, x);
          std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
          out += s;
          // A double gets its shortest round-trip text, plus ".0" when the text is a plain
          // integer, so 2.0 gives "2.0".
          if (s.find_first_of(".en") == std::string_view::npos) out += ".0";
        } else if constexpr (std::is_same_v<T, std::string>) {
          json_append_string(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            write_value(out, x[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          // Object is a std::map, so members come out in ascending byte order of their keys.
          for (const auto& [k, m] : x) {
            if (!first) out += ',';
            first = false;
            json_append_string(out, k);
            out += ':';
            write_value(out, m);
          }
          out += '}';
        }
      },
      v.storage());
}

std::string to_text(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

bool read_value(JsonReader& r, Value& out) {
  int c = r.peek_ws();
  switch (c) {
    case -1:
      return r.fail_peek("EOF while parsing a value");
    case 'n':
      r.eat();
      // out is assigned before the rest of the literal is checked. If ident fails, out already
      // holds the value, but the caller gets false.
      out = nullptr;
      return r.ident("ull");
    case 't':
      r.eat();
      out = true;
      return r.ident("rue");
    case 'f':
      r.eat();
      out = false;
      return r.ident("alse");
    case '"': {
      r.eat();
      std::string s;
      if (!r.string_body(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      // enter and leave bracket each nested container. leave runs whether or not the loop failed,
      // so the reader's nesting stays balanced.
      if (!r.enter()) return false;
      Array a;
      bool first = true, has = true, ok = true;
      while (ok) {
        ok = r.seq_next(first, has);
        if (!ok || !has) break;
        // Each element is read straight into a new back slot. On failure out is never assigned, so
        // the partial array is dropped.
        ok = read_value(r, a.emplace_back());
      }
      r.leave();
      if (!ok || !r.seq_end()) return false;
      out = std::move(a);
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      Object o;
      bool first = true, has = true, ok = true;
      std::string key;
      while (ok) {
        ok = r.map_next_key(first, has, key);
        if (!ok || !has) break;
        Value m;
        ok = r.map_colon() && read_value(r, m);
        // A repeated key keeps the last value read.
        if (ok) o.insert_or_assign(key, std::move(m));
      }
      r.leave();
      if (!ok || !r.map_end()) return false;
      out = std::move(o);
      return true;
    }
    default: {
      if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_peek("expected value");
      JsonNumber n;
      if (!r.number(n)) return false;
      switch (n.kind) {
        case JsonNumber::U64: out = n.u; break;
        // The cast to long long selects the Value constructor that stores negatives as int64 and
        // anything else as uint64.
        case JsonNumber::I64: out = static_cast<long long>(n.i); break;
        case JsonNumber::F64: out = n.f; break;
      }
      return true;
    }
  }
}

std::expected<Value, JsonError> parse_value(std::string_view text) {
  JsonReader r(text);
  Value v;
  if (!read_value(r, v) || !r.finish()) {
    // place_error runs on every failure path before error() is read.
    r.place_error();
    return std::unexpected(r.error());
  }
  return v;
}

}  // namespace wire
