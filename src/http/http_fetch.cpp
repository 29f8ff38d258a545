/*
 * get builds one libcurl handle, gives it the shared options, and sends each arriving chunk
 * through on_data into a Sink. The Sink's BodyLimit keeps a refusal once made. It can also take a
 * should_abort callback through on_progress. After the transfer it sorts the outcome in a fixed
 * order (out of memory, over the limit, abandoned, other error) and only then reads the status and
 * final address.
 */
#include "http/http_fetch.hpp"
#include "http/trust_roots.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

namespace http {

namespace {

// An empty variable counts as unset, so "HTTPS_PROXY=" falls through to https_proxy and then to
// ALL_PROXY.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

const char* env_either(const char* upper, const char* lower) {
  const char* v = env(upper);
  return v != nullptr ? v : env(lower);
}

// Reached by on_data through CURLOPT_WRITEDATA; body points at the Response that get returns.
struct Sink {
  std::vector<std::uint8_t>* body;
  BodyLimit limit;
  bool out_of_memory = false;  // the body did not fit in memory: the transfer ends on it
};

// Called from C: nothing may unwind out of it. Returning less than it was
// given makes libcurl stop with a write error.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // The refusal stays recorded in the limit, so exceeded() still reports it after libcurl turns
  // the 0 into a write error.
  if (!sink->limit.admit(sink->body->size(), len)) return 0;
  try {
    sink->body->insert(sink->body->end(), data, data + len);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return len;
}

// Any non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK; user points at
// opts.should_abort, which outlives curl_easy_perform.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// Schemes compare without case.
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void BodyLimit::apply(CURL* curl) const {
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_));
}

bool BodyLimit::admit(std::size_t held, std::size_t more) {
  // held is tested first so that max_ - held cannot wrap. With max 10 and held 8, more 3 is
  // refused (3 > 2) and more 2 is admitted.
  if (held > max_ || more > max_ - held) refused_ = true;
  return !refused_;
}

// CURLE_FILESIZE_EXCEEDED comes from the CURLOPT_MAXFILESIZE_LARGE set by apply, when the
// announced length is too long.
bool BodyLimit::exceeded(int curl_code) const { return refused_ || curl_code == CURLE_FILESIZE_EXCEEDED; }

std::string BodyLimit::text() const { return "the response body is longer than " + std::to_string(max_) + " bytes"; }

std::string body_out_of_memory_text(std::size_t read) {
  return "out of memory: the response body did not fit (" + std::to_string(read) + " bytes of it read)";
}

void global_init() {
  static std::once_flag once;
  // call_once keeps concurrent first callers from running the process-wide set-up twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_proxy(CURL* curl, std::string_view url) {
  // libcurl would read some of these variables itself, but not all of them
  // (it never reads HTTP_PROXY in upper case); setting the proxy explicitly,
  // empty when none applies, keeps the rule in one place.
  const char* proxy = nullptr;
  const char* no_proxy = nullptr;
  // When REQUEST_METHOD is set both stay null, so the empty proxy string below turns proxying off
  // altogether.
  if (env("REQUEST_METHOD") == nullptr) {
    const bool https = is_https(url);
    proxy = https ? env_either("HTTPS_PROXY", "https_proxy") : env_either("HTTP_PROXY", "http_proxy");
    if (proxy == nullptr) proxy = env_either("ALL_PROXY", "all_proxy");
    no_proxy = env_either("NO_PROXY", "no_proxy");
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy);
}

void apply_redirect_rule(CURL* curl, std::string_view url) {
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
}

void apply_common_options(CURL* curl, std::string_view url, const FetchOptions& opts) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_roots(curl, trust_roots_from_environment());

  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  apply_redirect_rule(curl, url);
  // max_redirects 0 turns following off, so a redirect reply is returned as the response itself.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, opts.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, opts.max_redirects);

  apply_proxy(curl, url);

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, opts.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, opts.total_timeout_ms);
  if (opts.stall_timeout_ms > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounds up to whole seconds: 1500 ms gives 2 s, and 1 ms gives 1 s, never 0.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (opts.stall_timeout_ms + 999) / 1000);
  }
  if (!opts.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, opts.user_agent.c_str());
}

std::expected<Response, std::string> get(std::string_view url, const FetchOptions& opts) {
  global_init();
  const std::string address(url);
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  // The unique_ptr cleans the handle up on every return below.
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return fail("cannot create a transfer");

  Response resp;
  Sink sink{&resp.body, BodyLimit(opts.max_body_bytes)};
  char error[CURL_ERROR_SIZE] = {};
  apply_common_options(curl.get(), url, opts);
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  sink.limit.apply(curl.get());
  if (opts.should_abort) {
    // libcurl calls the transfer-info callback only with progress switched on.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &opts.should_abort);
  }

  const CURLcode rc = curl_easy_perform(curl.get());
  // Tested first because a failed append also returns 0 from on_data, which would otherwise read
  // as a plain write error; the partial body is dropped.
  if (sink.out_of_memory) {
    const std::size_t read = resp.body.size();
    resp.body = {};
    return fail(body_out_of_memory_text(read));
  }
  if (sink.limit.exceeded(rc)) return fail(sink.limit.text());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the transfer was abandoned");
  // Prefers the buffer's detailed message and falls back to the generic text for the code.
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? error : curl_easy_strerror(rc));

  // Status and final address are read only after a successful transfer.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &resp.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    resp.url = effective;
  return resp;
}

}  // namespace http
