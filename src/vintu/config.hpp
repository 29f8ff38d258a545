// What the channel needs to reach its server, and one connection attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vintu/errors.hpp"
#include "vintu/frames.hpp"
#include "vintu/send_progress.hpp"

namespace vintu::client {

namespace asio = boost::asio;

// Outcome of a connection that has ended: success, or the error that ended it.
using TaskResult = std::expected<void, error::Error>;

// How long the channel waits for its peer. The defaults are the production
// values; tests shorten them so that a timeout path costs milliseconds.
struct TimeLimits {
  // Silence (no message, ping or pong) after which a connection counts as lost.
  std::chrono::milliseconds heartbeat_loss = std::chrono::seconds(60);
  // How long a close waits for the server to answer the client's Closed.
  std::chrono::milliseconds close_wait = std::chrono::seconds(32);
  // Pause after a failed connection attempt before the next one, and before
  // reconnecting after a connection that ended this soon after it was made.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(2);
  // Deadline of one connection attempt: TCP connect, TLS and the upgrade.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // How long the WebSocket closing handshake may take before the socket is
  // closed regardless (after a close frame from the server, or a protocol
  // violation).
  std::chrono::milliseconds closing_handshake = std::chrono::seconds(3);
};

struct Config {
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> heartbeat_interval;  // whole seconds; unset means 5
  ContentType content_type = ContentType::Binary;
  TimeLimits limits;
  // Called with the Config before each reconnection; an error text stops the client.
  std::function<std::expected<void, std::string>(Config&)> on_reconnect_fn;
  // Called with the outcome of an ended connection; true reconnects.
  std::function<bool(const TaskResult&)> should_reconnect_fn;

  Config with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  Config with_auth_bearer(const std::string& token) && {
    return std::move(*this).with_header("Authorization", "Bearer " + token);
  }
  Config on_reconnect(std::function<std::expected<void, std::string>(Config&)> f) && {
    on_reconnect_fn = std::move(f);
    return std::move(*this);
  }
  Config should_reconnect(std::function<bool(const TaskResult&)> f) && {
    should_reconnect_fn = std::move(f);
    return std::move(*this);
  }
  void set_uri(std::string u) { uri = std::move(u); }
};

inline constexpr std::uint64_t kDefaultHeartbeatSeconds = 5;
inline constexpr std::size_t kMaxMessageBytes = 128u << 20;
inline constexpr std::size_t kIoBufferBytes = 128u << 10;

// Whether a URI's port text (digits, possibly none) names a TCP port.
bool port_in_range(std::string_view digits);

// Why a configured header cannot go out on the upgrade request, or nothing
// when it can: a name or value that is not valid HTTP, or one of the fields the
// WebSocket handshake sets itself and that a second value can only break
// (Upgrade, Sec-WebSocket-Key, -Version, -Protocol, -Extensions). Connection is
// not among them: a configured one goes out beside the handshake's.
std::optional<error::WsError> header_fault(std::string_view name, std::string_view value);

// Whether the runtime behind `ex` can wait on sockets and timers, which the
// channel needs for every attempt and every pause between two: the first of
// them takes descriptors of the runtime's own (an epoll set, an event
// descriptor). The system's reason when it cannot, as when the process has
// no descriptor left.
std::optional<error::WsError> io_fault(const asio::any_io_executor& ex);

// The upgrade request a Config describes.
struct RequestDescription {
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string subprotocol;
  TimeLimits limits;
};

RequestDescription builder(const Config& config);

// An open WebSocket connection (ws or wss). Reads and writes may be in flight
// at the same time, one of each, from coroutines on the connection's executor.
class Connection {
 public:
  struct Message {
    enum Kind { Text, Binary, Close } kind = Binary;
    std::string data;
    std::optional<std::pair<std::uint16_t, std::string>> close_frame;  // code, reason
  };
  enum class Control { Ping, Pong };

  virtual ~Connection() = default;

  // The executor every operation of this connection runs on.
  virtual asio::any_io_executor executor() = 0;

  // The next text, binary or close message. Pings and pongs are handed to the
  // control handler while reading; the WebSocket layer answers pings itself.
  virtual asio::awaitable<std::expected<Message, error::WsError>> read() = 0;
  // Writes complete once the message is buffered. Outside a batch the buffer
  // goes out at once; after `hold_writes()` it is kept until `flush()`, so a
  // batch of messages leaves in as few socket writes as possible.
  virtual asio::awaitable<std::expected<void, error::WsError>> write_binary(const wire::Buffer& bytes) = 0;
  virtual void hold_writes() = 0;
  // Ends the batch; completes when everything written before has left, or
  // with the first write error.
  virtual asio::awaitable<std::expected<void, error::WsError>> flush() = 0;
  virtual asio::awaitable<std::expected<void, error::WsError>> ping(std::string_view payload) = 0;
  virtual void set_control_handler(std::function<void(Control, std::string_view)> handler) = 0;
  // When bytes from the peer last came in, a message's last bytes or any
  // before them; the epoch before the first. A peer still sending a long
  // message is alive though no message has ended for a while.
  virtual std::chrono::steady_clock::time_point last_arrival() const = 0;
  // A look at the sending side: what the peer has taken, and whether more
  // waits to leave. Nothing once the socket is closed or when the system does
  // not say. On the connection's executor.
  virtual std::optional<SendQueue> send_queue() = 0;

  // Closes the socket at once: any pending read or write fails.
  virtual void abort() = 0;
  // Whether abort() was called: a failure after it is the client's own doing.
  virtual bool aborted() const = 0;
};

// One connection attempt. The connection's operations run on a strand of `ex`.
asio::awaitable<std::expected<std::shared_ptr<Connection>, error::Error>> connect(asio::any_io_executor ex,
                                                                                  const RequestDescription& request);

// An HTTP refusal of the upgrade with a status from 400 to 499.
bool is_client_error(const error::Error& e);

// The log text of a failed connection attempt.
std::string format_connect_error(const error::Error& e);

}  // namespace vintu::client
