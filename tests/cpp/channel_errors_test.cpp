// The channel's pure pieces without a socket: error texts and diagnostic forms,
// how a failed connection attempt is classified and put into words, how a
// Config becomes the upgrade request, and how frames that end connection
// after connection are counted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/config.hpp"
#include "vintu/errors.hpp"
#include "vintu/frame_fault.hpp"
#include "vintu/frames.hpp"

namespace channel_errors_test {

namespace error = vintu::client::error;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using vintu::client::Config;
using vintu::client::format_connect_error;
using vintu::client::is_client_error;

// Builds a WebSocket error that carries an HTTP refusal with the given status, the headers in the
// order given, and the body. By default there are no headers and the body is empty.
error::Error refusal(unsigned status, Headers headers = {}, std::string body = {}) {
  error::HttpRefusal r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return error::Error(error::WebSocketError{error::WsError{"HTTP error: refused", std::move(r)}});
}

// A WebSocket error with no HTTP refusal attached.
error::Error plain_ws_error(std::string text) {
  return error::Error(error::WebSocketError{error::WsError{std::move(text), std::nullopt}});
}

TEST(ChannelErrors, ConnectFailureTextsAndRefusalClassification) {
  struct Case {
    const char* name;
    error::Error e;
    std::string text;
    bool client_error;
  };
  // Byte 0x80 makes the header unusable as message text, which forces the fallback to the body.
  const std::string bad_header_byte = std::string("bad") + static_cast<char>(0x80);
  // Two bytes that are not valid UTF-8, so this body cannot serve as the message either.
  const std::string not_utf8_body = std::string("\xff\xfe", 2);
  // The cases pin down these rules. The first x-error-message value, with the name matched without
  // case, is the message when it holds only tab or non-control ASCII. An empty header shows no
  // message at all. Otherwise a non-empty UTF-8 body is used. A status with no reason phrase shows
  // "<unknown status code>". Only refusals with status 400 through 499 are client errors; a
  // ConnectionError never is.
  const Case cases[] = {
      {"401 with a message header", refusal(401, {{"x-error-message", "token expired"}}),
       "connection failed with HTTP 401 Unauthorized: token expired", true},
      {"503 with a body and no header", refusal(503, {{"content-length", "11"}}, "maintenance"),
       "connection failed with HTTP 503 Service Unavailable: maintenance", false},
      {"header wins over body", refusal(503, {{"x-error-message", "from header"}}, "from body"),
       "connection failed with HTTP 503 Service Unavailable: from header", false},
      {"header with byte 0x80 falls back to the body", refusal(400, {{"x-error-message", bad_header_byte}}, "fallback"),
       "connection failed with HTTP 400 Bad Request: fallback", true},
      {"header with byte 0x80 and an empty body", refusal(400, {{"x-error-message", bad_header_byte}}, ""),
       "connection failed with HTTP 400 Bad Request", true},
      {"header with byte 0x80 and a body that is not UTF-8",
       refusal(400, {{"x-error-message", bad_header_byte}}, not_utf8_body), "connection failed with HTTP 400 Bad Request",
       true},
      {"empty header hides a body", refusal(403, {{"x-error-message", ""}}, "hidden"),
       "connection failed with HTTP 403 Forbidden", true},
      {"no header, no body", refusal(403), "connection failed with HTTP 403 Forbidden", true},
      {"tab is allowed in the header", refusal(429, {{"x-error-message", "slow\tdown"}}),
       "connection failed with HTTP 429 Too Many Requests: slow\tdown", true},
      {"a control byte is not", refusal(429, {{"x-error-message", "slow\ndown"}}, "body text"),
       "connection failed with HTTP 429 Too Many Requests: body text", true},
      {"only the first value of the header counts",
       refusal(409, {{"x-error-message", bad_header_byte}, {"x-error-message", "second"}}, "the body"),
       "connection failed with HTTP 409 Conflict: the body", true},
      {"header names compare without case", refusal(401, {{"X-Error-Message", "Upper"}}),
       "connection failed with HTTP 401 Unauthorized: Upper", true},
      {"a status without a reason phrase", refusal(599, {}, "odd"),
       "connection failed with HTTP 599 <unknown status code>: odd", false},
      {"399 is not a client error", refusal(399), "connection failed with HTTP 399 <unknown status code>", false},
      {"400 is", refusal(400), "connection failed with HTTP 400 Bad Request", true},
      {"499 is", refusal(499), "connection failed with HTTP 499 <unknown status code>", true},
      {"500 is not", refusal(500), "connection failed with HTTP 500 Internal Server Error", false},
      {"ConnectionError is not a refusal", error::Error(error::ConnectionError{502}),
       "error while trying to connect: ConnectionError: 502 Bad Gateway", false},
      {"ConnectionError with a 4xx status is still not one", error::Error(error::ConnectionError{404}),
       "error while trying to connect: ConnectionError: 404 Not Found", false},
      {"a network failure", plain_ws_error("could not resolve to any address"),
       "error while trying to connect: WebSocketError: could not resolve to any address", false},
      {"heartbeat loss", error::Error(error::HeartbeatLoss{}),
       "error while trying to connect: lost the heartbeat from the server", false},
  };
  // SCOPED_TRACE labels each failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_connect_error(c.e), c.text);
    EXPECT_EQ(is_client_error(c.e), c.client_error);
  }
}

TEST(ChannelErrors, DisplayTextsAndDiagnosticForms) {
  // A Response frame cut off right after its variant index: 00 00 and nothing more.
  const std::uint8_t truncated[] = {0x00, 0x00};
  auto decoded = vintu::from_bytes<Protocol>(truncated, vintu::ContentType::Binary);
  ASSERT_FALSE(decoded);
  // Decoding fails at the end of the two bytes, so the display text carries the BinaryError text
  // for an unexpected end.
  const error::Error codec(error::CodecError{decoded.error()});

  struct Case {
    error::Error e;
    std::string display;
    std::string debug;  // empty: the form is the WebSocket client's own
  };
  // Display forms read "Kind: detail", and debug forms read "Kind(payload)".
  const Case cases[] = {
      {error::Error(error::ConnectionError{503}), "ConnectionError: 503 Service Unavailable", "ConnectionError(503)"},
      {error::Error(error::ConnectionError{502}), "ConnectionError: 502 Bad Gateway", "ConnectionError(502)"},
      {error::Error(error::CriticalDoubleRegistrationError{42}), "CriticalDoubleRegistrationError: id=42",
       "CriticalDoubleRegistrationError(42)"},
      {error::Error(error::CriticalMissingResponseReceiver{7}), "CriticalMissingResponseReceiver: id=7",
       "CriticalMissingResponseReceiver(7)"},
      {error::Error(error::WriterReceiverClosed{}), "Writer receiver closed", "WriterReceiverClosed"},
      {error::Error(error::LockError{}), "Lock error: critical poison mutex error", "LockError(LockError)"},
      {error::Error(error::HeartbeatLoss{}), "lost the heartbeat from the server", "HeartbeatLoss"},
      {codec, "SerializationDeserializationError: BinaryCodecError: Hit the end of buffer, expected more data", ""},
      {error::Error(error::ProtocolViolation{std::string(error::kOverdueGap)}),
       "Something is going really wrong, unable to retrieve some mising msg", ""},
      {plain_ws_error("Connection reset without closing handshake"),
       "WebSocketError: Connection reset without closing handshake", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(error::to_string(c.e), c.display);
    if (!c.debug.empty()) {
      EXPECT_EQ(error::debug_string(c.e), c.debug);
    }
  }
  // For codec and WebSocket errors, only the start of the debug form is checked.
  EXPECT_TRUE(error::debug_string(codec).starts_with("SerializationDeserializationError(BinaryCodecError("))
      << error::debug_string(codec);
  EXPECT_TRUE(error::debug_string(plain_ws_error("x")).starts_with("WebSocketError(")) << error::debug_string(plain_ws_error("x"));
}

TEST(ChannelConfig, BuilderKeepsHeadersInOrderAndNamesTheSubprotocol) {
  Config config;
  config.uri = "wss://models.example:8443/api/v1/recipe?num_gpus=2";
  config.content_type = vintu::ContentType::Binary;
  // with_header appends, so the same name twice keeps both entries in order. with_auth_bearer adds
  // the Authorization header after them.
  config = std::move(config).with_header("x-a", "1").with_header("x-a", "2").with_auth_bearer("tok-9");

  const auto req = vintu::client::builder(config);
  EXPECT_EQ(req.uri, "wss://models.example:8443/api/v1/recipe?num_gpus=2");
  EXPECT_EQ(req.headers, (Headers{{"x-a", "1"}, {"x-a", "2"}, {"Authorization", "Bearer tok-9"}}));
  // The subprotocol follows the content type: Binary gives application/postcard and Json gives
  // application/json.
  EXPECT_EQ(req.subprotocol, "application/postcard");
  // The builder only reads the Config.
  EXPECT_EQ(config.headers.size(), 3u);

  config.content_type = vintu::ContentType::Json;
  EXPECT_EQ(vintu::client::builder(config).subprotocol, "application/json");

  // set_uri changes the uri that the next builder call reads.
  config.set_uri("ws://127.0.0.1:9/other");
  EXPECT_EQ(vintu::client::builder(config).uri, "ws://127.0.0.1:9/other");
}

TEST(ChannelConfig, AHeaderGoesOutUnlessItIsNoHttpOrTheHandshakeOwnsIt) {
  struct Case {
    std::string name, value;
    std::optional<std::string> fault;
  };
  const std::string kOwn = "\" belongs to the WebSocket handshake and cannot be set";
  // header_fault returns nothing for a header that may go out. Handshake names are refused only on
  // an exact match without case. A bad name, or a value containing CR or LF, fails to parse.
  const Case cases[] = {
      {"x-a", "1", std::nullopt},
      {"X-A", "", std::nullopt},
      // The client's single-valued fields a caller may give instead of its own.
      {"Host", "models.example", std::nullopt},
      {"User-Agent", "mine", std::nullopt},
      {"authorization", "Bearer k", std::nullopt},
      // Goes out beside the handshake's own Connection.
      {"Connection", "keep-alive", std::nullopt},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==", "HTTP error: the header \"Sec-WebSocket-Key" + kOwn},
      {"sec-websocket-version", "13", "HTTP error: the header \"sec-websocket-version" + kOwn},
      {"UPGRADE", "websocket", "HTTP error: the header \"UPGRADE" + kOwn},
      {"Sec-WebSocket-Protocol", "chat", "HTTP error: the header \"Sec-WebSocket-Protocol" + kOwn},
      {"Sec-WebSocket-Extensions", "permessage-deflate", "HTTP error: the header \"Sec-WebSocket-Extensions" + kOwn},
      // Names that only begin like a handshake field are the caller's.
      {"Sec-WebSocket-Key2", "x", std::nullopt},
      {"x a", "1", "HTTP error: invalid HTTP header name"},
      {"", "1", "HTTP error: invalid HTTP header name"},
      {"x-a", "1\r\nx-b: 2", "HTTP error: failed to parse header value"},
      {"Sec-WebSocket-Key", "a\nb", "HTTP error: failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto fault = vintu::client::header_fault(c.name, c.value);
    // Only the message is compared, and none of these faults may be flagged as a refusal.
    EXPECT_EQ(fault ? std::optional(fault->message) : std::nullopt, c.fault) << c.name;
    if (fault) {
      EXPECT_FALSE(fault->refusal);
    }
  }
}

TEST(ChannelConfig, InstallingACallbackReleasesTheOneBefore) {
  // The weak_ptr watches a shared_ptr owned by the first callback's capture; it expires once that
  // callback is replaced and destroyed.
  auto first_owner = std::make_shared<int>(1);
  std::weak_ptr<int> first = first_owner;
  Config config;
  config = std::move(config).on_reconnect(
      [keep = std::move(first_owner)](Config&) -> std::expected<void, std::string> { return {}; });
  EXPECT_FALSE(first.expired());
  int second_calls = 0;
  config = std::move(config).on_reconnect([&](Config& c) -> std::expected<void, std::string> {
    ++second_calls;
    c.set_uri("ws://rewritten");
    return {};
  });
  EXPECT_TRUE(first.expired());
  ASSERT_TRUE(config.on_reconnect_fn);
  // The callback gets the same Config it is called with, so its set_uri shows up in config.uri.
  EXPECT_TRUE(config.on_reconnect_fn(config));
  EXPECT_EQ(second_calls, 1);
  EXPECT_EQ(config.uri, "ws://rewritten");

  auto pred_owner = std::make_shared<int>(2);
  std::weak_ptr<int> pred = pred_owner;
  config = std::move(config).should_reconnect([keep = std::move(pred_owner)](const vintu::client::TaskResult&) {
    return true;
  });
  // The replacing predicate reconnects only on an error, and a default TaskResult holds a value,
  // so it gives false.
  config = std::move(config).should_reconnect(
      [](const vintu::client::TaskResult& r) { return !r.has_value(); });
  EXPECT_TRUE(pred.expired());
  EXPECT_FALSE(config.should_reconnect_fn(vintu::client::TaskResult{}));
  EXPECT_TRUE(config.should_reconnect_fn(
      vintu::client::TaskResult(std::unexpected(error::Error(error::HeartbeatLoss{})))));
}

// The streak counts connections in a row that ended on one frame: same
// direction, same number (an unknown number is one frame too).
TEST(ChannelFrameFaults, StreakCountsConnectionsInARowEndedByOneFrame) {
  using vintu::client::FrameFault;
  // An incoming fault with reason "bad"; the outgoing one carries the 10 that appears as the byte
  // count in its text.
  const auto in = [](std::optional<std::uint64_t> seq) {
    return std::optional<FrameFault>(FrameFault{FrameFault::Incoming, seq, 0, "bad"});
  };
  const auto out = [](std::optional<std::uint64_t> seq) {
    return std::optional<FrameFault>(FrameFault{FrameFault::Outgoing, seq, 10, ""});
  };
  struct Case {
    const char* name;
    std::vector<std::optional<FrameFault>> ends;
    bool reached;
    std::string text;
  };
  // The threshold is 3. A clean end resets the streak, another frame restarts the count at 1, and
  // the same number in the other direction counts as another frame. describe reports the streak as
  // it stands after the last end.
  const Case cases[] = {
      {"one frame three times", {in(7), in(7), in(7)}, true,
       "message 7 from the server cannot be decoded: bad, on 3 connections in a row"},
      {"a clean end between", {in(7), in(7), std::nullopt, in(7)}, false,
       "message 7 from the server cannot be decoded: bad, on 1 connections in a row"},
      {"another frame between", {in(7), in(8), in(8)}, false,
       "message 8 from the server cannot be decoded: bad, on 2 connections in a row"},
      {"the same number the other way", {in(4), out(4), in(4)}, false,
       "message 4 from the server cannot be decoded: bad, on 1 connections in a row"},
      {"outgoing, by number", {out(4), out(4), out(4)}, true,
       "the server refuses message 4 (10 bytes) as too big: close code 1009, on 3 connections in a row"},
      {"unknown numbers", {in(std::nullopt), in(std::nullopt), in(std::nullopt)}, true,
       "a message from the server cannot be decoded: bad, on 3 connections in a row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vintu::client::FaultStreak streak;
    bool reached = false;
    // reached keeps only the result of the last record call.
    for (const auto& end : c.ends) reached = streak.record(end, 3);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(streak.describe(), c.text);
  }
}

// A data frame's number is read from its head, whatever follows it.
TEST(ChannelFrameFaults, NumberOfAnUndecodableBinaryFrame) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> seq;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x05, 0x7F}, 5},         // Response 5 with a reply of no such variant
      {{0x00, 0x01, 0x85, 0x01}, 133},       // StreamResponse, two-byte number
      {{0x00, 0x04, 0x09}, 9},               // Closed
      {{0x00, 0x03, 0x02, 0x68, 0x69}, {}},  // Raw: no number
      {{0x01, 0x05, 0x00}, {}},              // Ack
      {{0x00, 0x07, 0x01}, {}},              // no such ServerMessage
      {{0x00, 0x00, 0x85}, {}},              // the number cut short
      {{}, {}},
  };
  // The number is read as a varint after the two head bytes, so 85 01 gives 5 + 1×128 = 133. A
  // cut-short number, a variant with no number, or empty input gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(vintu::binary_data_seq<Protocol>(c.bytes), c.seq);
}

}  // namespace channel_errors_test
