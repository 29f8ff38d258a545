// Parsing is ada's, which follows the URL Standard; what the standard leaves out and
// callers show is ours: which kind of failure a text is (ada only says that it
// failed), and the refusal of "xn--" labels that are no Punycode, which ada lets
// through.
#include <ada.h>

#include <algorithm>
#include <limits>

#include "url/detail.hpp"

namespace url {

using detail::EncodeSet;
using detail::percent_encode;

std::string_view kind_name(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "EmptyHost";
    case ParseError::IdnaError: return "IdnaError";
    case ParseError::InvalidPort: return "InvalidPort";
    case ParseError::InvalidIpv4Address: return "InvalidIpv4Address";
    case ParseError::InvalidIpv6Address: return "InvalidIpv6Address";
    case ParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case ParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
    case ParseError::SetHostOnCannotBeABaseUrl: return "SetHostOnCannotBeABaseUrl";
    case ParseError::Overflow: return "Overflow";
  }
  return "Unknown";
}

std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "unknown URL error";
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
char lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

// Leading and trailing C0 controls and spaces stripped, tabs and newlines dropped,
// as the parser reads its input.
std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool forbidden_host_code_point(char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}

bool forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Why a host text the parser refused fails: the host parser's steps, in its order.
ParseError host_failure(std::string_view host, bool special) {
  if (host.empty()) return ParseError::EmptyHost;
  if (host.front() == '[') return ParseError::InvalidIpv6Address;
  if (!special) return ParseError::InvalidDomainCharacter;
  const std::string domain = detail::utf8_lossy(detail::percent_decode(host));
  // An ASCII character that is forbidden here passes IDNA unchanged, so it is
  // reported as such rather than as whatever IDNA makes of it.
  auto forbidden_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80 && forbidden_domain_code_point(c); };
  if (std::ranges::any_of(domain, forbidden_ascii)) return ParseError::InvalidDomainCharacter;
  const std::string ascii = ada::idna::to_ascii(domain);
  if (ascii.empty()) return ParseError::IdnaError;
  if (std::ranges::any_of(ascii, forbidden_domain_code_point)) return ParseError::InvalidDomainCharacter;
  // A valid ASCII domain fails only as an IPv4 address (its last label a number).
  return ParseError::InvalidIpv4Address;
}

// Why `input` is no URL, given that the parser refused it. Only the scheme, the
// base and the authority can fail; the authority is found as the parser finds it.
ParseError failure(std::string_view input, const Url* base) {
  std::string_view rest = input;
  std::string scheme;
  if (!rest.empty() && is_alpha(rest.front())) {
    const auto end = std::ranges::find_if_not(rest, is_scheme_char) - rest.begin();
    if (static_cast<std::size_t>(end) < rest.size() && rest[end] == ':') {
      std::ranges::transform(rest.substr(0, end), std::back_inserter(scheme), lower);
      rest.remove_prefix(end + 1);
    }
  }
  if (scheme.empty()) {
    if (!base) return ParseError::RelativeUrlWithoutBase;
    if (base->cannot_be_a_base() && !rest.starts_with('#')) return ParseError::RelativeUrlWithCannotBeABaseBase;
    scheme = base->scheme();
  }
  const bool special = ada::scheme::is_special(scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  std::string_view authority = rest.substr(0, std::ranges::find_if(rest, [&](char c) {
    return slash(c) || c == '?' || c == '#';
  }) - rest.begin());
  if (scheme == "file") return host_failure(authority, true);
  if (const auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  // The port starts at the first ":" outside brackets.
  std::string_view host = authority;
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    if (authority[i] == ']') bracket = false;
    if (authority[i] == ':' && !bracket) {
      host = authority.substr(0, i);
      break;
    }
  }
  // A host that parses alone leaves the port as what failed.
  const std::string probe = (special ? "http://" : "foo://") + std::string(host) + "/";
  if (host.empty() || !ada::parse<ada::url>(probe)) return host_failure(host, special);
  return ParseError::InvalidPort;
}

// The standard refuses a label that starts with "xn--" unless it is Punycode for a
// valid label.
bool valid_punycode_labels(std::string_view host) {
  for (std::size_t start = 0; start <= host.size();) {
    const auto end = std::min(host.find('.', start), host.size());
    const auto label = host.substr(start, end - start);
    if (label.starts_with("xn--")) {
      std::u32string decoded;
      if (!ada::idna::punycode_to_utf32(label.substr(4), decoded) || decoded.empty()) return false;
      // Valid when IDNA takes the decoded label back to this very label.
      std::string unicode(ada::idna::utf8_length_from_utf32(decoded.data(), decoded.size()), '\0');
      ada::idna::utf32_to_utf8(decoded.data(), decoded.size(), unicode.data());
      if (ada::idna::to_ascii(unicode) != label) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (input.size() > kMax) return std::unexpected(ParseError::Overflow);
  // Bytes that are no UTF-8 read as U+FFFD, as the standard's decoder reads them.
  const std::string text = detail::utf8_lossy(input);
  std::optional<ada::url> ada_base;
  if (base) {
    auto parsed = ada::parse<ada::url>(base->href());
    if (!parsed) return std::unexpected(failure(base->href(), nullptr));
    ada_base = std::move(*parsed);
  }
  auto parsed = ada::parse<ada::url>(text, ada_base ? &*ada_base : nullptr);
  if (!parsed) return std::unexpected(failure(trimmed(text), base));
  if (parsed->is_special() && parsed->host && !valid_punycode_labels(*parsed->host))
    return std::unexpected(ParseError::IdnaError);

  Url url;
  url.scheme_ = std::string(parsed->get_protocol());
  url.scheme_.pop_back();  // the ":"
  url.username_ = std::move(parsed->username);
  url.password_ = std::move(parsed->password);
  url.host_ = std::move(parsed->host);
  url.port_ = parsed->port;
  url.path_ = std::move(parsed->path);
  // ada's flag can stay set from a drive letter read as a scheme ("C|/d" against a
  // file base); an opaque path is one that does not start with "/", in a URL without host.
  url.opaque_path_ = parsed->has_opaque_path && !url.host_ && !url.path_.starts_with('/');
  url.query_ = std::move(parsed->query);
  url.fragment_ = std::move(parsed->hash);
  // Escaping can make the URL three times its input.
  if (url.href().size() > kMax) return std::unexpected(ParseError::Overflow);
  return url;
}

std::string Url::href() const {
  std::string out = scheme_ + ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without it, a path starting with "//" would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  query_.emplace();
  percent_encode(*query_, *query, ada::scheme::is_special(scheme_) ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

QueryPairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : QueryPairs{}; }

}  // namespace url
