// QuenlithClient: the control plane's API client. It holds the HTTP client
// (shared by every copy), the GraphQL endpoint, the API base URL and the
// bearer token. Copies are cheap and may go to tasks on other threads.
//
// The token goes only to the API base's origin (scheme, host and port in
// their normal form): a download URL on another host, such as a pre-signed
// storage link, may refuse a second credential, and must not see ours.
// libcurl also drops the header when a redirect leaves the origin.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/os_error.hpp"
#include "http/trust_roots.hpp"
#include "quenlith_client/error.hpp"
#include "quenlith_client/http_client.hpp"
#include "quenlith_client/operations.hpp"
#include "url/url.hpp"

namespace quenlith_client {

inline constexpr std::string_view kLogTarget = "quenlith_client";
inline constexpr std::string_view kUserAgent = "quenlith_client/0.13.3";

class QuenlithClient {
 public:
  // `base_url` must take relative references (a hierarchical http or https
  // URL). Reads the trust roots once (SSL_CERT_FILE among them) and logs what
  // came of the bundle; one that cannot be read or parsed, or that holds no
  // certificate, leaves the default roots in force. The transfers run on a
  // strand of `executor`, whose owner `keep_alive` the HTTP client keeps.
  static std::expected<QuenlithClient, std::string> create(url::Url base_url, std::string api_key,
                                                           boost::asio::any_io_executor executor,
                                                           std::shared_ptr<void> keep_alive);

  const url::Url& base_url() const { return base_url_; }
  const url::Url& graphql_url() const { return graphql_url_; }

  // One GraphQL operation: its "data" record, or why there is none. The body
  // is written before the call returns, so `variables` need not outlive it.
  template <class Op>
  boost::asio::awaitable<std::expected<typename Op::ResponseData, QuenlithError>> execute_query(
      const typename Op::Variables& variables) const {
    return read_query_reply<Op>(post_graphql(request_body<Op>(variables)));
  }

  // The custom recipe, or nothing when the control plane knows none.
  boost::asio::awaitable<std::expected<std::optional<get_recipe::CustomRecipe>, QuenlithError>> get_recipe(
      std::string project, std::string id_or_key) const;

  // GETs `url` (an http:// or https:// text as it is, anything else resolved
  // against the base URL) into the file at `path`. The status is checked
  // before the file is touched; a later failure leaves what was written.
  boost::asio::awaitable<std::expected<void, QuenlithError>> download_file_to_path(std::string url,
                                                                                   std::string path) const;

  // Sends one job-progress event; the reply record says whether the control
  // plane took it.
  boost::asio::awaitable<std::expected<update_job_progress::Result, QuenlithError>> update_job_progress(
      wire::Uuid job_id, update_job_progress::JobProgressEventInput event) const;

  // The chunked upload's three REST calls. The init call opens a session for
  // `total_parts` parts and returns its id; each part is one POST of raw
  // bytes; the abort call's outcome is left to the caller to ignore.
  boost::asio::awaitable<std::expected<std::string, QuenlithError>> init_chunked_upload_with_content_type(
      std::string content_type, std::uint64_t total_parts) const;
  boost::asio::awaitable<std::expected<void, QuenlithError>> upload_part_simple(std::string session_id,
                                                                                std::uint64_t part_number,
                                                                                std::string bytes) const;
  boost::asio::awaitable<std::expected<void, QuenlithError>> abort_chunked_upload(std::string session_id) const;

  // The headers that carry the token, for a request to `target`.
  std::vector<std::string> auth_headers(const url::Url& target) const;

 private:
  // The status and the body, decoded as UTF-8 with U+FFFD for bad sequences.
  boost::asio::awaitable<std::expected<std::pair<long, std::string>, QuenlithError>> post_graphql(
      std::string body) const;

  // One call of the REST API: `path` resolved against the base URL, with the
  // token, the given headers and body. The outcome names the URL that answered.
  // A success's body is kept only for a caller that `reads_success_body`.
  boost::asio::awaitable<HttpOutcome> rest_call(HttpRequest::Method method, std::string path,
                                                std::optional<std::string> query, std::vector<std::string> headers,
                                                std::string body, bool reads_success_body = true) const;

  template <class Op>
  static boost::asio::awaitable<std::expected<typename Op::ResponseData, QuenlithError>> read_query_reply(
      boost::asio::awaitable<std::expected<std::pair<long, std::string>, QuenlithError>> posted) {
    auto reply = co_await std::move(posted);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_reply<Op>(reply->first, reply->second);
  }

  std::shared_ptr<HttpClient> http_;
  url::Url graphql_url_;
  url::Url base_url_;
  std::string api_key_;
};

// "No such file or directory (os error 2)", as every text of the client says it.
using http::os_error_text;

// The HTTP layer's description of a failed transfer or a refused status, as
// the Http variant shows it: "error sending request for url (...)",
// "HTTP status client error (403 Forbidden) for url (...)", ...
std::string transfer_error_text(const HttpOutcome& outcome, std::string_view request_url);
std::string status_error_text(long status, std::string_view url);

}  // namespace quenlith_client
