// The model-server session: opening it (URL, headers, the protocol check, the
// wait for resources), sending requests and reading their typed replies, and
// closing it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/responses.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/manager.hpp"

namespace tolvasen_shared::client {

namespace asio = boost::asio;
using Protocol = tolvasen_protocol::TolvasenProtocol;
using ReplyReceiver = vintu::client::ReplyReceiver<Protocol>;
using Handle = vintu::client::ClientHandle<Protocol>;

inline constexpr std::string_view kTarget = "tolvasen_shared::client";
inline constexpr std::string_view kUserAgent = "velmora-client/0.1.0";

// ---------------------------------------------------------------------------
// Errors

struct WebSocketDisconnectionError {
  requests::Request request;  // handed back by the closed writer queue
};
struct WebSocketReceiveError {};
struct TolvasenError {
  std::string text;
};
struct WorkerError {
  std::vector<std::string> messages;
};
struct ClientError {
  std::string text;
};

// The failure of one request.
struct Error : std::variant<WebSocketDisconnectionError, WebSocketReceiveError, TolvasenError, WorkerError, ClientError> {
  using variant::variant;
};
std::string to_string(const Error& e);
std::string debug_string(const Error& e);

struct WebSocketClientError {
  vintu::client::error::Error error;
};
struct ConnectionClosed {};
struct ProtocolVersionMismatch {
  std::string client;
  std::string server;
};
struct CriticalError {
  std::string text;
};
struct InvalidUri {
  std::string message;
};
struct InvalidUrl {
  std::string message;
};

// The failure to open a session.
struct BuildClientError : std::variant<WebSocketClientError, ConnectionClosed, ProtocolVersionMismatch, CriticalError,
                                       InvalidUri, InvalidUrl> {
  using variant::variant;
};
std::string to_string(const BuildClientError& e);
std::string debug_string(const BuildClientError& e);

inline constexpr std::string_view kFirstMessageNotFingerprint =
    "protocol error: the server should first send its version of the protocol. Something different was received";

// ---------------------------------------------------------------------------
// The session

class Client {
 public:
  Client(wire::Uuid session_id, Handle handle,
         std::chrono::milliseconds close_wait = vintu::client::TimeLimits{}.close_wait)
      : session_id_(session_id), handle_(std::move(handle)), close_wait_(close_wait) {}

  const wire::Uuid& session_id() const { return session_id_; }
  // The session URI as first built.
  const std::string& uri() const { return handle_.uri(); }
  const Handle& handle() const { return handle_; }

  // Queues one request; the receiver carries its reply.
  std::expected<ReplyReceiver, Error> push(requests::Request request) const;

  // Cancels the session (at the call) and waits (at most the close wait) for
  // the channel to end. Once a close has ended, by the channel's end or at the
  // close wait, later closes return at once, and the session is closed for its
  // requests: those awaited end with WebSocketReceiveError, later ones fail
  // with WebSocketDisconnectionError.
  asio::awaitable<void> close() const;

 private:
  asio::awaitable<void> close_now() const;

  wire::Uuid session_id_;
  Handle handle_;
  std::chrono::milliseconds close_wait_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Every field has a default, so that a designated initializer may name only some.
struct SessionOptions {
  std::string addr{};
  wire::usize num_gpus = 0;
  std::optional<std::string> api_key{};
  std::optional<std::string> project{};
  std::optional<std::string> compute_pool{};
  std::optional<std::string> job_id{};
  std::optional<std::map<std::string, std::string>> headers{};
  std::optional<wire::u64> ttl_after_disconnect_s{};
  std::optional<std::string> name{};
  // The channel's time limits (production values unless a test shortens them).
  vintu::client::TimeLimits limits{};
};

// The session URL with its query pairs (before parsing it as a URI).
std::expected<std::string, BuildClientError> session_url(const SessionOptions& o);

// The channel configuration of a session, with its reconnection callbacks.
std::expected<vintu::client::Config, BuildClientError> session_config(const SessionOptions& o,
                                                                      std::shared_ptr<std::mutex> id_lock,
                                                                      std::shared_ptr<std::optional<std::string>> id);

// Opens a session on the runtime behind `ex`.
asio::awaitable<std::expected<Client, BuildClientError>> get_client_with_auth(asio::any_io_executor ex,
                                                                              SessionOptions options);

// ---------------------------------------------------------------------------
// Replies

// What a reply channel delivered (nothing: it closed without a value) as the
// Response, or the server's error, or the closed channel's error.
std::expected<responses::Response, Error> flatten_reply(std::optional<Protocol::AskReply> reply);

// Waits for the reply and flattens it.
asio::awaitable<std::expected<responses::Response, Error>> flatten(ReplyReceiver rx);

// The text of a reply of the wrong kind.
std::string unexpected_reply_text(std::string_view request_debug, const responses::Response& reply);

template <responses::Response::Kind K>
using Payload = std::variant_alternative_t<K, responses::Response::variant>;

// The payload of a delivered reply of variant K; another variant fails with
// the mismatch text naming the request.
template <responses::Response::Kind K>
std::expected<Payload<K>, Error> expect_reply(std::optional<Protocol::AskReply> reply, std::string_view request_debug) {
  auto r = flatten_reply(std::move(reply));
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->kind() != K) return std::unexpected(Error(TolvasenError{unexpected_reply_text(request_debug, *r)}));
  return std::move(std::get<K>(*r));
}

// Waits for a reply of variant K and hands out its payload.
template <responses::Response::Kind K>
asio::awaitable<std::expected<Payload<K>, Error>> expect(ReplyReceiver rx, std::string request_debug) {
  auto reply = co_await rx.receive();
  co_return expect_reply<K>(std::move(reply), request_debug);
}

// Success for Ok; WorkerError with the messages otherwise.
std::expected<void, Error> unit_result_to_result(responses::UnitResult r);

}  // namespace tolvasen_shared::client
