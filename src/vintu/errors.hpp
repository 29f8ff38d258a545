// The channel's one error type: every failure of a connection attempt, of the
// read task and of the write task. The connection manager decides from it
// whether to retry, reconnect or stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vintu/frames.hpp"

namespace vintu::client::error {

// The server answered the upgrade with an ordinary HTTP response.
struct HttpRefusal {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A failure of the TCP, TLS or WebSocket layers, as the WebSocket client reports it.
struct WsError {
  std::string message;
  std::optional<HttpRefusal> refusal;
};

struct WebSocketError {
  WsError error;
};
struct CriticalDoubleRegistrationError {
  u64 id = 0;
};
struct CriticalMissingResponseReceiver {
  u64 id = 0;
};
struct CodecError {
  vintu::SerializationDeserializationError error;
};
struct ConnectionError {
  unsigned status = 0;
};
struct WriterReceiverClosed {};
struct LockError {};
struct HeartbeatLoss {};
// The server broke the channel's rules in a way the connection cannot recover
// from (a receive gap left open too long, a sequence number far out of range).
struct ProtocolViolation {
  std::string text;
};

struct Error : std::variant<WebSocketError, CriticalDoubleRegistrationError, CriticalMissingResponseReceiver,
                            CodecError, ConnectionError, WriterReceiverClosed, LockError, HeartbeatLoss,
                            ProtocolViolation> {
  using variant::variant;
};

inline constexpr std::string_view kOverdueGap = "Something is going really wrong, unable to retrieve some mising msg";

// "401 Unauthorized"; a code without a standard phrase reads "<unknown status code>".
std::string status_text(unsigned status);

// Display text.
std::string to_string(const Error& e);
// Diagnostic form: the variant name, then its payload's diagnostic form in parentheses.
std::string debug_string(const Error& e);

}  // namespace vintu::client::error
