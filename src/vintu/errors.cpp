/*
 * Renders the channel's error variant as text in two forms, using one lambda per alternative in
 * each. to_string gives a display line and turns a connection status into its phrase. debug_string
 * gives the alternative's name with its payload's diagnostic form in parentheses.
 */
#include "vintu/errors.hpp"
#include "http/status.hpp"
#include "wire/overload.hpp"

#include <fmt/format.h>

namespace vintu::client::error {

// Only delegates to the HTTP library's status phrase table.
std::string status_text(unsigned status) { return http::status_text(status); }

std::string to_string(const Error& e) {
  return std::visit(
      wire::Overload{
          [](const WebSocketError& x) { return "WebSocketError: " + x.error.message; },
          [](const CriticalDoubleRegistrationError& x) {
            return fmt::format("CriticalDoubleRegistrationError: id={}", x.id);
          },
          [](const CriticalMissingResponseReceiver& x) {
            return fmt::format("CriticalMissingResponseReceiver: id={}", x.id);
          },
          [](const CodecError& x) { return "SerializationDeserializationError: " + vintu::to_string(x.error); },
          [](const ConnectionError& x) { return "ConnectionError: " + status_text(x.status); },
          [](const WriterReceiverClosed&) { return std::string("Writer receiver closed"); },
          [](const LockError&) { return std::string("Lock error: critical poison mutex error"); },
          [](const HeartbeatLoss&) { return std::string("lost the heartbeat from the server"); },
          [](const ProtocolViolation& x) { return x.text; },
      },
      static_cast<const Error::variant&>(e));
}

std::string debug_string(const Error& e) {
  return std::visit(
      wire::Overload{
          [](const WebSocketError& x) {
            std::string inner = "WsError { message: ";
            wire::debug_append_str(inner, x.error.message);
            // A status is added only when the server answered the upgrade with an HTTP response.
            // That response's headers and body are left out.
            if (x.error.refusal) inner += fmt::format(", status: {}", x.error.refusal->status);
            return "WebSocketError(" + inner + " })";
          },
          [](const CriticalDoubleRegistrationError& x) {
            return fmt::format("CriticalDoubleRegistrationError({})", x.id);
          },
          [](const CriticalMissingResponseReceiver& x) {
            return fmt::format("CriticalMissingResponseReceiver({})", x.id);
          },
          [](const CodecError& x) { return "SerializationDeserializationError(" + wire::debug_string(x.error) + ")"; },
          [](const ConnectionError& x) { return fmt::format("ConnectionError({})", x.status); },
          [](const WriterReceiverClosed&) { return std::string("WriterReceiverClosed"); },
          [](const LockError&) { return std::string("LockError(LockError)"); },
          [](const HeartbeatLoss&) { return std::string("HeartbeatLoss"); },
          [](const ProtocolViolation& x) {
            std::string s = "ProtocolViolation(";
            wire::debug_append_str(s, x.text);
            return s + ")";
          },
      },
      static_cast<const Error::variant&>(e));
}

}  // namespace vintu::client::error
