/*
 * Encodes bytes as padded Base64 and decodes it back strictly. Encoding packs each three bytes
 * into a 24-bit value and emits four six-bit symbols. Decoding first checks every character and
 * the shape of the padding, then unpacks whole groups of four, then the short tail, whose spare
 * bits must be zero.
 */
#include "images/base64.hpp"

#include <array>

namespace images::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks table bytes that are outside the alphabet; no symbol's value reaches it, since they stop
// at 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string symbol_error(const char* what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string encode(std::span<const std::uint8_t> in) {
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.resize((in.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==", two leftover bytes give three symbols and "=".
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  const std::size_t n = text.size();
  // Padding: up to two '=' and only at the very end.
  std::size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  const std::size_t data_len = n - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kTable[c] == kInvalid) {
      // An '=' before the trailing padding, as in "a=bc", is reported as bad padding rather than
      // as a symbol.
      if (c == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(symbol_error("Invalid symbol", c, i));
    }
  }
  const std::size_t tail = data_len % 4;
  // A single leftover symbol holds six bits, less than a byte. In the next test "QQ=" fails as
  // three characters, while "QQ==" passes with tail 2 and pad 2.
  if (tail == 1) return std::unexpected(std::string("Invalid input length."));
  // A complete text is a multiple of four characters, the padding included.
  if (n % 4 != 0 || (tail == 0 && pad != 0) || (tail != 0 && tail + pad != 4))
    return std::unexpected(std::string("Invalid padding"));

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t v = std::uint32_t{kTable[static_cast<unsigned char>(text[i])]} << 18 |
                            std::uint32_t{kTable[static_cast<unsigned char>(text[i + 1])]} << 12 |
                            std::uint32_t{kTable[static_cast<unsigned char>(text[i + 2])]} << 6 |
                            kTable[static_cast<unsigned char>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (tail != 0) {
    std::uint32_t v = 0;
    // Tail symbols fill the top bits as in a full group: two symbols give 12 bits, one byte plus 4
    // spare; three give 18 bits, two bytes plus 2 spare.
    for (std::size_t k = 0; k < tail; ++k) v |= std::uint32_t{kTable[static_cast<unsigned char>(text[i + k])]} << (18 - 6 * k);
    // The bits of the last symbol beyond the final byte must be zero, or two
    // different texts would decode to the same bytes.
    const std::uint32_t spare = tail == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (spare != 0) {
      const std::size_t last = i + tail - 1;
      // The offset is that of the last data symbol, the one holding the spare bits: "QR==" fails
      // at offset 1.
      return std::unexpected(symbol_error("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace images::base64
