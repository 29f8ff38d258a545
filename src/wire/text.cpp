#include <cstdio>

#include "wire/binary.hpp"
#include "wire/debug.hpp"
#include "wire/json_writer.hpp"

namespace wire {

std::string_view binary_error_text(BinaryError e) {
  switch (e) {
    case BinaryError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case BinaryError::BadVarint: return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case BinaryError::BadBool: return "Found a bool that wasn't 0 or 1";
    case BinaryError::BadUtf8: return "Tried to parse invalid utf-8";
    case BinaryError::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case BinaryError::Rejected: return "Found a value that its type does not accept";
    case BinaryError::WriteFailed: return "A field could not be written";
  }
  // A value outside the listed enumerators gets an empty view.
  return {};
}

std::string_view binary_error_name(BinaryError e) {
  switch (e) {
    case BinaryError::UnexpectedEnd: return "DeserializeUnexpectedEnd";
    case BinaryError::BadVarint: return "DeserializeBadVarint";
    case BinaryError::BadBool: return "DeserializeBadBool";
    case BinaryError::BadUtf8: return "DeserializeBadUtf8";
    case BinaryError::BadOptionTag: return "DeserializeBadOption";
    case BinaryError::Rejected: return "DeserializeRejected";
    case BinaryError::WriteFailed: return "SerializeFailed";
  }
  return {};
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void json_append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that needs no escape only extends the pending run [run, i). Any other byte flushes
    // the run and then writes its escape.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // This flushes the bytes after the last escape. An empty input gives just the two quotes.
  out.append(s.substr(run));
  out += '"';
}

void json_append_uuid(std::string& out, const Uuid& u) {
  out += '"';
  debug_append_uuid(out, u);
  out += '"';
}

void debug_append_uuid(std::string& out, const Uuid& u) {
  for (std::size_t k = 0; k < 16; ++k) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex digit grouping.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHex[u.bytes[k] >> 4];
    out += kHex[u.bytes[k] & 15];
  }
}

namespace {

// Decodes one UTF-8 character starting at s[i] (input is valid UTF-8).
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte fixes the number of continuation bytes, and the mask keeps its payload bits. For
  // example, lead 0xE2 gives extra 2 and mask 0x0F.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  std::uint32_t cp = c & (0x3F >> extra);
  // The loop stops at the end of input, so a truncated sequence yields a partial code point
  // instead of reading past s.
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;  // soft hyphen
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return false;  // zero-width and direction controls
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Masking with 0xFFFE catches U+xxFFFE and U+xxFFFF in every plane.
  if ((cp & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (cp >= 0xF0000) return false;                 // supplementary private use
  return true;
}

}  // namespace

void debug_append_str(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_char(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (printable(cp)) {
      out.append(s.substr(start, i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    }
  }
  out += '"';
}

void debug_append_duration(std::string& out, const Duration& d) {
  // Whole units, then the fraction without trailing zeros.
  auto decimal = [&](u64 whole, u32 frac, u32 frac_digits_divisor, std::string_view unit) {
    out += std::to_string(whole);
    if (frac != 0) {
      std::string digits;
      u32 div = frac_digits_divisor;
      while (div > 0) {
        digits += static_cast<char>('0' + (frac / div) % 10);
        div /= 10;
      }
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += unit;
  };
  // Any whole seconds pick seconds with the nanoseconds as the fraction. Otherwise milliseconds
  // are used from 1,000,000 ns and the next unit from 1,000 ns, so 2500 ns gives whole 2, frac 500
  // and divisor 100, which is "2.5". Below that, plain ns is used.
  if (d.secs > 0) {
    decimal(d.secs, d.nanos, 100'000'000, "s");
  } else if (d.nanos >= 1'000'000) {
    decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 100'000, "ms");
  } else if (d.nanos >= 1'000) {
    decimal(d.nanos / 1'000, d.nanos % 1'000, 100, "\xC2\xB5s");
  } else {
    out += std::to_string(d.nanos);
    out += "ns";
  }
}

}  // namespace wire
