// Hosts: bracketed IPv6, domains (IDNA, then IPv4 when the last label is a number)
// for special schemes, opaque hosts for the others.
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "url/detail.hpp"
#include "wire/numbers.hpp"

namespace url::detail {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return wire::hex_value(c) >= 0; }

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == s.npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Values past 32 bits
// saturate, since such a part fails the address anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_ascii_hex(c) : is_ascii_digit(c) && c - '0' < radix;
    if (!ok) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + wire::hex_value(c), std::uint64_t{1} << 40);
  }
  return value;
}

// Whether the domain is meant as an IPv4 address (its last label is a number), in
// which case it must parse as one.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(ParseError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  // Every part but the last is one byte; the last fills the remaining bytes.
  std::uint64_t address = numbers.back();
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(ParseError::InvalidIpv4Address);
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError::InvalidIpv4Address);
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + wire::hex_value(s[p]);
      ++p, ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int seen = 0;
      while (p < s.size()) {
        if (seen > 0) {
          if (s[p] != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        std::optional<unsigned> byte;
        while (is_ascii_digit(at(p))) {
          if (byte == 0u) return std::nullopt;  // no leading zeros
          byte = byte.value_or(0) * 10 + (s[p] - '0');
          if (*byte > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *byte);
        if (++seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      if (++p == s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// UTS #46 ToASCII, non-transitional, without the STD3 and DNS length rules. Labels
// in plain ASCII without "xn--" come out merely lower-cased, so they skip libidn2,
// which would add IDNA2008's hyphen and length rules that the standard leaves out.
// The others go to libidn2 one at a time.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  // The ideographic and full-width full stops separate labels as "." does.
  std::string dotted;
  for (std::size_t i = 0; i < domain.size();) {
    const auto rest = domain.substr(i);
    if (rest.starts_with("\u3002") || rest.starts_with("\uFF0E") || rest.starts_with("\uFF61")) {
      dotted += '.';
      i += 3;  // each is three bytes long
    } else {
      dotted += domain[i++];
    }
  }
  std::string out;
  const auto labels = split_dots(dotted);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string_view label = labels[i];
    if (i > 0) out += '.';
    const bool ascii = std::ranges::all_of(label, [](unsigned char c) { return c < 0x80; });
    const bool punycode =
        label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label.substr(2, 2) == "--";
    if (ascii && !punycode) {
      for (char c : label) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
      continue;
    }
    char* ascii_label = nullptr;
    const int rc = idn2_to_ascii_8z(std::string(label).c_str(), &ascii_label, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc == IDN2_OK) out += ascii_label;
    idn2_free(ascii_label);
    if (rc != IDN2_OK) return std::unexpected(ParseError::IdnaError);
  }
  if (out.empty()) return std::unexpected(ParseError::IdnaError);
  return out;
}

}  // namespace

std::expected<std::string, ParseError> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::unexpected(ParseError::InvalidIpv6Address);
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::unexpected(ParseError::InvalidIpv6Address);
    return serialize_ipv6(*pieces);
  }
  if (!special) {
    if (std::ranges::any_of(input, forbidden_host_code_point)) return std::unexpected(ParseError::InvalidDomainCharacter);
    std::string out;
    percent_encode(out, input, EncodeSet::C0Control);
    return out;
  }
  const std::string domain = utf8_lossy(percent_decode(input));
  // An ASCII character that is forbidden here passes IDNA unchanged, so it is
  // reported as such rather than as whatever libidn2 makes of it.
  auto forbidden = [](unsigned char c) { return c < 0x80 && forbidden_domain_code_point(c); };
  if (std::ranges::any_of(domain, forbidden)) return std::unexpected(ParseError::InvalidDomainCharacter);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (std::ranges::any_of(*ascii, forbidden_domain_code_point)) return std::unexpected(ParseError::InvalidDomainCharacter);
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace url::detail
