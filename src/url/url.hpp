// URLs as the WHATWG URL Standard parses and serialises them: one parser for model
// paths, provider URIs and the control plane's addresses, so that all of them agree
// on what a URL means (scheme and special hosts lower-cased, international names in
// their IDNA ASCII form, default ports dropped, dot segments resolved).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

// Why a text is no URL. The kinds are coarser than the standard's failures: each
// failure maps to the kind that names its cause best.
enum class ParseError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// The kind's name, e.g. "EmptyHost" (the error's debug form).
std::string_view kind_name(ParseError e);
// The kind's message, e.g. "empty host" (the error's display text).
std::string_view message(ParseError e);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences read as U+FFFD), resolving it against
  // `base` when it is a relative reference.
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: an ASCII domain, dotted IPv4, bracketed IPv6, or the
  // percent-encoded opaque host of a non-special scheme (which may be empty).
  const std::optional<std::string>& host() const { return host_; }
  // Absent when the URL names none or names its scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/"-joined segments, or the opaque path of a URL that
  // cannot be a base (e.g. "tag" of name:tag).
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool cannot_be_a_base() const { return opaque_path_; }
  // The whole URL in its normal form.
  std::string href() const;

  // Replaces the query (nullopt removes it); the text is percent-encoded as the
  // parser encodes a query, so existing escapes stay as they are.
  void set_query(std::optional<std::string_view> query);
  // The query read as application/x-www-form-urlencoded pairs, in order.
  QueryPairs query_pairs() const;

  bool operator==(const Url&) const = default;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes application/x-www-form-urlencoded text: "+" is a space, escapes are
// decoded, and bytes that are no UTF-8 become U+FFFD.
QueryPairs form_urldecode(std::string_view text);
// Encodes one name or value for application/x-www-form-urlencoded text (space as "+").
std::string form_urlencode(std::string_view text);

// The address for logs, errors and display: credentials in its authority (user
// and password) are replaced by "***", as an API key is. Found by hand rather
// than by a parser, so that even a text no parser accepts is shown without them.
std::string redacted_uri(std::string_view uri);

}  // namespace url
