// Number texts shared by the JSON writer, the debug form and the schema printer.
#pragma once

#include <string>

namespace wire {

// The nearest f32, as a hardware conversion rounds, but defined for every
// double: from the midpoint between the largest f32 and 2^128 on the result
// is infinite, and a NaN stays a NaN.
float f32_from_f64(double d);

// Shortest text that reads back as the same f32; integral values get ".0".
// Non-finite values are the caller's business.
void append_f32_shortest(std::string& out, float v);

// Shortest text that reads back as the same f32, always positional and
// without a fractional part on integral values ("1", "0.75", "0.0000000001");
// "NaN", "inf", "-inf".
void append_f32_plain(std::string& out, float v);

// The debug form of a float: shortest digits, positional from 1e-4 up to
// 1e16 with ".0" on integral values, else exponent form ("1e-5", "1.5e16");
// "NaN", "inf", "-inf".
void append_float_debug(std::string& out, float v);

// The schema printer's form of a 64-bit float: positional for decimal exponents
// -5 to 15, else "1e+16" / "1.5e-7" style.
void append_f64_schema(std::string& out, double v);

// Exactly three digits after the point, rounded half to even from the exact
// binary value; "NaN", "inf", "-inf".
void append_f32_fixed3(std::string& out, float v);

// The value of a hex digit of either case, or -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace wire
