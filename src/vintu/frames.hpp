// The channel's frames: what one WebSocket message carries in either direction,
// how an outgoing frame becomes bytes and how an incoming message becomes a frame.
//
// The frame types are generic over a protocol binding P, a struct naming the
// six message roles of the channel:
//
//   struct MyProtocol {
//     using AskRequest = ...;     // body of ClientMessage::Request
//     using AskReply = ...;       // Response::resp
//     using StreamRequest = ...;  // body of ClientMessage::StreamRequest
//     using StreamItem = ...;     // payload of StreamItem::Item
//     using ClientEvent = ...;    // body of ClientMessage::Event
//     using ServerEvent = ...;    // body of ServerMessage::Event
//   };
//
// Roles may share a type (the model server uses one request type for asks and
// streams), so the enums below may hold the same alternative twice: build them
// with the named factories, not with a converting constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "wire/wire.hpp"

namespace vintu {

using wire::u64;

// ---------------------------------------------------------------------------
// Records

// What the sender of the acknowledgement has received: everything up to
// `rx_contig` without a gap, and the gaps it noticed above it.
struct Ack {
  u64 rx_contig = 0;
  std::vector<u64> missing;

  friend bool operator==(const Ack&, const Ack&) = default;
};

// A numbered data message.
template <class B>
struct BodyWithSeq {
  u64 seq = 0;
  B body{};

  friend bool operator==(const BodyWithSeq&, const BodyWithSeq&) = default;
};

// The reply to the ask request whose seq is `req_id`.
template <class R>
struct Response {
  R resp{};
  u64 req_id = 0;

  friend bool operator==(const Response&, const Response&) = default;
};

// One element of a stream, or its end.
template <class R>
struct StreamItem : std::variant<R, std::monostate> {
  using std::variant<R, std::monostate>::variant;

  static constexpr std::size_t kItem = 0;
  static constexpr std::size_t kFinish = 1;

  static StreamItem item(R r) { return StreamItem(std::in_place_index<kItem>, std::move(r)); }
  static StreamItem finish() { return StreamItem(std::in_place_index<kFinish>); }
  bool is_finish() const { return this->index() == kFinish; }
};

// One stream element for the stream opened by the stream request `req_id`.
template <class R>
struct StreamResponse {
  StreamItem<R> item{};
  u64 req_id = 0;

  friend bool operator==(const StreamResponse&, const StreamResponse&) = default;
};

// ---------------------------------------------------------------------------
// Messages

template <class P>
using ClientMessageBase =
    std::variant<BodyWithSeq<typename P::AskRequest>, BodyWithSeq<typename P::StreamRequest>,
                 BodyWithSeq<typename P::ClientEvent>, BodyWithSeq<wire::Unit>>;

// Client to server.
template <class P>
struct ClientMessage : ClientMessageBase<P> {
  using ClientMessageBase<P>::ClientMessageBase;

  static constexpr std::size_t kRequest = 0;
  static constexpr std::size_t kStreamRequest = 1;
  static constexpr std::size_t kEvent = 2;
  static constexpr std::size_t kClosed = 3;

  static ClientMessage request(u64 seq, typename P::AskRequest body) {
    return ClientMessage(std::in_place_index<kRequest>, BodyWithSeq<typename P::AskRequest>{seq, std::move(body)});
  }
  static ClientMessage stream_request(u64 seq, typename P::StreamRequest body) {
    return ClientMessage(std::in_place_index<kStreamRequest>,
                         BodyWithSeq<typename P::StreamRequest>{seq, std::move(body)});
  }
  static ClientMessage event(u64 seq, typename P::ClientEvent body) {
    return ClientMessage(std::in_place_index<kEvent>, BodyWithSeq<typename P::ClientEvent>{seq, std::move(body)});
  }
  static ClientMessage closed(u64 seq) {
    return ClientMessage(std::in_place_index<kClosed>, BodyWithSeq<wire::Unit>{seq, {}});
  }

  // Every client data message is numbered.
  u64 seq() const {
    return std::visit([](const auto& b) { return b.seq; }, static_cast<const ClientMessageBase<P>&>(*this));
  }
};

template <class P>
using ServerMessageBase =
    std::variant<BodyWithSeq<Response<typename P::AskReply>>, BodyWithSeq<StreamResponse<typename P::StreamItem>>,
                 BodyWithSeq<typename P::ServerEvent>, std::string, BodyWithSeq<wire::Unit>>;

// Server to client.
template <class P>
struct ServerMessage : ServerMessageBase<P> {
  using ServerMessageBase<P>::ServerMessageBase;

  static constexpr std::size_t kResponse = 0;
  static constexpr std::size_t kStreamResponse = 1;
  static constexpr std::size_t kEvent = 2;
  static constexpr std::size_t kRaw = 3;
  static constexpr std::size_t kClosed = 4;

  static ServerMessage response(u64 seq, typename P::AskReply resp, u64 req_id) {
    return ServerMessage(std::in_place_index<kResponse>,
                         BodyWithSeq<Response<typename P::AskReply>>{seq, {std::move(resp), req_id}});
  }
  static ServerMessage stream_response(u64 seq, StreamItem<typename P::StreamItem> item, u64 req_id) {
    return ServerMessage(std::in_place_index<kStreamResponse>,
                         BodyWithSeq<StreamResponse<typename P::StreamItem>>{seq, {std::move(item), req_id}});
  }
  static ServerMessage event(u64 seq, typename P::ServerEvent body) {
    return ServerMessage(std::in_place_index<kEvent>, BodyWithSeq<typename P::ServerEvent>{seq, std::move(body)});
  }
  static ServerMessage raw(std::string text) { return ServerMessage(std::in_place_index<kRaw>, std::move(text)); }
  static ServerMessage closed(u64 seq) {
    return ServerMessage(std::in_place_index<kClosed>, BodyWithSeq<wire::Unit>{seq, {}});
  }

  // Raw text carries no number: it is delivered outside the ordering.
  std::optional<u64> seq() const {
    return std::visit(
        [](const auto& m) -> std::optional<u64> {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>)
            return std::nullopt;
          else
            return m.seq;
        },
        static_cast<const ServerMessageBase<P>&>(*this));
  }
};

// ---------------------------------------------------------------------------
// Frames

// One WebSocket message: a numbered data message or an acknowledgement.
template <class M>
struct Frame : std::variant<M, Ack> {
  using std::variant<M, Ack>::variant;

  static constexpr std::size_t kData = 0;
  static constexpr std::size_t kAck = 1;

  static Frame data(M m) { return Frame(std::in_place_index<kData>, std::move(m)); }
  static Frame ack(Ack a) { return Frame(std::in_place_index<kAck>, std::move(a)); }
  bool is_data() const { return this->index() == kData; }
};

// ---------------------------------------------------------------------------
// Encodings and codec errors

// The media type announced as the WebSocket subprotocol for the binary encoding.
// The server matches it literally, so it lives here and nowhere else.
inline constexpr std::string_view kBinaryMediaType = "application/postcard";
inline constexpr std::string_view kJsonMediaType = "application/json";

enum class ContentType : std::uint8_t {
  Json = 0,
  Binary = 1,
};

// The subprotocol text of an encoding.
std::string to_string(ContentType ct);

// Where UTF-8 validation of an incoming JSON message stopped.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; absent when the input ended inside one.
  std::optional<std::size_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// A frame could not be encoded, or an incoming message could not be decoded.
// The inner errors are kept unchanged.
struct SerializationDeserializationError
    : std::variant<wire::JsonError, wire::BinaryError, Utf8Error> {
  using variant::variant;

  static constexpr std::size_t kJsonCodecError = 0;
  static constexpr std::size_t kBinaryCodecError = 1;
  static constexpr std::size_t kUtf8Error = 2;
};

// Display text: "JsonCodecError: ...", "BinaryCodecError: ...", "Utf8Error: ...".
std::string to_string(const SerializationDeserializationError& e);

// The display text of a UTF-8 validation error alone.
std::string to_string(const Utf8Error& e);

// The debug form of the JSON reader's error: Error("message", line: L, column: C).
void debug_json_error(wire::DebugWriter& w, const wire::JsonError& e);

}  // namespace vintu

// ---------------------------------------------------------------------------
// Wire descriptions. The names are those the JSON reader's messages and the
// schema show, whatever the type arguments.

namespace wire {

template <>
struct Describe<vintu::Ack> {
  static constexpr std::string_view name = "Ack";
  static constexpr auto fields = std::tuple{
      field("rx_contig", &vintu::Ack::rx_contig),
      field("missing", &vintu::Ack::missing),
  };
};

template <class B>
struct Describe<vintu::BodyWithSeq<B>> {
  static constexpr std::string_view name = "BodyWithSeq";
  static constexpr auto fields = std::tuple{
      field("seq", &vintu::BodyWithSeq<B>::seq),
      field("body", &vintu::BodyWithSeq<B>::body),
  };
};

template <class R>
struct Describe<vintu::Response<R>> {
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{
      field("resp", &vintu::Response<R>::resp),
      field("req_id", &vintu::Response<R>::req_id),
  };
};

template <class R>
struct Describe<vintu::StreamResponse<R>> {
  static constexpr std::string_view name = "StreamResponse";
  static constexpr auto fields = std::tuple{
      field("item", &vintu::StreamResponse<R>::item),
      field("req_id", &vintu::StreamResponse<R>::req_id),
  };
};

template <class R>
struct Describe<vintu::StreamItem<R>> {
  static constexpr std::string_view name = "StreamItem";
  static constexpr std::array variants{variant("Item"), variant("Finish")};
};

template <class M>
struct Describe<vintu::Frame<M>> {
  static constexpr std::string_view name = "Frame";
  static constexpr std::array variants{variant("Data"), variant("Ack")};
};

template <class P>
struct Describe<vintu::ClientMessage<P>> {
  static constexpr std::string_view name = "ClientMessage";
  static constexpr std::array variants{variant("Request"), variant("StreamRequest"), variant("Event"),
                                       variant("Closed")};
};

template <class P>
struct Describe<vintu::ServerMessage<P>> {
  static constexpr std::string_view name = "ServerMessage";
  static constexpr std::array variants{variant("Response"), variant("StreamResponse"), variant("Event"),
                                       variant("Raw"), variant("Closed")};
};

template <>
struct Describe<vintu::Utf8Error> {
  static constexpr std::string_view name = "Utf8Error";
  static constexpr auto fields = std::tuple{
      field("valid_up_to", &vintu::Utf8Error::valid_up_to),
      field("error_len", &vintu::Utf8Error::error_len),
  };
};

// Debug form: the variant name with the inner error's debug form in parentheses.
template <>
struct Describe<vintu::SerializationDeserializationError> {
  static constexpr std::string_view name = "SerializationDeserializationError";
  static constexpr std::array variants{variant("JsonCodecError"), variant("BinaryCodecError"),
                                       variant("Utf8Error")};
  static void debug(DebugWriter& w, const vintu::SerializationDeserializationError& e);
};

}  // namespace wire

namespace vintu {

// ---------------------------------------------------------------------------
// Entry points

// Encodes one outgoing frame. Only a field codec of its own (images) can fail.
template <class P>
std::expected<wire::Buffer, SerializationDeserializationError> to_bytes(const Frame<ClientMessage<P>>& frame,
                                                                        ContentType ct) {
  if (ct == ContentType::Binary) {
    auto out = wire::to_binary(frame);
    if (!out) return std::unexpected(SerializationDeserializationError(out.error()));
    return std::move(*out);
  }
  auto text = wire::to_json(frame);
  if (!text) return std::unexpected(SerializationDeserializationError(wire::JsonError{std::move(text.error())}));
  wire::Buffer out;
  out.append(text->data(), text->size());
  return out;
}

// Decodes a text WebSocket message, which is JSON whatever the connection's
// encoding. A failure is not the channel's: the reader delivers the text as
// ServerMessage::Raw instead (see text_frame_or_raw).
template <class P>
std::expected<Frame<ServerMessage<P>>, SerializationDeserializationError> from_text(std::string_view text) {
  auto frame = wire::from_json<Frame<ServerMessage<P>>>(text);
  if (!frame) return std::unexpected(SerializationDeserializationError(std::move(frame.error())));
  return std::move(*frame);
}

// A text message as the reader delivers it: the decoded frame, or Raw with the text.
template <class P>
Frame<ServerMessage<P>> text_frame_or_raw(std::string_view text) {
  auto frame = wire::from_json<Frame<ServerMessage<P>>>(text);
  if (frame) return std::move(*frame);
  return Frame<ServerMessage<P>>::data(ServerMessage<P>::raw(std::string(text)));
}

// The number of a binary server data frame, read from its head alone: what
// is left to tell a frame by when its body does not decode.
template <class P>
std::optional<u64> binary_data_seq(std::span<const std::uint8_t> bytes) {
  using M = ServerMessage<P>;
  wire::BinReader r(bytes);
  std::uint8_t frame = 0, kind = 0;
  u64 seq = 0;
  // Every kind but raw text carries its number first.
  if (!r.byte(frame) || frame != 0 || !r.byte(kind) || kind > M::kClosed || kind == M::kRaw || !r.varint64(seq))
    return std::nullopt;
  return seq;
}

// Decodes a binary WebSocket message with the connection's encoding. Bytes
// after a binary frame are ignored; after a JSON frame only whitespace may follow.
template <class P>
std::expected<Frame<ServerMessage<P>>, SerializationDeserializationError> from_bytes(
    std::span<const std::uint8_t> bytes, ContentType ct) {
  if (ct == ContentType::Binary) {
    auto frame = wire::from_binary<Frame<ServerMessage<P>>>(bytes);
    if (!frame) return std::unexpected(SerializationDeserializationError(frame.error()));
    return std::move(*frame);
  }
  wire::Utf8Check check = wire::utf8_check(bytes.data(), bytes.size());
  if (!check.ok) return std::unexpected(SerializationDeserializationError(Utf8Error{check.valid_up_to, check.error_len}));
  return from_text<P>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vintu
