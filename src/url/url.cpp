// The standard's basic URL parser, as its state machine, without the state
// override that only its setters use. Work is byte-wise on UTF-8: every code point
// that steers the machine is ASCII, and every non-ASCII one is percent-encoded
// whole, which percent-encoding its bytes one by one gives too.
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

constexpr int kEof = -1;

// The special schemes and their default ports (file has none).
struct Special {
  std::string_view scheme;
  int port;
};
constexpr Special kSpecial[] = {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

const Special* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Strips leading and trailing C0 controls and spaces, and drops every tab and
// newline, as the parser does before it starts.
std::string preprocess(std::string_view input) {
  const std::string text = detail::utf8_lossy(input);
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, ParseError> run() {
    for (;;) {
      const int c = p_ < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[p_]) : kEof;
      if (auto error = step(c)) return std::unexpected(*error);
      // A state may have moved the pointer back from the end to read on.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  bool special() const { return special_scheme(url_.scheme_) != nullptr; }
  // The input after the current code point.
  std::string_view remaining() const { return std::string_view(in_).substr(std::min<std::size_t>(p_ + 1, in_.size())); }
  // The input from the current code point on.
  std::string_view rest() const { return std::string_view(in_).substr(std::min<std::size_t>(p_, in_.size())); }
  bool ends_component(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); }
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // "?" starts the query and "#" the fragment; true when c was one of them.
  bool begin_query_or_fragment(int c) {
    if (c == '?') {
      url_.query_.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_.emplace();
      state_ = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  void copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    url_.host_ = from.host_;
    url_.port_ = from.port_;
  }

  std::optional<ParseError> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_ += lower(c);
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return {};

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += lower(c);
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path_.emplace();
            state_ = State::OpaquePath;
          }
        } else {
          // No scheme after all: read the input again as a relative reference.
          buffer_.clear();
          state_ = State::NoScheme;
          p_ = -1;
        }
        return {};

      case State::NoScheme:
        if (!base_) return ParseError::RelativeUrlWithoutBase;
        if (base_->opaque_path_ && c != '#') return ParseError::RelativeUrlWithCannotBeABaseBase;
        if (base_->opaque_path_) {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_.emplace();
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme_ == "file" ? State::File : State::Relative;
          --p_;
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return {};

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (is_slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority(*base_);
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (!begin_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        return {};

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority(*base_);
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/'))
          ++p_;
        else
          --p_;
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};

      case State::Authority:
        if (c == '@') {
          // Every "@" but the last belongs to the credentials.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&b, 1),
                           EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_component(c)) {
          if (at_sign_seen_ && buffer_.empty()) return ParseError::EmptyHost;
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return ParseError::EmptyHost;
          if (auto error = take_host()) return error;
          state_ = State::Port;
        } else if (ends_component(c)) {
          --p_;
          if (special() && buffer_.empty()) return ParseError::EmptyHost;
          if (auto error = take_host()) return error;
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Port:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_component(c)) {
          if (!buffer_.empty()) {
            unsigned long port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<unsigned long>(d - '0');
              if (port > 65535) return ParseError::InvalidPort;
            }
            const Special* scheme = special_scheme(url_.scheme_);
            if (scheme && static_cast<int>(port) == scheme->port)
              url_.port_.reset();
            else
              url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return ParseError::InvalidPort;
        }
        return {};

      case State::File:
        url_.scheme_ = "file";
        url_.host_.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (!begin_query_or_fragment(c) && c != kEof) {
            url_.query_.reset();
            // A drive letter starts a path of its own instead of resolving against the base.
            if (!starts_with_windows_drive_letter(rest()))
              shorten_path();
            else
              url_.segments_.clear();
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest()) && !base_->segments_.empty() &&
                normalized_windows_drive_letter(base_->segments_[0]))
              url_.segments_.push_back(base_->segments_[0]);
          }
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (windows_drive_letter(buffer_)) {
            // file://C:/ names a drive, not a host: the buffer goes on into the path.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_.emplace();
            state_ = State::PathStart;
          } else {
            if (auto error = take_host()) return error;
            if (url_.host_ == "localhost") url_.host_.emplace();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return {};

      case State::Path:
        if (is_slash(c) || c == kEof || c == '?' || c == '#') {
          if (double_dot(buffer_)) {
            shorten_path();
            if (!is_slash(c)) url_.segments_.emplace_back();
          } else if (single_dot(buffer_)) {
            if (!is_slash(c)) url_.segments_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && url_.segments_.empty() && windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.segments_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          begin_query_or_fragment(c);
        } else {
          const char b = static_cast<char>(c);
          percent_encode(buffer_, std::string_view(&b, 1), EncodeSet::Path);
        }
        return {};

      case State::OpaquePath:
        if (begin_query_or_fragment(c) || c == kEof) return {};
        if (c == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
          // Escaped so that the path keeps its space when the query or fragment is dropped.
          *url_.opaque_path_ += "%20";
        } else {
          const char b = static_cast<char>(c);
          percent_encode(*url_.opaque_path_, std::string_view(&b, 1), EncodeSet::C0Control);
        }
        return {};

      case State::Query:
        if (c == '#' || c == kEof) {
          percent_encode(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_.emplace();
            state_ = State::Fragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::Fragment:
        if (c != kEof) {
          const char b = static_cast<char>(c);
          percent_encode(*url_.fragment_, std::string_view(&b, 1), EncodeSet::Fragment);
        }
        return {};
    }
    return {};
  }

  std::optional<ParseError> take_host() {
    auto host = detail::parse_host(buffer_, special());
    if (!host) return host.error();
    url_.host_ = std::move(*host);
    buffer_.clear();
    return {};
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (input.size() > kMax) return std::unexpected(ParseError::Overflow);
  auto url = Parser(preprocess(input), base).run();
  // Escaping can make the URL three times its input.
  if (url && url->href().size() > kMax) return std::unexpected(ParseError::Overflow);
  return url;
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) out += '/' + segment;
  return out;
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
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without it, a path starting with "//" would read back as a host.
    out += "/.";
  }
  out += path();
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
  percent_encode(*query_, *query, special_scheme(scheme_) ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

QueryPairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : QueryPairs{}; }

}  // namespace url
