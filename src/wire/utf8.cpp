/*
 * Validates UTF-8 and reports how many bytes come before the first bad sequence and how long that
 * sequence is. ASCII is skipped eight bytes at a time. Each multi-byte sequence is then checked by
 * its lead byte, which fixes how many continuation bytes follow and the allowed range of the first
 * one.
 */
#include "wire/utf8.hpp"

#include <cstring>

namespace wire {

Utf8Check utf8_check(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      // Any byte with its high bit set ends the fast path. memcpy reads the eight bytes without an
      // alignment requirement.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed ranges for the second byte reject overlong forms (after E0 and F0),
      // surrogates (after ED) and code points above U+10FFFF (after F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 and above, and a stray continuation byte are each invalid on their own, with an
      // error length of 1.
      return {false, i, 1};
    }
    // Count how many bytes form a valid prefix of the sequence.
    for (std::size_t k = 1; k <= need; ++k) {
      // Input that ends inside a sequence gives no error length. Otherwise k counts the bytes
      // before the bad one, so E2 28 gives an error length of 1.
      if (i + k >= n) return {false, i, std::nullopt};
      std::uint8_t c = s[i + k];
      std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return {false, i, k};
    }
    i += need + 1;
  }
  return {true, n, std::nullopt};
}

}  // namespace wire
