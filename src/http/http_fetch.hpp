// Plain HTTP(S) requests through libcurl, with one shared set of connection
// settings for every part of the client that speaks HTTP.
//
// The calls block the calling thread until the transfer ends; callers that run
// on an event loop hand them to a worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;

namespace http {

// The rule for a reply body read into memory, whoever reads it: at most
// `max` bytes. A body the caller needs whole fails the transfer when longer:
// `apply` has libcurl refuse a reply that announces a longer body before any
// of it comes (whatever its status), `admit` stops one that does not announce
// it at the first chunk past the limit. A caller content with the first `max`
// bytes (an error status's text) keeps what `room` allows and stops there.
class BodyLimit {
 public:
  explicit BodyLimit(std::size_t max) : max_(max) {}

  void apply(CURL* curl) const;
  // Whether `more` bytes may join the `held` ones. A refusal is remembered.
  bool admit(std::size_t held, std::size_t more);
  // How many bytes may still join the `held` ones; asking refuses nothing.
  std::size_t room(std::size_t held) const { return held < max_ ? max_ - held : 0; }
  // Whether a transfer that ended with `curl_code` ended over the limit.
  bool exceeded(int curl_code) const;
  // "the response body is longer than N bytes"
  std::string text() const;

 private:
  std::size_t max_;
  bool refused_ = false;
};

// "out of memory: the response body did not fit (N bytes of it read)": how a
// transfer ends whose body could not grow any more.
std::string body_out_of_memory_text(std::size_t read);

struct FetchOptions {
  // A longer body fails the request instead of growing without bound.
  std::size_t max_body_bytes = 512u << 20;
  // Time allowed to establish the connection, TLS included.
  long connect_timeout_ms = 30'000;
  // The transfer fails when it moves less than one byte a second for this long.
  long stall_timeout_ms = 60'000;
  // No limit on the whole transfer when 0.
  long total_timeout_ms = 0;
  long max_redirects = 10;
  // Sent only when not empty.
  std::string user_agent;
  // Asked about once a second while the transfer runs (also while it waits
  // for a connection or for data); the transfer fails as soon as it says
  // true. For callers whose interest can end before the transfer does.
  std::function<bool()> should_abort;
};

struct Response {
  long status = 0;
  std::vector<std::uint8_t> body;
  // The address that answered, after redirects.
  std::string url;
};

// libcurl's process-wide set-up; once per process, before the first handle.
void global_init();

// Settings every handle gets:
// - TLS peer and host-name verification on, against the roots of
//   trust_roots_from_environment();
// - redirects followed (up to max_redirects) by apply_redirect_rule;
// - proxies from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (each with a
//   lower-case fallback), all ignored when REQUEST_METHOD is set (a CGI
//   environment, where HTTP_PROXY comes from a request header);
// - the time limits of the options.
// The proxy depends on the scheme of url.
void apply_common_options(CURL* curl, std::string_view url, const FetchOptions& opts);

// Only the proxy rule of apply_common_options, for clients that set their own
// trust roots and time limits.
void apply_proxy(CURL* curl, std::string_view url);

// Which redirects may be followed, by the scheme of url: from https only to
// https (a request that began encrypted never goes on in clear, body and all),
// from http to either. A redirect elsewhere fails the transfer with
// CURLE_UNSUPPORTED_PROTOCOL. Part of apply_common_options.
void apply_redirect_rule(CURL* curl, std::string_view url);

// GET url and read the whole body, whatever the status. Fails with libcurl's
// description of what went wrong (name resolution, connection, TLS, a broken
// or oversized transfer); the caller names the address, which may carry
// credentials that no message shows.
std::expected<Response, std::string> get(std::string_view url, const FetchOptions& opts = {});

}  // namespace http
