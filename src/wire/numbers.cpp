/*
 * Formats floats as text in several styles for JSON, debug and schema output. Most styles use
 * shortest_digits, which splits std::to_chars's shortest scientific text into a bare digit string
 * and the decimal exponent of its first digit. positional or exponential then lays those digits
 * out. special handles NaN and infinities first, and signed_digits writes the sign and handles
 * zero, so the layout helpers only see non-zero finite digits. f32_from_f64 narrows a double with
 * a defined result on overflow.
 */
#include "wire/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace wire {
namespace {

// Shortest round-trip digits of v (v finite, non-zero) and the decimal
// exponent of the first digit.
template <class F>
void shortest_digits(F v, std::string& digits, int& exp10) {
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits; for example, 0.0125
  // gives "1.25e-02".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.front() == '-') s.remove_prefix(1);
  auto e = s.find('e');
  digits.clear();
  // The point is removed and trailing zeros are dropped. For example, "1.25e-02" gives digits
  // "125" and exp10 -2, and "1.500e+03" gives "15" and 3.
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// Writes the digits positionally; an integral value gets ".0" unless `bare_integral`.
void positional(std::string& out, const std::string& digits, int exp10, bool bare_integral = false) {
  const int n = static_cast<int>(digits.size());
  // For a value below one, "0." is followed by -exp10-1 zeros. For example, "125" with exp10 -2
  // gives "0.0125".
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (n <= exp10 + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
    if (!bare_integral) out += ".0";
  } else {
    // The point falls inside the digits. For example, "125" with exp10 0 gives "1.25".
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  }
}

void exponential(std::string& out, const std::string& digits, int exp10, bool plus_sign) {
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  if (exp10 < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  // The exponent has no leading zeros. For example, "15" with exp10 -7 gives "1.5e-7".
  out += std::to_string(std::abs(exp10));
}

template <class F>
bool special(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Writes the sign of v (finite), then for zero `zero_text` and false; else
// true with the shortest digits of |v| and their exponent.
template <class F>
bool signed_digits(std::string& out, F v, const char* zero_text, std::string& digits, int& exp10) {
  // signbit is used so that -0.0 also writes "-", giving "-0" or "-0.0" before zero_text.
  if (std::signbit(v)) out += '-';
  const F a = std::fabs(v);
  if (a == 0) {
    out += zero_text;
    return false;
  }
  shortest_digits(a, digits, exp10);
  return true;
}

}  // namespace

float f32_from_f64(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // This is the midpoint between the largest float (0x1.fffffep127) and 2^128. A value above the
  // largest float but below it rounds down to the largest float; a value at it or beyond becomes
  // infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  const float sign = d < 0 ? -1.0f : 1.0f;
  if (std::fabs(d) < kOverflow) return sign * std::numeric_limits<float>::max();
  return sign * std::numeric_limits<float>::infinity();
}

void append_f32_shortest(std::string& out, float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  out += s;
  // The text has no point, exponent or 'n' (as in "inf" or "nan") only when it is a plain integer.
  // For example, 3.0f gives "3", which becomes "3.0".
  if (s.find_first_of(".en") == std::string_view::npos) out += ".0";
}

void append_f32_plain(std::string& out, float v) {
  if (special(out, v)) return;
  std::string digits;
  int e;
  // bare_integral drops the ".0", so 2.0f gives "2" here.
  if (signed_digits(out, v, "0", digits, e)) positional(out, digits, e, true);
}

void append_float_debug(std::string& out, float v) {
  if (special(out, v)) return;
  std::string digits;
  int e;
  if (!signed_digits(out, v, "0.0", digits, e)) return;
  const float a = std::fabs(v);
  // The range runs from 1e-4 inclusive up to but not including 1e16. For example, 1e-5f gives
  // "1e-5".
  if (a >= 1e-4f && a < 1e16f)
    positional(out, digits, e);
  else
    exponential(out, digits, e, false);
}

void append_f64_schema(std::string& out, double v) {
  std::string digits;
  int e;
  if (!signed_digits(out, v, "0.0", digits, e)) return;
  // Decimal exponents -5 through 15 are positional. Beyond them a plus sign is written on positive
  // exponents, so 1e16 gives "1e+16".
  if (e >= -5 && e <= 15)
    positional(out, digits, e);
  else
    exponential(out, digits, e, true);
}

void append_f32_fixed3(std::string& out, float v) {
  if (special(out, v)) return;
  char buf[64];
  // The float is widened to double, which is exact, and then rounded to three decimals, so 0.5f
  // gives "0.500".
  auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 3);
  out.append(buf, res.ptr);
}

}  // namespace wire
