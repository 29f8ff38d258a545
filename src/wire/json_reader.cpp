/*
 * Parses JSON text held in s_ by moving a cursor i_ forward, with callers pulling one value at a
 * time through the read_* functions and driving arrays and objects with the seq_next/seq_end and
 * map_next_key/map_colon/map_end loops. Every step returns false on failure, and only the first
 * error is kept in err_. An error's line and column come from a byte index into the text, or are
 * filled in later by place_error. Numbers are first sorted into unsigned, signed or floating kinds
 * and then range-checked against the target type. enter limits nesting depth.
 */
#include "wire/json_reader.hpp"

#include <cmath>

#include "wire/debug.hpp"
#include "wire/numbers.hpp"
#include "wire/utf8.hpp"

namespace wire {

std::string JsonError::text() const {
  // A line of 0 marks an error with no position, which is then shown as the bare message.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case U64:
      return "integer `" + std::to_string(u) + "`";
    case I64:
      return "integer `" + std::to_string(i) + "`";
    case F64: {
      std::string s = "floating point `";
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, f);
      std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
      s += t;
      // A whole-valued double prints without a point, so ".0" is added to keep it reading as
      // floating point: 3.0 prints as "3" and is shown as "floating point `3.0`". inf and nan get
      // nothing added.
      if (std::isfinite(f) && t.find_first_of(".e") == std::string_view::npos) s += ".0";
      return s + "`";
    }
  }
  return {};
}

// Zero names give "there are no variants". One name gives "expected `A`", two give "expected `A`
// or `B`", and three or more give "expected one of `A`, `B`, `C`".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `" + std::string(name) + "`, ";
  if (expected.empty()) return m + "there are no variants";
  m += "expected ";
  if (expected.size() == 1) return m + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2)
    return m + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  m += "one of ";
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (k) m += ", ";
    m += "`" + std::string(expected[k]) + "`";
  }
  return m;
}

std::pair<std::size_t, std::size_t> JsonReader::position_of(std::size_t index) const {
  if (index > s_.size()) index = s_.size();
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, index - start};
}

bool JsonReader::set_error(std::string message, std::size_t index, bool placed) {
  // The first error wins and later ones are dropped. The function always returns false, so callers
  // can write "return fail_...".
  if (err_) return false;
  JsonError e;
  e.message = std::move(message);
  if (placed) std::tie(e.line, e.column) = position_of(index);
  err_ = std::move(e);
  return false;
}

// Used after the offending byte has been consumed: i_ is then one past it, so the column names
// that byte 1-based.
bool JsonReader::fail_here(std::string message) { return set_error(std::move(message), i_, true); }
// Used while the offending byte is only peeked. Adding 1 gives the same 1-based column as
// fail_here after consuming it.
bool JsonReader::fail_peek(std::string message) { return set_error(std::move(message), i_ + 1, true); }
bool JsonReader::fail_unplaced(std::string message) { return set_error(std::move(message), 0, false); }

void JsonReader::place_error() {
  // Gives an unplaced error the position of the current cursor, which callers reach after
  // consuming the offending value.
  if (err_ && err_->line == 0) std::tie(err_->line, err_->column) = position_of(i_);
}

int JsonReader::peek_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    // Returning the byte as unsigned char keeps bytes at 0x80 and above positive, so they never
    // collide with the -1 that marks end of input.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Checks the rest of a literal after its first letter has already been eaten, consuming as it
// goes.
bool JsonReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    char c = s_[i_++];
    if (c != want) return fail_here("expected ident");
  }
  return true;
}

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool JsonReader::string_body(std::string& out) {
  out.clear();
  auto hex4 = [&](std::uint32_t& v) {
    // When fewer than four bytes remain, the cursor jumps to the end so the EOF error points
    // there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_here("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_++]);
      if (h < 0) return fail_here("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  };
  // run marks the start of bytes not yet copied, so plain stretches are appended in one piece,
  // either at the closing quote or before an escape.
  std::size_t run = i_;
  while (true) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(run, i_ - run));
      ++i_;
      break;
    }
    if (c < 0x20) {
      // The cursor steps past the control byte first so that fail_here points at it.
      ++i_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++i_;
      continue;
    }
    out.append(s_.substr(run, i_ - run));
    ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t v = 0;
        if (!hex4(v)) return false;
        if (v >= 0xDC00 && v <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (v >= 0xD800 && v <= 0xDBFF) {
          // A leading surrogate not followed by a \u escape stands alone: that
          // is what the failure says, pointing at the character that breaks the pair.
          if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
          if (s_[i_++] != '\\') return fail_here("lone leading surrogate in hex escape");
          if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
          if (s_[i_++] != 'u') return fail_here("lone leading surrogate in hex escape");
          std::uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          // A leading and a trailing surrogate combine into one code point: D83D and DE00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, v);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
    run = i_;
  }
  // Escapes always produce valid UTF-8, so this check over the whole result rejects invalid raw
  // bytes copied from the input.
  if (!utf8_valid(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()))
    return fail_here("invalid unicode code point");
  return true;
}

// Callers call this only when the peeked byte is '-' or a digit. A leading zero followed by a
// digit, as in "01", is rejected, and a point or exponent must be followed by at least one digit.
bool JsonReader::number(JsonNumber& n) {
  std::size_t start = i_;
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  auto digit_at = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
  if (!digit_at(i_)) {
    ++i_;
    return fail_here("invalid number");
  }
  if (s_[i_] == '0') {
    ++i_;
    if (digit_at(i_)) return fail_peek("invalid number");
  } else {
    while (digit_at(i_)) ++i_;
  }
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (!digit_at(i_)) return fail_peek("invalid number");
    while (digit_at(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (!digit_at(i_)) return fail_peek("invalid number");
    while (digit_at(i_)) ++i_;
  }
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  // Text with no point and no exponent is tried as u64, or as int64 when it starts with '-' (b
  // still includes the sign). If from_chars fails, as for 18446744073709551616, parsing falls
  // through to double.
  if (!is_float) {
    if (!negative) {
      u64 u;
      auto res = std::from_chars(b, e, u);
      if (res.ec == std::errc()) {
        n.kind = JsonNumber::U64;
        n.u = u;
        return true;
      }
    } else {
      std::int64_t x;
      auto res = std::from_chars(b, e, x);
      if (res.ec == std::errc()) {
        n.kind = JsonNumber::I64;
        n.i = x;
        return true;
      }
    }
  }
  double d;
  auto res = std::from_chars(b, e, d);
  // A double that overflows, such as 1e400, is reported as out of range.
  if (res.ec != std::errc() || !std::isfinite(d)) return fail_here("number out of range");
  n.kind = JsonNumber::F64;
  n.f = d;
  return true;
}

bool JsonReader::invalid_type(std::string_view expected) {
  // Scalars are consumed so that the message can show what was found and the error lands after
  // them. A '[' or '{' is only peeked.
  int c = peek_ws();
  std::string unexpected;
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!string_body(s)) return false;
      unexpected = "string ";
      debug_append_str(unexpected, s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!number(n)) return false;
        unexpected = n.describe();
      } else {
        return fail_peek("expected value");
      }
  }
  fail_unplaced("invalid type: " + unexpected + ", expected " + std::string(expected));
  place_error();
  return false;
}

bool JsonReader::invalid_value(const std::string& unexpected, std::string_view expected) {
  fail_unplaced("invalid value: " + unexpected + ", expected " + std::string(expected));
  place_error();
  return false;
}

bool JsonReader::enter() {
  // Fails before consuming the bracket once kMaxDepth levels are open. Otherwise it counts the
  // level and eats the bracket.
  if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  eat();
  return true;
}

// Start with first set to true. After each call, has says whether an element follows, and the
// caller reads it. Once has is false, seq_end consumes the ']'. A comma is required between
// elements and rejected before the close.
bool JsonReader::seq_next(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    return fail_peek("EOF while parsing a list");
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `]`");
  }
  if (c == ']') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  has = true;
  return true;
}

bool JsonReader::seq_end() {
  // In the seq_next loop the peeked byte here is ']'. The other branches name whatever else stands
  // there.
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    c = peek_ws();
    if (c == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == -1) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Follows the same protocol as seq_next, but also reads the key string into key. The caller then
// calls map_colon and reads the value.
bool JsonReader::map_next_key(bool& first, bool& has, std::string& key) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    return fail_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    has = true;
    return string_body(key);
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool JsonReader::map_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool JsonReader::map_end() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool JsonReader::finish() {
  // Only whitespace may follow the top-level value.
  if (peek_ws() != -1) return fail_peek("trailing characters");
  return true;
}

// Checks the syntax of one value and discards it, keeping the same depth limit and errors as a
// real read.
bool JsonReader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      return ident("ull");
    case 't':
      eat();
      return ident("rue");
    case 'f':
      eat();
      return ident("alse");
    case '"': {
      eat();
      std::string ignored;
      return string_body(ignored);
    }
    case '[': {
      if (!enter()) return false;
      bool first = true, has = true, ok = true;
      while (ok) {
        ok = seq_next(first, has);
        if (!ok || !has) break;
        ok = skip_value();
      }
      // leave runs on the failing path as well, matching the enter that succeeded.
      leave();
      return ok && seq_end();
    }
    case '{': {
      if (!enter()) return false;
      bool first = true, has = true, ok = true;
      std::string key;
      while (ok) {
        ok = map_next_key(first, has, key);
        if (!ok || !has) break;
        ok = map_colon() && skip_value();
      }
      leave();
      return ok && map_end();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        return number(n);
      }
      return fail_peek("expected value");
  }
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
  int c = peek_ws();
  if (c == '"') {
    eat();
    return string_body(out);
  }
  if (c == -1) return fail_peek("EOF while parsing a value");
  return invalid_type(expected);
}

bool JsonReader::read_null(std::string_view expected) {
  int c = peek_ws();
  if (c == 'n') {
    eat();
    return ident("ull");
  }
  if (c == -1) return fail_peek("EOF while parsing a value");
  return invalid_type(expected);
}

bool JsonReader::read_bool(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    eat();
    out = true;
    return ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return ident("alse");
  }
  if (c == -1) return fail_peek("EOF while parsing a value");
  return invalid_type("a boolean");
}

bool JsonReader::read_f32(float& out) {
  int c = peek_ws();
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("f32");
  JsonNumber n;
  if (!number(n)) return false;
  switch (n.kind) {
    // Integers above 2^24 round to the nearest float.
    case JsonNumber::U64: out = static_cast<float>(n.u); break;
    // "-0" is the only integer text that gives 0 here: keep its sign.
    case JsonNumber::I64: out = n.i == 0 ? -0.0f : static_cast<float>(n.i); break;
    case JsonNumber::F64: out = f32_from_f64(n.f); break;
  }
  return true;
}

// max is the target type's largest value; for a u8 it is 255, so "300" gives "invalid value:
// integer `300`". Any negative integer, "-0" included because it parses as signed, is an invalid
// value. A float is an invalid type.
bool JsonReader::read_unsigned(u64& out, u64 max, std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  JsonNumber n;
  if (!number(n)) return false;
  if (n.kind == JsonNumber::F64) {
    fail_unplaced("invalid type: " + n.describe() + ", expected " + std::string(expected));
    place_error();
    return false;
  }
  if (n.kind == JsonNumber::I64 || n.u > max) return invalid_value(n.describe(), expected);
  out = n.u;
  return true;
}

// Non-negative integers arrive as the U64 kind and are checked against max only. Negative ones are
// checked against min only.
bool JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(expected);
  JsonNumber n;
  if (!number(n)) return false;
  if (n.kind == JsonNumber::F64) {
    fail_unplaced("invalid type: " + n.describe() + ", expected " + std::string(expected));
    place_error();
    return false;
  }
  if (n.kind == JsonNumber::U64) {
    if (n.u > static_cast<u64>(max)) return invalid_value(n.describe(), expected);
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.i < min) return invalid_value(n.describe(), expected);
  out = n.i;
  return true;
}

// Accepts 32 bare hex digits, 36 hyphenated, 38 in braces, or 45 with the "urn:uuid:" prefix.
// Returns nullopt on success. Positions in messages index the body without braces or prefix. out
// may be partly written when parsing fails.
std::optional<std::string> parse_uuid_text(std::string_view t, Uuid& out) {
  std::string_view body = t;
  bool hyphenated = true;
  if (t.size() == 32) {
    hyphenated = false;
  } else if (t.size() == 36) {
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    body = t.substr(1, 36);
  } else if (t.size() == 45 && t.starts_with("urn:uuid:")) {
    body = t.substr(9);
  } else {
    return "invalid length: expected 32 hexadecimal digits, optionally hyphenated as 8-4-4-4-12, found " +
           std::to_string(t.size()) + " characters";
  }
  std::size_t nibble = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    char c = body[k];
    if (hyphenated && (k == 8 || k == 13 || k == 18 || k == 23)) {
      if (c != '-') return "invalid group separator at " + std::to_string(k);
      continue;
    }
    int h = hex_value(c);
    if (h < 0) return "invalid character at " + std::to_string(k);
    // An even nibble sets the high half and clears any old low bits. An odd nibble ORs in the low
    // half.
    if (nibble % 2 == 0)
      out.bytes[nibble / 2] = static_cast<u8>(h << 4);
    else
      out.bytes[nibble / 2] |= static_cast<u8>(h);
    ++nibble;
  }
  return std::nullopt;
}

bool JsonReader::read_uuid(Uuid& out) {
  std::string text;
  if (!read_string(text, "a UUID string")) return false;
  // The UUID text is read whole first, so the error is placed after the closing quote.
  if (auto why = parse_uuid_text(text, out)) {
    fail_unplaced("UUID parsing failed: " + *why);
    place_error();
    return false;
  }
  return true;
}

}  // namespace wire
