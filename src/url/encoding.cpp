/*
 * Implements the percent-encode sets, percent-decoding, UTF-8 repair, form-urlencoded decoding and
 * encoding, and credential redaction. The sets nest: Userinfo adds to Path, and FormUrlencoded
 * adds to Userinfo. form_urldecode runs each name and value through "+" replacement, then
 * percent_decode, then utf8_lossy, in that order.
 */
#include <algorithm>
#include <cstdint>

#include "url/detail.hpp"
#include "wire/numbers.hpp"
#include "wire/utf8.hpp"

namespace url {
namespace detail {

namespace {

bool any_of(unsigned char c, std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; }

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and every non-ASCII byte are in all sets, so each byte of a UTF-8 sequence is
  // always escaped.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any_of(c, " \"<>`");
    case EncodeSet::Query:
      return any_of(c, " \"#<>");
    case EncodeSet::SpecialQuery:
      return any_of(c, " \"#<>'");
    case EncodeSet::Path:
      return any_of(c, " \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || any_of(c, "/:;=@[\\]|");
    case EncodeSet::FormUrlencoded:
      // The userinfo set plus the component set's "$%&+," plus "!'()~".
      return in_encode_set(c, EncodeSet::Userinfo) || any_of(c, "$%&+,!'()~");
  }
  // Reached only for a value outside the enumerators; such a byte is escaped.
  return true;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (space_as_plus && c == ' ') {
      out += '+';
    } else if (in_encode_set(c, set)) {
      out += '%';
      // Example: c = 0xE9 gives c >> 4 = 14 ('E') and c & 15 = 9, so "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    // Short-circuiting reads the two digits only when both lie inside the text, so a trailing "%4"
    // is kept as it is.
    if (text[i] == '%' && i + 2 < text.size() && (hi = wire::hex_value(text[i + 1])) >= 0 &&
        (lo = wire::hex_value(text[i + 2])) >= 0) {
      // The byte may be anything, including invalid UTF-8, so callers that need text run
      // utf8_lossy afterwards.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto check = wire::utf8_check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // Keeps the valid prefix; each ill-formed sequence then becomes one U+FFFD.
    out.append(text.substr(0, check.valid_up_to));
    if (check.ok) break;
    out += kReplacement;
    // A sequence cut off by the end of the text is one error.
    text.remove_prefix(check.error_len ? check.valid_up_to + *check.error_len : text.size());
  }
  return out;
}

}  // namespace detail

QueryPairs form_urldecode(std::string_view text) {
  QueryPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    // Consumes the item and its "&"; empty items such as the middle of "a&&b" are skipped next.
    text.remove_prefix(amp == text.npos ? text.size() : amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    std::string name(item.substr(0, eq));
    // A name without "=" gets an empty value.
    std::string value(eq == item.npos ? std::string_view() : item.substr(eq + 1));
    for (auto* s : {&name, &value}) {
      // "+" is replaced before decoding, so "a+b%2B" becomes "a b+".
      for (char& c : *s)
        if (c == '+') c = ' ';
      *s = detail::utf8_lossy(detail::percent_decode(*s));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  detail::percent_encode(out, text, detail::EncodeSet::FormUrlencoded, true);
  return out;
}

std::string redacted_uri(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const auto authority = scheme_end + 3;
  // min turns npos into the end of the text.
  const auto authority_end = std::min(uri.find_first_of("/?#", authority), uri.size());
  const auto at = uri.substr(0, authority_end).rfind('@');
  // An "@" before the authority, or none at all, leaves the text unchanged.
  if (at == std::string_view::npos || at < authority) return std::string(uri);
  return std::string(uri.substr(0, authority)) + "***" + std::string(uri.substr(at));
}

}  // namespace url
