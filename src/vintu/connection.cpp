#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "http/headers.hpp"
#include "http/trust_roots.hpp"
#include "vintu/coalescing_stream.hpp"
#include "vintu/config.hpp"
#include "vintu/tcp_send_queue.hpp"
#include "wire/utf8.hpp"

namespace vintu::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace beast_http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool port_in_range(std::string_view digits) {
  unsigned long value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

std::optional<error::WsError> header_fault(std::string_view name, std::string_view value) {
  if (!http::valid_header_name(name)) return error::WsError{"HTTP error: invalid HTTP header name", std::nullopt};
  if (!http::valid_header_value(value)) return error::WsError{"HTTP error: failed to parse header value", std::nullopt};
  // A second key makes the server's accept key answer one of the two, a
  // second version or upgrade token makes a strict server refuse, and a
  // subprotocol or extension the channel did not ask for, once the server
  // picks it, fails every attempt.
  static constexpr std::string_view kHandshakeOwn[] = {"Upgrade", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                                       "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"};
  for (std::string_view own : kHandshakeOwn)
    if (beast::iequals(name, own))
      return error::WsError{
          fmt::format("HTTP error: the header \"{}\" belongs to the WebSocket handshake and cannot be set", name),
          std::nullopt};
  return std::nullopt;
}

RequestDescription builder(const Config& config) {
  return RequestDescription{config.uri, config.headers, to_string(config.content_type), config.limits};
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

error::WsError ws_error(const error_code& ec) { return error::WsError{ec.message(), std::nullopt}; }
error::WsError ws_error(std::string text) { return error::WsError{std::move(text), std::nullopt}; }

// The message buffer as Beast grows it. Growth that fails for want of memory
// must not throw out of Beast's handler: the exception would leave the
// runtime's run loop and strand the read that waits on it. It reads to Beast
// as a message too large, which ends the read with an error code, and the
// read then reports the memory.
class MessageBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  MessageBuffer(beast::flat_buffer& buffer, bool& short_of_memory) : b_(&buffer), short_of_memory_(&short_of_memory) {}

  std::size_t size() const { return b_->size(); }
  std::size_t max_size() const { return b_->max_size(); }
  std::size_t capacity() const { return b_->capacity(); }
  const_buffers_type data() const { return b_->data(); }
  mutable_buffers_type prepare(std::size_t n) {
    try {
      return b_->prepare(n);
    } catch (const std::bad_alloc&) {
      *short_of_memory_ = true;
      throw std::length_error("out of memory");
    }
  }
  void commit(std::size_t n) { b_->commit(n); }
  void consume(std::size_t n) { b_->consume(n); }

 private:
  beast::flat_buffer* b_;
  bool* short_of_memory_;
};

template <class NextLayer>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<NextLayer>> {
 public:
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  template <class... Args>
  static std::shared_ptr<BeastConnection> create(Args&&... args) {
    auto conn = std::make_shared<BeastConnection>(std::forward<Args>(args)...);
    conn->ws_.next_layer().set_owner(conn);
    // A batch leaves once this much has gathered, even while the writer's
    // queue keeps filling: the first message of a long batch does not wait
    // for the last one to be encoded.
    conn->ws_.next_layer().set_limit(kIoBufferBytes);
    return conn;
  }

  websocket::stream<coalescing_stream<NextLayer>>& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<std::expected<Message, error::WsError>> read() override {
    buffer_.clear();
    bool short_of_memory = false;
    MessageBuffer into(buffer_, short_of_memory);
    auto [ec, n] = co_await ws_.async_read(into, kTuple);
    (void)n;
    if (short_of_memory) {
      buffer_.shrink_to_fit();  // what it grew to so far goes back at once
      throw std::bad_alloc();   // the read task ends the connection on it
    }
    // A close frame from the peer ends the connection as a close even when
    // the closing handshake after it was cut short at its limit.
    if (ec == websocket::error::closed || (ec && ws_.reason().code != websocket::close_code::none)) {
      Message m;
      m.kind = Message::Close;
      const auto& reason = ws_.reason();
      if (reason.code != websocket::close_code::none)
        m.close_frame.emplace(static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str()));
      co_return m;
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout)
      co_return std::unexpected(ws_error("Connection reset without closing handshake"));
    if (ec) co_return std::unexpected(ws_error(ec));
    Message m;
    m.kind = ws_.got_text() ? Message::Text : Message::Binary;
    m.data = beast::buffers_to_string(buffer_.data());
    co_return m;
  }

  asio::awaitable<std::expected<void, error::WsError>> write_binary(const wire::Buffer& bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return std::expected<void, error::WsError>{};
  }

  void hold_writes() override { ws_.next_layer().hold(); }

  asio::awaitable<std::expected<void, error::WsError>> flush() override {
    auto [ec] = co_await ws_.next_layer().async_flush(kTuple);
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return std::expected<void, error::WsError>{};
  }

  asio::awaitable<std::expected<void, error::WsError>> ping(std::string_view payload) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), kTuple);
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return std::expected<void, error::WsError>{};
  }

  void set_control_handler(std::function<void(Control, std::string_view)> handler) override {
    ws_.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        handler(Control::Ping, std::string_view(payload.data(), payload.size()));
      else if (kind == websocket::frame_type::pong)
        handler(Control::Pong, std::string_view(payload.data(), payload.size()));
    });
  }

  std::chrono::steady_clock::time_point last_arrival() const override { return ws_.next_layer().last_read(); }

  std::optional<SendQueue> send_queue() override {
    auto kernel = tcp_send_queue(beast::get_lowest_layer(ws_).socket().native_handle());
    if (!kernel) return std::nullopt;
    return SendQueue{kernel->acked, kernel->unsent > 0 || ws_.next_layer().holds_bytes()};
  }

  void abort() override {
    aborted_.store(true, std::memory_order_release);
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  bool aborted() const override { return aborted_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<coalescing_stream<NextLayer>> ws_;
  beast::flat_buffer buffer_;
  std::atomic<bool> aborted_{false};
};

struct Target {
  bool tls = false;
  std::string host;       // for name resolution and TLS
  std::string port;
  std::string host_header;
  std::string path;       // path and query
};

std::expected<Target, error::WsError> parse_target(const std::string& uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::unexpected(ws_error("URL error: " + parsed.error().message()));
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "ws") {
    t.tls = false;
  } else if (u.scheme() == "wss") {
    t.tls = true;
  } else {
    return std::unexpected(ws_error("URL error: URL scheme not supported"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(ws_error("URL error: No host name in the URL"));
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  if (u.has_port() && !port_in_range(t.port))
    return std::unexpected(ws_error("URL error: invalid port number"));
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

template <class Conn>
asio::awaitable<std::expected<void, error::Error>> websocket_handshake(Conn& conn, const Target& t,
                                                                       const RequestDescription& request) {
  auto& ws = conn.ws();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // No idle timeout of the WebSocket layer: the channel watches liveness
  // itself. The opening handshake gets what is left of the attempt's deadline
  // (the TCP layer's expiry guards the steps before it).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request.limits.handshake;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kIoBufferBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& req) {
    // Beast adds a User-Agent of its own; the request carries only what the
    // caller configured.
    req.erase(beast_http::field::user_agent);
    // A configured Host replaces the handshake's (two would leave it to the
    // server which one counts); every configured header is appended in order,
    // a name given twice sent twice.
    if (std::ranges::any_of(request.headers, [](const auto& h) { return beast::iequals(h.first, "Host"); }))
      req.erase(beast_http::field::host);
    for (const auto& [name, value] : request.headers) req.insert(name, value);
    req.set(beast_http::field::sec_websocket_protocol, request.subprotocol);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.path, kTuple);
  if (ec) {
    // Only a whole response the server sent can refuse the upgrade. Beast
    // hands the parsed response over only once it has all of it; until then
    // `res` holds the status it starts with (500), which no server sent: a
    // connection that ended, or bytes that are no HTTP reply, fail the
    // attempt as they are.
    if (ec == websocket::error::upgrade_declined) {
      error::HttpRefusal refusal;
      refusal.status = res.result_int();
      for (const auto& f : res) refusal.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      refusal.body = res.body();
      std::string message = "HTTP error: " + error::status_text(refusal.status);
      co_return std::unexpected(error::Error(error::WebSocketError{{std::move(message), std::move(refusal)}}));
    }
    co_return std::unexpected(error::Error(error::WebSocketError{ws_error(ec)}));
  }
  // From here on the closing handshake is bounded, so a peer that never ends
  // the TCP connection after a close (its own, or ours after a protocol
  // violation) does not hold it. Every close ends in the layer's teardown;
  // Beast's own timer would cover only closes it is asked to start.
  beast::get_lowest_layer(ws).expires_never();
  ws.next_layer().set_teardown_limit(request.limits.closing_handshake);
  auto selected = res.find(beast_http::field::sec_websocket_protocol);
  if (selected == res.end() || selected->value() != request.subprotocol) {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return std::unexpected(
        error::Error(error::WebSocketError{ws_error("the server did not select the requested subprotocol")}));
  }
  co_return std::expected<void, error::Error>{};
}

// The addresses to try. A literal IPv4 address needs no lookup: the resolver
// would start a thread of its own for it, and cost two hand-offs, at every
// connect.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, error::WsError>> resolve(const asio::any_io_executor& ex,
                                                                                 const Target& t) {
  error_code ec;
  const auto v4 = asio::ip::make_address_v4(t.host, ec);
  std::uint16_t port = 0;
  const char* const port_end = t.port.data() + t.port.size();
  const auto [digits_end, port_error] = std::from_chars(t.port.data(), port_end, port);
  if (!ec && !t.port.empty() && port_error == std::errc() && digits_end == port_end)
    co_return std::vector<tcp::endpoint>{tcp::endpoint(v4, port)};
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return std::unexpected(ws_error(rec));
  if (results.empty()) co_return std::unexpected(ws_error("could not resolve to any address"));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects to the first of the addresses that accepts, trying each in turn;
// when none does, the last failure is the result. (Asio's own connect over a
// range reports a socket that could not even be opened, as when the process
// has no descriptor left, as "Operation canceled" instead of its cause.)
asio::awaitable<error_code> connect_tcp(beast::tcp_stream& stream, const std::vector<tcp::endpoint>& endpoints) {
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    auto [ec] = co_await stream.async_connect(endpoint, kTuple);
    if (!ec || ec == beast::error::timeout) co_return ec;  // the deadline covers all of them
    last = ec;
  }
  co_return last;
}

// A strand directly over the io_context's own executor: a strand made from a
// strand (or from a type-erased executor) pays for both layers on every
// handler, which dominated the per-message cost under load.
//
// Its work is queued as a continuation: when the connection's handlers leave
// more of its work behind (the writer's next step after a read, the rest of a
// batch), the runtime thread that ran them goes on with it itself instead of
// waking another thread to take the strand over. Work queued from outside the
// runtime's threads (a caller's request) still wakes one.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  asio::any_io_executor base = ex;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) base = s->get_inner_executor();
  using Continuing = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::relationship.continuation));
  if (const auto* io = base.target<asio::io_context::executor_type>())
    return asio::make_strand(asio::prefer(*io, asio::execution::relationship.continuation));
  if (const auto* io = base.target<Continuing>()) return asio::make_strand(*io);
  return asio::make_strand(asio::prefer(base, asio::execution::relationship.continuation));
}

}  // namespace

std::optional<error::WsError> io_fault(const asio::any_io_executor& ex) {
  try {
    asio::steady_timer probe(ex);
  } catch (const boost::system::system_error& e) {
    return ws_error(e.code());
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, error::Error>> connect(asio::any_io_executor ex,
                                                                                  const RequestDescription& request) {
  using Result = std::expected<std::shared_ptr<Connection>, error::Error>;
  auto fail = [](error::WsError e) { return Result(std::unexpected(error::Error(error::WebSocketError{std::move(e)}))); };

  for (const auto& [name, value] : request.headers)
    if (auto fault = header_fault(name, value)) co_return fail(std::move(*fault));
  auto target = parse_target(request.uri);
  if (!target) co_return fail(target.error());

  auto strand = connection_strand(ex);
  auto resolved = co_await resolve(strand, *target);
  if (!resolved) co_return fail(resolved.error());
  const std::vector<tcp::endpoint>& endpoints = *resolved;

  if (!target->tls) {
    auto conn = BeastConnection<beast::tcp_stream>::create(nullptr, strand);
    auto& tcp_stream = beast::get_lowest_layer(conn->ws());
    tcp_stream.expires_after(request.limits.handshake);
    if (auto cec = co_await connect_tcp(tcp_stream, endpoints)) co_return fail(ws_error(cec));
    tcp_stream.socket().set_option(tcp::no_delay(true));
    auto hs = co_await websocket_handshake(*conn, *target, request);
    if (!hs) co_return std::unexpected(hs.error());
    co_return Result(std::static_pointer_cast<Connection>(conn));
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  http::apply_trust_roots(tls->native_handle(), http::trust_roots_from_environment());
  tls->set_verify_mode(ssl::verify_peer);
  auto conn = BeastConnection<ssl::stream<beast::tcp_stream>>::create(tls, strand, *tls);
  auto& tls_stream = conn->ws().next_layer().next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target->host.c_str()))
    co_return fail(ws_error("TLS error: cannot set the server name"));
  tls_stream.set_verify_callback(ssl::host_name_verification(target->host));
  auto& tcp_stream = beast::get_lowest_layer(conn->ws());
  tcp_stream.expires_after(request.limits.handshake);
  if (auto cec = co_await connect_tcp(tcp_stream, endpoints)) co_return fail(ws_error(cec));
  tcp_stream.socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) co_return fail(ws_error("TLS error: " + hec.message()));
  auto hs = co_await websocket_handshake(*conn, *target, request);
  if (!hs) co_return std::unexpected(hs.error());
  co_return Result(std::static_pointer_cast<Connection>(conn));
}

bool is_client_error(const error::Error& e) {
  const auto* ws = std::get_if<error::WebSocketError>(&e);
  return ws && ws->error.refusal && ws->error.refusal->status >= 400 && ws->error.refusal->status <= 499;
}

std::string format_connect_error(const error::Error& e) {
  const auto* ws = std::get_if<error::WebSocketError>(&e);
  if (!ws || !ws->error.refusal) return "error while trying to connect: " + error::to_string(e);
  const auto& r = *ws->error.refusal;
  std::optional<std::string> message;
  for (const auto& [name, value] : r.headers) {
    if (!beast::iequals(name, "x-error-message")) continue;
    bool printable = true;
    for (unsigned char c : value) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (printable) message = value;
    break;
  }
  if (!message && !r.body.empty() &&
      wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()))
    message = r.body;
  const std::string status = error::status_text(r.status);
  if (message && !message->empty()) return fmt::format("connection failed with HTTP {}: {}", status, *message);
  return fmt::format("connection failed with HTTP {}", status);
}

}  // namespace vintu::client
