#include "quenlith_client/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/status.hpp"
#include "http/trust_roots.hpp"
#include "logging/log.hpp"
#include "quenlith_client/blocking_pool.hpp"
#include "url/detail.hpp"
#include "wire/debug.hpp"
#include "wire/utf8.hpp"

// g++ 12 reports Asio's coroutine frames, allocated by the frame's own operator
// new and released by its operator delete, as a mismatched pair (a false positive,
// as in recipes/control_plane_work.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quenlith_client {

namespace {

constexpr std::string_view kJsonContent = "Content-Type: application/json";
// Whatever the file's own media type: that goes only into the init call.
constexpr std::string_view kBytesContent = "Content-Type: application/octet-stream";

std::string debug_quoted(std::string_view s) {
  std::string out;
  wire::debug_append_str(out, s);
  return out;
}

// A URL as the HTTP layer names it in its messages: the normal form when it
// parses, never with its credentials.
std::string shown_url(std::string_view text) {
  auto u = url::Url::parse(text);
  return url::redacted_uri(u ? u->href() : std::string(text));
}

// The event that says what came of SSL_CERT_FILE, when it is set.
void log_trust_file(const http::TrustRoots& roots) {
  if (!roots.file) return;
  const http::TrustFile& file = *roots.file;
  // A name that is not Unicode is the platform loader's alone: no event.
  if (!wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(file.path.data()), file.path.size())) return;
  switch (file.outcome) {
    case http::TrustFile::Outcome::Unreadable:
      logging::warn(kLogTarget, "SSL_CERT_FILE={} could not be read: {}", debug_quoted(file.path), file.reason);
      break;
    case http::TrustFile::Outcome::InvalidPem:
      logging::warn(kLogTarget, "SSL_CERT_FILE={} contains invalid PEM: {}", debug_quoted(file.path), file.reason);
      break;
    case http::TrustFile::Outcome::Loaded:
      logging::info(kLogTarget, "Loading {} certificate(s) from SSL_CERT_FILE={}", file.certificates,
                    debug_quoted(file.path));
      break;
  }
}

}  // namespace

std::string status_error_text(long status, std::string_view url) {
  const char* kind = status >= 400 && status < 500   ? "HTTP status client error"
                     : status >= 500 && status < 600 ? "HTTP status server error"
                                                     : "HTTP status error";
  return std::string(kind) + " (" + status_text(status) + ") for url (" + shown_url(url) + ")";
}

std::string transfer_error_text(const HttpOutcome& o, std::string_view request_url) {
  if (o.body_too_long) return "request or response body error: " + o.curl_detail;
  if (o.unwatched) return o.curl_detail;
  const std::string at = " for url (" + shown_url(o.url.empty() ? request_url : std::string_view(o.url)) + ")";
  switch (o.curl_code) {
    case CURLE_TOO_MANY_REDIRECTS:
    // Only a redirect can lead to a scheme other than http or https: we send no other.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "error following redirect" + at;
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
      return "builder error" + at;
    // A header that cannot be sent: the request was never built.
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return "builder error";
    case CURLE_BAD_CONTENT_ENCODING:
      return "error decoding response body";
    // What ran out, as the transfer says it.
    case CURLE_OUT_OF_MEMORY:
      return o.curl_detail.empty() ? std::string("out of memory") : o.curl_detail;
    default:
      if (o.head_received) return "request or response body error";
      return "error sending request" + at;
  }
}

std::expected<QuenlithClient, std::string> QuenlithClient::create(url::Url base_url, std::string api_key,
                                                                  boost::asio::any_io_executor executor,
                                                                  std::shared_ptr<void> keep_alive) {
  auto graphql = url::Url::parse("graphql", &base_url);
  if (!graphql) return std::unexpected("Failed to build HTTP client: " + std::string(url::message(graphql.error())));
  QuenlithClient c;
  c.graphql_url_ = std::move(*graphql);
  c.base_url_ = std::move(base_url);
  c.api_key_ = std::move(api_key);
  http::TrustRoots roots = http::trust_roots_from_environment();
  log_trust_file(roots);
  c.http_ = HttpClient::create(std::move(executor), std::move(keep_alive), std::string(kUserAgent), std::move(roots));
  return c;
}

std::vector<std::string> QuenlithClient::auth_headers(const url::Url& target) const {
  const bool same_origin = target.scheme() == base_url_.scheme() && target.host() == base_url_.host() &&
                           target.port() == base_url_.port();
  if (!same_origin) return {};
  return {"Authorization: Bearer " + api_key_};
}

boost::asio::awaitable<std::expected<std::pair<long, std::string>, QuenlithError>> QuenlithClient::post_graphql(
    std::string body) const {
  HttpRequest rq;
  rq.method = HttpRequest::Method::Post;
  rq.url = graphql_url_.href();
  rq.headers = auth_headers(graphql_url_);
  rq.headers.emplace_back(kJsonContent);
  rq.body = std::move(body);
  const std::string sent = rq.url;
  HttpOutcome o = co_await http_->perform(std::move(rq));
  if (o.curl_code != CURLE_OK) co_return std::unexpected(error::Http{transfer_error_text(o, sent)});
  // A reply can be tens of megabytes: decoded where it lies when it is UTF-8
  // already, which it nearly always is, rather than copied.
  if (!wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(o.body.data()), o.body.size()))
    o.body = url::detail::utf8_lossy(o.body);
  co_return std::pair{o.status, std::move(o.body)};
}

boost::asio::awaitable<std::expected<std::optional<get_recipe::CustomRecipe>, QuenlithError>> QuenlithClient::get_recipe(
    std::string project, std::string id_or_key) const {
  const get_recipe::Variables variables{std::move(project), std::move(id_or_key)};
  auto data = co_await execute_query<get_recipe::Operation>(variables);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return std::move(data->custom_recipe);
}

boost::asio::awaitable<std::expected<update_job_progress::Result, QuenlithError>> QuenlithClient::update_job_progress(
    wire::Uuid job_id, update_job_progress::JobProgressEventInput event) const {
  const update_job_progress::Variables variables{job_id, std::move(event)};
  auto data = co_await execute_query<update_job_progress::Operation>(variables);
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return std::move(data->update_job_progress);
}

namespace {

template <class T>
std::string json_body(const T& record) {
  std::string out;
  wire::JsonWriter w(out);
  wire::write_json(w, record);
  return out;
}

}  // namespace

boost::asio::awaitable<HttpOutcome> QuenlithClient::rest_call(HttpRequest::Method method, std::string path,
                                                              std::optional<std::string> query,
                                                              std::vector<std::string> headers, std::string body,
                                                              bool reads_success_body) const {
  // The paths are fixed relative references: they always resolve against the base.
  auto target = url::Url::parse(path, &base_url_);
  if (query) target->set_query(*query);
  HttpRequest rq;
  rq.method = method;
  rq.url = target->href();
  rq.headers = auth_headers(*target);
  for (auto& h : headers) rq.headers.push_back(std::move(h));
  rq.body = std::move(body);
  rq.reads_success_body = reads_success_body;
  const std::string sent = rq.url;
  HttpOutcome o = co_await http_->perform(std::move(rq));
  if (o.url.empty()) o.url = sent;  // a transfer that never started names the address it was given
  co_return o;
}

boost::asio::awaitable<std::expected<std::string, QuenlithError>>
QuenlithClient::init_chunked_upload_with_content_type(std::string content_type, std::uint64_t total_parts) const {
  const rest_types::InitChunkedUploadRequest request{std::move(content_type), std::nullopt, total_parts};
  std::vector<std::string> headers{std::string(kJsonContent)};
  HttpOutcome o = co_await rest_call(HttpRequest::Method::Post, "v1/upload/init", std::nullopt, std::move(headers),
                                     json_body(request));
  if (o.curl_code != CURLE_OK) co_return std::unexpected(error::Http{transfer_error_text(o, o.url)});
  if (!http::is_success(o.status))
    co_return std::unexpected(error::ChunkedUploadInit{status_text(o.status), url::detail::utf8_lossy(o.body)});
  rest_types::InitChunkedUploadResponse reply;
  wire::JsonReader r(o.body);
  if (!wire::read_json(r, reply) || !r.finish()) co_return std::unexpected(error::Http{"error decoding response body"});
  co_return std::move(reply.session_id);
}

boost::asio::awaitable<std::expected<void, QuenlithError>> QuenlithClient::upload_part_simple(
    std::string session_id, std::uint64_t part_number, std::string bytes) const {
  std::string query = "session_id=" + url::form_urlencode(session_id) + "&part_number=" + std::to_string(part_number);
  std::vector<std::string> headers{std::string(kBytesContent)};
  // The status is the answer: a success's body is not kept, however long.
  HttpOutcome o = co_await rest_call(HttpRequest::Method::Post, "v1/upload/part", std::move(query),
                                     std::move(headers), std::move(bytes), /*reads_success_body=*/false);
  if (o.curl_code != CURLE_OK) co_return std::unexpected(error::Http{transfer_error_text(o, o.url)});
  if (!http::is_success(o.status))
    co_return std::unexpected(
        error::ChunkedUploadPart{part_number, status_text(o.status), url::detail::utf8_lossy(o.body)});
  co_return std::expected<void, QuenlithError>{};
}

boost::asio::awaitable<std::expected<void, QuenlithError>> QuenlithClient::abort_chunked_upload(
    std::string session_id) const {
  const rest_types::AbortChunkedUploadRequest request{std::move(session_id)};
  std::vector<std::string> headers{std::string(kJsonContent)};
  HttpOutcome o = co_await rest_call(HttpRequest::Method::Delete, "v1/upload/abort", std::nullopt,
                                     std::move(headers), json_body(request));
  if (o.curl_code != CURLE_OK) co_return std::unexpected(error::Http{transfer_error_text(o, o.url)});
  if (!http::is_success(o.status))
    co_return std::unexpected(error::HttpStatus{status_text(o.status), url::detail::utf8_lossy(o.body)});
  co_return std::expected<void, QuenlithError>{};
}

namespace {

// Where a download's body goes. The file is created only once the status is
// known to be a success. Its operations block (a FIFO, a slow disk) and run on
// the blocking pool, one at a time: the sink hands over the next chunk only
// after the last one was written. Unbuffered, so that letting go of it never
// blocks on a flush.
struct Destination {
  std::string path;
  int fd = -1;
  bool refused = false;
  std::optional<std::string> io_error;

  ~Destination() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    // The C library would stop at the NUL and create another file.
    if (path.find('\0') != std::string::npos) {
      io_error = "file name contained an unexpected NUL byte";
      return false;
    }
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) io_error = os_error_text(errno);
    return fd >= 0;
  }
  bool write(std::string_view chunk) {
    if (fd < 0 && !open()) return false;
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        io_error = n < 0 ? os_error_text(errno) : std::string("failed to write whole buffer");
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Creates the file when no chunk did (an empty body), then closes it.
  bool finish() {
    if (fd < 0 && !open()) return false;
    const int closing = std::exchange(fd, -1);
    if (::close(closing) != 0 && errno != EINTR) {
      io_error = os_error_text(errno);
      return false;
    }
    return true;
  }
};

// The end of a download whose transfer has ended. A coroutine of its own:
// with a second suspension in download_file_to_path, g++ 12 warns falsely that
// its frame is freed by a mismatched deallocation function.
boost::asio::awaitable<std::expected<void, QuenlithError>> finish_download(HttpOutcome o, std::string sent,
                                                                           std::shared_ptr<Destination> dest) {
  if (dest->io_error) co_return std::unexpected(error::Io{*dest->io_error});
  if (dest->refused || (o.curl_code == CURLE_OK && !http::is_success(o.status)))
    co_return std::unexpected(error::Http{status_error_text(o.status, o.url.empty() ? sent : o.url)});
  if (o.curl_code != CURLE_OK) co_return std::unexpected(error::Http{transfer_error_text(o, sent)});
  // Named, not a temporary of the co_await expression: g++ 12 releases the
  // captures of such a temporary once too often, and the pool thread, which
  // lets go of its copy last, would touch freed memory.
  auto close_file = [dest] { return dest->finish(); };
  if (!co_await blocking(std::move(close_file))) co_return std::unexpected(error::Io{*dest->io_error});
  co_return std::expected<void, QuenlithError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, QuenlithError>> QuenlithClient::download_file_to_path(std::string text,
                                                                                               std::string path) const {
  const bool absolute = text.starts_with("http://") || text.starts_with("https://");
  auto target = absolute ? url::Url::parse(text) : url::Url::parse(text, &base_url_);
  if (!target) co_return std::unexpected(error::UrlParse{target.error()});

  auto dest = std::make_shared<Destination>();
  dest->path = std::move(path);
  HttpRequest rq;
  rq.url = target->href();
  rq.headers = auth_headers(*target);
  rq.sink = [dest](std::string chunk, long status, HttpRequest::Taken taken) {
    if (!http::is_success(status)) {
      dest->refused = true;
      return false;
    }
    run_blocking([dest, chunk = std::move(chunk), taken = std::move(taken)]() mutable {
      const bool written = dest->write(chunk);
      taken(written);
    });
    return true;
  };
  std::string sent = rq.url;
  co_return co_await finish_download(co_await http_->perform(std::move(rq)), std::move(sent), std::move(dest));
}

}  // namespace quenlith_client
