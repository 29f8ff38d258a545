// HTTP/1.1 transfers for the control-plane client: one libcurl multi handle
// per client, driven from a strand of the client's runtime, so that every
// copy of the client shares one connection pool and no runtime thread ever
// blocks on the network.
//
// Every transfer verifies TLS peers against the trust roots the client was
// made with (http::trust_roots_from_environment, read once for the client),
// follows redirects over http and https, sends an empty "Expect:", takes its
// proxy by the rule of http::apply_proxy and has no time limit: a peer that
// never answers keeps the caller waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/trust_roots.hpp"

namespace quenlith_client {

// The most a reply read into memory may hold: a GraphQL reply, a REST reply,
// an error status's body. Every reply the control plane sends is one record:
// a model's or a dataset's configuration, a grader with its few-shot examples,
// a recipe with its JSON schema, an upload session's id. Those take kilobytes;
// a grader with long examples a few megabytes. 64 MiB leaves room many times
// over and keeps a reply, its decoded text and its records within a few
// hundred megabytes.
// - A success whose body the caller reads: a longer body fails the transfer.
// - An error status: the body is kept up to the limit and the rest left
//   unread; the transfer ends there with its status, the body cut.
// - A success whose body the caller does not read: as kDroppedBodyBytes says.
// A body that goes to a sink (a download) streams through and has no limit.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;

// A success whose body the caller does not read (an upload part's) ends well
// at its head, whatever follows. The body is still read and dropped when it
// is at most this long and ends within kDroppedBodyWait of the head: then
// the connection goes back to the pool for the next request, where leaving
// the body unread would close it, and a new one costs a TCP and a TLS
// handshake. A short reply body comes with its head or right behind it. A
// body announced longer is not read at all; one that turns out longer, or
// has not ended in time, is left where it is and its connection closed.
inline constexpr std::size_t kDroppedBodyBytes = 16u << 10;
inline constexpr std::chrono::milliseconds kDroppedBodyWait{200};

struct HttpRequest {
  enum class Method { Get, Post, Delete };
  Method method = Method::Get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Whether the caller reads a success's body. When not, the transfer ends
  // well at a success's head, its body dropped (or left unread, as
  // kDroppedBodyBytes says); an error's body is kept all the same.
  bool reads_success_body = true;
  // When set, the reply body goes here chunk by chunk (with the reply's
  // status) instead of into HttpOutcome::body. It runs on the client's strand
  // and must not block: it takes the chunk and returns, and calls `taken`
  // (from any thread) once it is done with it; the transfer waits for that
  // before it reads on. Returning false, or `taken(false)`, stops the transfer
  // with a write error.
  using Taken = std::move_only_function<void(bool ok)>;
  std::function<bool(std::string chunk, long status, Taken taken)> sink;
};

// How a transfer ended.
struct HttpOutcome {
  // CURLE_OK when the whole reply arrived, or, for a caller that does not read
  // a success's body, a success's head did (whatever followed it).
  int curl_code = 0;
  std::string curl_detail;     // libcurl's own description of a failure
  bool head_received = false;  // the final reply's head was complete
  bool body_too_long = false;  // over kMaxReplyBytes; curl_detail says so
  bool unwatched = false;      // its connection could not be watched; curl_detail says why
  long status = 0;
  // As kMaxReplyBytes says: a success's whole body (or nothing, for a caller
  // that does not read it), at most the first kMaxReplyBytes of an error's.
  std::string body;
  std::string url;  // the address that answered, after redirects
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `keep_alive` owns what runs `executor` (the runtime); the client keeps it
  // until the client itself goes.
  static std::shared_ptr<HttpClient> create(boost::asio::any_io_executor executor, std::shared_ptr<void> keep_alive,
                                            std::string user_agent, http::TrustRoots roots);
  ~HttpClient();

  // Runs one transfer to its end; completes on the awaiting coroutine's
  // executor. A terminal cancellation of the awaiting coroutine stops the
  // transfer where it is (its connection closes) and completes it with
  // CURLE_ABORTED_BY_CALLBACK; no other cancellation stops it.
  boost::asio::awaitable<HttpOutcome> perform(HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlith_client
