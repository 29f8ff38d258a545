#include "tolvasen_shared/client.hpp"
#include "wire/overload.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "logging/log.hpp"
#include "protocol_schema/fingerprint.hpp"
#include "url/url.hpp"

namespace tolvasen_shared::client {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  wire::debug_append_str(out, s);
  return out;
}

std::string uuid_text(const wire::Uuid& u) {
  std::string out;
  wire::debug_append_uuid(out, u);
  return out;
}

// Appends form-encoded pairs to the URL's query (after the pairs it has).
url::Url with_pairs(url::Url u, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string query = u.query().value_or(std::string());
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += url::form_urlencode(k) + "=" + url::form_urlencode(v);
  }
  u.set_query(query);
  return u;
}

// The URL's text as the RFC 3986 URI the WebSocket client takes.
std::expected<std::string, std::string> session_uri(const url::Url& u) {
  std::string text = u.href();
  auto uri = boost::urls::parse_uri(text);
  if (!uri) return std::unexpected(uri.error().message());
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string to_string(const Error& e) {
  return std::visit(wire::Overload{
                        [](const WebSocketDisconnectionError&) { return std::string("WebSocketDisconnectionError: channel closed"); },
                        [](const WebSocketReceiveError&) { return std::string("WebSocketReceiveError: channel closed"); },
                        [](const TolvasenError& x) { return "TolvasenError: " + x.text; },
                        [](const WorkerError& x) { return "WorkerError: " + wire::debug_pretty(x.messages); },
                        [](const ClientError& x) { return "ClientError: " + quoted(x.text); },
                    },
                    static_cast<const Error::variant&>(e));
}

std::string debug_string(const Error& e) {
  return std::visit(wire::Overload{
                        [](const WebSocketDisconnectionError&) {
                          return std::string("WebSocketDisconnectionError(SendError { .. })");
                        },
                        [](const WebSocketReceiveError&) { return std::string("WebSocketReceiveError(RecvError(()))"); },
                        [](const TolvasenError& x) { return "TolvasenError(" + quoted(x.text) + ")"; },
                        [](const WorkerError& x) { return "WorkerError(" + wire::debug_string(x.messages) + ")"; },
                        [](const ClientError& x) { return "ClientError(" + quoted(x.text) + ")"; },
                    },
                    static_cast<const Error::variant&>(e));
}

std::string to_string(const BuildClientError& e) {
  return std::visit(
      wire::Overload{
          [](const WebSocketClientError& x) { return vintu::client::error::to_string(x.error); },
          [](const ConnectionClosed&) { return std::string("Connection closed while waiting for resources"); },
          [](const ProtocolVersionMismatch& x) {
            return fmt::format(
                "Cannot establish connection: mismatch between the velmora client protocol (hash={}) and the velmra "
                "server (hash={}). The user might want to update its velmora client. ",
                x.client, x.server);
          },
          [](const CriticalError& x) { return x.text; },
          [](const InvalidUri& x) { return "InvalidUri: " + x.message; },
          [](const InvalidUrl& x) { return "InvalidUri: " + x.message; },
      },
      static_cast<const BuildClientError::variant&>(e));
}

std::string debug_string(const BuildClientError& e) {
  return std::visit(
      wire::Overload{
          [](const WebSocketClientError& x) {
            return "WebSocketClientError(" + vintu::client::error::debug_string(x.error) + ")";
          },
          [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const ProtocolVersionMismatch& x) {
            return "ProtocolVersionMismatch { client: " + quoted(x.client) + ", server: " + quoted(x.server) + " }";
          },
          [](const CriticalError& x) { return "CriticalError(" + quoted(x.text) + ")"; },
          [](const InvalidUri& x) { return "InvalidUri(" + x.message + ")"; },
          [](const InvalidUrl& x) { return "InvalidUrl(" + x.message + ")"; },
      },
      static_cast<const BuildClientError::variant&>(e));
}

// ---------------------------------------------------------------------------
// Session start

namespace {

// The session URL with its query pairs: a WHATWG URL, as every other address
// of the module is read.
std::expected<url::Url, BuildClientError> parsed_session_url(const SessionOptions& o) {
  // The recipe path joins the address's path, before any query the address
  // has; that query's pairs then come first.
  const auto path_end = std::min(o.addr.find_first_of("?#"), o.addr.size());
  auto parsed = url::Url::parse(o.addr.substr(0, path_end) + "/api/v1/recipe" + o.addr.substr(path_end));
  if (!parsed) return std::unexpected(BuildClientError(InvalidUrl{std::string(url::message(parsed.error()))}));
  std::vector<std::pair<std::string, std::string>> pairs;
  if (o.project) pairs.emplace_back("project", *o.project);
  if (o.compute_pool) pairs.emplace_back("compute_pool", *o.compute_pool);
  if (o.job_id) pairs.emplace_back("job_id", *o.job_id);
  if (o.ttl_after_disconnect_s) pairs.emplace_back("ttl_after_disconnect_s", std::to_string(*o.ttl_after_disconnect_s));
  if (o.name) pairs.emplace_back("name", *o.name);
  pairs.emplace_back("num_gpus", std::to_string(o.num_gpus));
  return with_pairs(std::move(*parsed), pairs);
}

}  // namespace

std::expected<std::string, BuildClientError> session_url(const SessionOptions& o) {
  auto parsed = parsed_session_url(o);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return parsed->href();
}

std::expected<vintu::client::Config, BuildClientError> session_config(const SessionOptions& o,
                                                                      std::shared_ptr<std::mutex> id_lock,
                                                                      std::shared_ptr<std::optional<std::string>> id) {
  // The reconnection rewrite starts from this URL every time, so pairs never accumulate.
  auto base = parsed_session_url(o);
  if (!base) return std::unexpected(std::move(base.error()));
  auto text = session_uri(*base);
  if (!text) return std::unexpected(BuildClientError(InvalidUri{std::move(text.error())}));

  vintu::client::Config config;
  config.uri = *text;
  config.content_type = vintu::ContentType::Binary;
  config.limits = o.limits;
  // The client's own single-valued headers (the user agent, the Authorization
  // of the api key, and in the channel the handshake's Host) give way to a
  // caller's of the same name, names compared without case. Every caller
  // entry goes out.
  auto caller_names = [&o](std::string_view name) {
    return o.headers && std::ranges::any_of(*o.headers, [name](const auto& h) { return boost::iequals(h.first, name); });
  };
  if (o.headers) {
    auto headers = *o.headers;
    if (!caller_names("user-agent")) headers.emplace("user-agent", std::string(kUserAgent));
    for (auto& [name, value] : headers) config = std::move(config).with_header(name, value);
  }
  if (o.api_key && !caller_names("authorization")) config = std::move(config).with_auth_bearer(*o.api_key);
  // A header that can never go out fails the start at once; every attempt to
  // connect would fail the same way, and the session would wait for ever.
  for (const auto& [name, value] : config.headers)
    if (auto fault = vintu::client::header_fault(name, value))
      return std::unexpected(BuildClientError(
          WebSocketClientError{vintu::client::error::Error(vintu::client::error::WebSocketError{std::move(*fault)})}));
  const bool job_id_given = o.job_id.has_value();
  config = std::move(config)
               .on_reconnect([base = std::move(*base), id_lock, id,
                              job_id_given](vintu::client::Config& c) -> std::expected<void, std::string> {
                 std::lock_guard lock(*id_lock);
                 if (!*id) return {};
                 std::vector<std::pair<std::string, std::string>> pairs{{"session_id", **id}};
                 if (!job_id_given) pairs.emplace_back("job_id", **id);
                 auto next = session_uri(with_pairs(base, pairs));
                 if (!next) return std::unexpected(std::move(next.error()));
                 c.set_uri(std::move(*next));
                 return {};
               })
               .should_reconnect([](const vintu::client::TaskResult&) { return true; });
  return config;
}

namespace {

// The same for the whole process: rendered and hashed once, not per session.
const std::string& protocol_fingerprint() {
  static const std::string fingerprint = protocol_schema::schema_hash<Protocol>();
  return fingerprint;
}

}  // namespace

asio::awaitable<std::expected<Client, BuildClientError>> get_client_with_auth(asio::any_io_executor ex,
                                                                              SessionOptions options) {
  using Result = std::expected<Client, BuildClientError>;
  auto id_lock = std::make_shared<std::mutex>();
  auto id = std::make_shared<std::optional<std::string>>();
  auto config = session_config(options, id_lock, id);
  if (!config) co_return Result(std::unexpected(config.error()));
  // A runtime that cannot wait on a socket or a timer could neither connect
  // nor wait to try again: the start fails at once, with the reason.
  if (auto fault = vintu::client::io_fault(ex))
    co_return Result(std::unexpected(BuildClientError(
        WebSocketClientError{vintu::client::error::Error(vintu::client::error::WebSocketError{std::move(*fault)})})));

  auto started = vintu::client::Client<Protocol>::connect_with_sse(ex, std::move(*config));
  Handle handle = std::move(started.handle);
  auto events = std::move(started.events);
  if (handle.notify(tolvasen_protocol::CSE(tolvasen_protocol::JobRequest{options.num_gpus})))
    co_return Result(std::unexpected(BuildClientError(ConnectionClosed{})));

  const std::string& fingerprint = protocol_fingerprint();

  // The server speaks first: its protocol fingerprint, as raw text.
  auto first = co_await events.receive();
  if (!first) co_return Result(std::unexpected(BuildClientError(ConnectionClosed{})));
  if (!first->is_raw()) co_return Result(std::unexpected(BuildClientError(CriticalError{std::string(kFirstMessageNotFingerprint)})));
  if (const auto& text = std::get<1>(*first); text != fingerprint)
    co_return Result(std::unexpected(BuildClientError(ProtocolVersionMismatch{fingerprint, text})));

  // Then, possibly much later, the resources.
  for (;;) {
    auto item = co_await events.receive();
    if (!item) co_return Result(std::unexpected(BuildClientError(ConnectionClosed{})));
    if (item->is_raw()) continue;
    auto& event = std::get<0>(*item);
    switch (event.kind()) {
      case tolvasen_protocol::SSE::Log:
        logging::info(kTarget, "{}", std::get<tolvasen_protocol::SSE::Log>(event));
        continue;
      case tolvasen_protocol::SSE::Error: {
        std::string text = std::get<tolvasen_protocol::SSE::Error>(event);
        handle.close();
        co_return Result(std::unexpected(BuildClientError(CriticalError{std::move(text)})));
      }
      case tolvasen_protocol::SSE::SessionId: {
        wire::Uuid session = std::get<tolvasen_protocol::SSE::SessionId>(event);
        const std::string text = uuid_text(session);
        {
          std::lock_guard lock(*id_lock);
          *id = text;
        }
        logging::info(kTarget, "Resource acquired: session id = {}", text);
        co_return Result(Client(session, std::move(handle), options.limits.close_wait));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Requests

std::expected<ReplyReceiver, Error> Client::push(requests::Request request) const {
  auto rx = handle_.request(std::move(request));
  if (!rx) return std::unexpected(Error(WebSocketDisconnectionError{std::move(rx.error())}));
  return std::move(*rx);
}

namespace {

asio::awaitable<void> nothing() { co_return; }

}  // namespace

asio::awaitable<void> Client::close() const {
  // (Not a coroutine itself: GCC 12 fails on an early co_return here.)
  if (closed_->load()) return nothing();
  // Cancels the session without disarming the handle's guard, at the call:
  // a caller off the runtime sets the close going before the wait below has
  // reached a runtime thread.
  handle_.cancel_token();
  return close_now();
}

asio::awaitable<void> Client::close_now() const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, close_wait_);
  auto r = co_await (handle_.closed(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A close cancelled by its caller has seen no end: the next one waits again.
  if (std::visit([](const auto& done) { return bool(std::get<0>(done)); }, r)) co_return;
  if (r.index() == 1) {
    logging::warn(kTarget, "unable to gracefully close the client (the server did not reply)");
    // The channel may go on for a long time yet (it retries while the server
    // is away, and closes gracefully once it is back), but the session is
    // closed for its callers now, as after a close the server confirmed:
    // what they still wait for ends, and what they send from now on fails
    // at once, instead of waiting on a session its owner has closed.
    //
    // Without the memory to take their requests out, nothing has changed for
    // them, and the session is not marked closed: the next close waits and
    // tries again.
    try {
      handle_.close_to_callers();
    } catch (const std::bad_alloc&) {
      logging::warn(kTarget,
                    "unable to close the client to its callers (out of memory): what they wait for ends at the next "
                    "close");
      co_return;
    }
    closed_->store(true);
    co_return;
  }
  closed_->store(true);
  // The end signal is given back, so a later close (a second call, or the
  // exit of a `with` block after a close) finds the session closed at once.
  handle_.ended().notify_one();
}

std::expected<responses::Response, Error> flatten_reply(std::optional<Protocol::AskReply> reply) {
  if (!reply) return std::unexpected(Error(WebSocketReceiveError{}));
  if (!reply->is_ok()) return std::unexpected(Error(TolvasenError{reply->err()}));
  return std::move(std::get<0>(*reply));
}

asio::awaitable<std::expected<responses::Response, Error>> flatten(ReplyReceiver rx) {
  co_return flatten_reply(co_await rx.receive());
}

std::string unexpected_reply_text(std::string_view request_debug, const responses::Response& reply) {
  return fmt::format("did not receive the expected response type {} Ok({})", request_debug, wire::debug_string(reply));
}

std::expected<void, Error> unit_result_to_result(responses::UnitResult r) {
  if (r.is_ok()) return {};
  return std::unexpected(Error(WorkerError{std::move(std::get<1>(r).msg)}));
}

}  // namespace tolvasen_shared::client
