// The channel's protocol without I/O: what an incoming WebSocket message, an
// item of the writer queue and the start or end of a connection mean for the
// shared client state, and what the connection's tasks must do about them.
//
// The read task hands every message it reads to on_message and stops when told;
// the write task hands every queue item to on_writer_item and sends what comes
// back; the connection manager asks for the re-send after each connection and
// for the close. Callers' replies, the acknowledgement waiting to leave and the
// writer queue are all in ClientState, so the tasks themselves only move bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "vintu/client_state.hpp"
#include "vintu/config.hpp"
#include "wire/overload.hpp"

namespace vintu::client {

inline constexpr std::string_view kTarget = "vintu::client";

// Escaped byte-string form of a control payload, as in b"ping".
std::string escaped_bytes(std::string_view bytes);

// What the read task does once a message has been taken in.
struct KeepReading {};
struct StopReading {
  TaskResult result;
};
using ReadStep = std::variant<KeepReading, StopReading>;

// What the write task does with one item of the writer queue.
struct SendNothing {};  // no acknowledgement was waiting, or a wake-up
// An unnumbered frame (an acknowledgement), sent as it is.
struct SendFrame {
  wire::Buffer bytes;
};
// Frames from the send history, sent again unchanged and in order.
struct SendAgain {
  std::vector<wire::Buffer> frames;
};
// A numbered data frame: sent, then handed to record_sent. The client's
// Closed is the last frame a connection carries.
struct SendNumbered {
  u64 seq = 0;
  wire::Buffer bytes;
  bool last = false;
};
struct SendPing {};
using WriteStep = std::variant<SendNothing, SendFrame, SendAgain, SendNumbered, SendPing>;

namespace detail {

// Removes and returns the entry under `key`: nothing when absent, an error
// when the lock is poisoned.
template <class Map>
auto take_entry(PoisonableLock<Map>& lock, u64 key) {
  return lock.with([&](Map& m) {
    std::optional<typename Map::mapped_type> s;
    if (auto it = m.find(key); it != m.end()) {
      s.emplace(std::move(it->second));
      m.erase(it);
    }
    return s;
  });
}

}  // namespace detail

// The protocol's rules over one client's shared state, for the tasks of one
// connection (each task holds its own). The state's locks keep the read side,
// the write side and the manager apart as before: none of these calls waits.
template <class P>
class ChannelProtocol {
 public:
  ChannelProtocol(std::shared_ptr<ClientState<P>> st, ContentType ct) : st_(std::move(st)), ct_(ct) {}

  // ---------------------------------------------------------------------------
  // Read side

  // One WebSocket message as the connection read it.
  ReadStep on_message(Connection::Message& m) {
    switch (m.kind) {
      case Connection::Message::Close:
        if (m.close_frame) {
          logging::info(kTarget, "close received with code {} and reason `{}`. Dropping connection",
                        m.close_frame->first, m.close_frame->second);
          // Which of our frames it is shows once the write task is over too.
          if (m.close_frame->first == kCloseMessageTooBig)
            st_->note_frame_fault(FrameFault{FrameFault::Outgoing, std::nullopt, 0, m.close_frame->second});
        } else {
          logging::info(kTarget, "somehow sent close message without CloseFrame. Dropping connection");
        }
        return StopReading{};
      case Connection::Message::Text:
        return on_frame(text_frame_or_raw<P>(m.data));
      case Connection::Message::Binary:
        break;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size());
    auto decoded = from_bytes<P>(bytes, ct_);
    if (!decoded) {
      error::Error e(error::CodecError{std::move(decoded.error())});
      st_->note_frame_fault(FrameFault{FrameFault::Incoming, binary_data_seq<P>(bytes), 0, error::to_string(e)});
      return fail(std::move(e));
    }
    return on_frame(std::move(*decoded));
  }

  // One decoded frame: the server's acknowledgement, or a data message.
  ReadStep on_frame(Frame<ServerMessage<P>>&& frame) {
    if (!frame.is_data()) {
      auto resend = st_->state.process_peer_ack(std::get<Frame<ServerMessage<P>>::kAck>(frame));
      if (!resend) return fail(error::LockError{});
      if (!resend->empty() && st_->writer_tx.send(WriterMsg<P>(ControlMsg(Resend{std::move(*resend)}))))
        return fail(error::WriterReceiverClosed{});
      return KeepReading{};
    }

    ServerMessage<P>& msg = std::get<Frame<ServerMessage<P>>::kData>(frame);
    decltype(Received<ServerMessage<P>>::deliver) batch;
    if (auto seq = msg.seq()) {
      auto r = st_->state.process_recv_msg(*seq, std::move(msg));
      if (!r) {
        if (r.error().kind == RecvError::Lock) return fail(error::LockError{});
        return fail(error::ProtocolViolation{fmt::format("sequence number {} is too far ahead of the expected {}",
                                                         r.error().seq, r.error().expected)});
      }
      // Every acknowledgement carries the whole missing set, so one waiting
      // to leave is replaced rather than joined by another.
      if (r->ack && st_->offer_ack(std::move(*r->ack)) && st_->writer_tx.send(WriterMsg<P>(ControlMsg(AckDue{}))))
        return fail(error::WriterReceiverClosed{});
      batch = std::move(r->deliver);
    } else {
      batch.push_back(std::move(msg));
    }

    // Deliver the whole batch before acting on a failure: the replies in it
    // are acknowledged already and the server will not send them again.
    std::optional<error::Error> failure;
    bool closed = false;
    for (auto& one : batch) {
      if (closed) break;
      auto e = deliver(std::move(one), closed);
      if (e && !failure) failure = std::move(e);
    }
    if (failure) return fail(std::move(*failure));
    return closed ? ReadStep(StopReading{}) : ReadStep(KeepReading{});
  }

  // A ping or pong: the moment to see whether a gap has stayed open too long.
  // The error that ends the connection, or nothing.
  std::optional<error::Error> on_control(Connection::Control kind, std::string_view payload) {
    auto health = st_->state.sanity_check();
    if (!health) return error::Error(error::LockError{});
    if (*health == Health::Overdue) return error::Error(error::ProtocolViolation{std::string(error::kOverdueGap)});
    logging::trace(kTarget, "{} received with value {}", kind == Connection::Control::Ping ? "ping" : "pong",
                   escaped_bytes(payload));
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------
  // Write side

  // One item of the writer queue. A message takes the next number and, when
  // it asks for a reply, registers its caller before its frame exists: the
  // reply can then never overtake the registration.
  std::expected<WriteStep, error::Error> on_writer_item(WriterMsg<P>&& item) {
    if (auto* control = std::get_if<ControlMsg>(&item)) return on_control_msg(std::move(*control));
    auto& msg = std::get<Msg<P>>(item);
    const u64 id = st_->next_id.fetch_add(1, std::memory_order_relaxed);
    std::optional<error::Error> refused;
    bool last = false;
    auto client_msg = std::visit(
        wire::Overload{
            [&](Ask<P>& ask) {
              refused = register_caller(&ResponseHandler<P>::pending, id, std::move(ask.reply));
              return ClientMessage<P>::request(id, std::move(ask.request));
            },
            [&](AskStream<P>& ask) {
              refused = register_caller(&ResponseHandler<P>::streams, id, std::move(ask.items));
              return ClientMessage<P>::stream_request(id, std::move(ask.request));
            },
            [&](EventMsg<P>& event) { return ClientMessage<P>::event(id, std::move(event.event)); },
            [&](ClosedMsg&) {
              logging::info(kTarget, "sending final close message");
              last = true;
              return ClientMessage<P>::closed(id);
            },
        },
        static_cast<typename Msg<P>::variant&>(msg));
    if (refused) return std::unexpected(std::move(*refused));
    auto bytes = to_bytes<P>(Frame<ClientMessage<P>>::data(std::move(client_msg)), ct_);
    if (!bytes) {
      // The caller must not wait for a reply to a request that never left.
      if (std::holds_alternative<Ask<P>>(msg)) st_->handler.pending.with([&](auto& m) { m.erase(id); });
      if (std::holds_alternative<AskStream<P>>(msg)) st_->handler.streams.with([&](auto& m) { m.erase(id); });
      return std::unexpected(error::Error(error::CodecError{std::move(bytes.error())}));
    }
    return SendNumbered{id, std::move(*bytes), last};
  }

  // Records a numbered frame once it is buffered for sending, without a copy,
  // and also when the write failed (a later connection sends it again).
  // Should the peer have acknowledged it meanwhile (a batch past the
  // connection's limit is written before its end), the record notes that and
  // keeps nothing.
  std::optional<error::Error> record_sent(SendNumbered&& frame) {
    if (!st_->state.insert_in_history(frame.seq, std::move(frame.bytes))) return error::Error(error::LockError{});
    return std::nullopt;
  }

  // ---------------------------------------------------------------------------
  // Connection manager

  // Right after a connection is made: every frame still held goes out again,
  // after what the queue holds already. The reason the client cannot go on,
  // or nothing.
  std::optional<std::string_view> on_connected() {
    auto ids = st_->state.history_ids();
    if (!ids) return "poison lock error";
    if (st_->writer_tx.send(WriterMsg<P>(ControlMsg(Resend{std::move(*ids)}))))
      return "unable to communicate with the writer task";
    return std::nullopt;
  }

  // The client's Closed, numbered and sent after what the queue holds. A gone
  // queue drops it: nothing would send it.
  void on_close_requested() { st_->writer_tx.send(WriterMsg<P>(Msg<P>(ClosedMsg{}))); }

  // The frame that ended the connection just over, if one did. A frame of
  // ours the server refused is the biggest it was sent: the read side could
  // not tell which while the write side still ran.
  std::optional<FrameFault> on_connection_over() {
    auto fault = st_->take_frame_fault();
    if (fault && fault->direction == FrameFault::Outgoing) {
      if (auto largest = st_->state.largest_in_history(); largest && *largest) {
        fault->seq = (*largest)->first;
        fault->size = (*largest)->second;
      }
    }
    return fault;
  }

 private:
  static ReadStep fail(error::Error e) { return StopReading{std::unexpected(std::move(e))}; }

  std::expected<WriteStep, error::Error> on_control_msg(ControlMsg&& control) {
    return std::visit(
        wire::Overload{
            [&](AckDue) -> std::expected<WriteStep, error::Error> {
              auto ack = st_->take_ack();
              if (!ack) return SendNothing{};
              auto bytes = to_bytes<P>(Frame<ClientMessage<P>>::ack(std::move(*ack)), ct_);
              if (!bytes) return std::unexpected(error::Error(error::CodecError{std::move(bytes.error())}));
              return SendFrame{std::move(*bytes)};
            },
            [&](Resend& resend) -> std::expected<WriteStep, error::Error> {
              auto frames = st_->state.get_from_history(resend.ids);
              if (!frames) return std::unexpected(error::Error(error::LockError{}));
              return SendAgain{std::move(*frames)};
            },
            [](PingDue) -> std::expected<WriteStep, error::Error> { return SendPing{}; },
            [](Interrupt) -> std::expected<WriteStep, error::Error> { return SendNothing{}; },
        },
        control);
  }

  // Registers a caller's reply channel under `id` in one of the handler's
  // maps. The entry leaves again when the caller stops waiting, since its
  // reply may never come; a caller gone already is not registered at all,
  // nor one of a client closed to its callers (its channel then ends with
  // the item that carried it).
  template <class Sender>
  std::optional<error::Error> register_caller(PoisonableLock<std::unordered_map<u64, Sender>> ResponseHandler<P>::*map,
                                              u64 id, Sender&& sender) {
    auto inserted = (st_->handler.*map).with([&](auto& m) {
      if (st_->handler.closed_to_callers.load()) return true;
      auto forget = [weak = std::weak_ptr<ClientState<P>>(st_), map, id] {
        if (auto s = weak.lock()) (s->handler.*map).with([id](auto& entries) { entries.erase(id); });
      };
      if (!sender.on_receiver_gone(std::move(forget))) return true;
      return m.insert_or_assign(id, std::move(sender)).second;
    });
    if (!inserted) return error::Error(error::LockError{});
    if (!*inserted) return error::Error(error::CriticalDoubleRegistrationError{id});
    return std::nullopt;
  }

  // A reply or stream item for a request that has no channel registered: when
  // the request was sent, its caller has stopped waiting and the reply is
  // dropped; otherwise the server answers something nobody asked.
  std::optional<error::Error> unclaimed(u64 req_id, u64 seq) const {
    if (req_id >= st_->next_id.load(std::memory_order_relaxed))
      return error::Error(error::CriticalMissingResponseReceiver{seq});
    logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", seq);
    return std::nullopt;
  }

  // Hands one delivered message to whoever waits for it. Returns an error that
  // ends the connection, or nothing; `closed` is set when the server's Closed
  // arrived.
  std::optional<error::Error> deliver(ServerMessage<P>&& msg, bool& closed) {
    using SM = ServerMessage<P>;
    ClientState<P>& st = *st_;
    switch (msg.index()) {
      case SM::kResponse: {
        auto& b = std::get<SM::kResponse>(msg);
        auto sender = detail::take_entry(st.handler.pending, b.body.req_id);
        if (!sender) return error::Error(error::LockError{});
        if (!*sender) return unclaimed(b.body.req_id, b.seq);
        if ((*sender)->send(std::move(b.body.resp)))
          logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", b.seq);
        return std::nullopt;
      }
      case SM::kStreamResponse: {
        auto& b = std::get<SM::kStreamResponse>(msg);
        if (b.body.item.is_finish()) {
          auto sender = detail::take_entry(st.handler.streams, b.body.req_id);
          if (!sender) return error::Error(error::LockError{});
          if (!*sender) return unclaimed(b.body.req_id, b.seq);
          return std::nullopt;  // dropping the sender ends the caller's stream
        }
        using Item = decltype(b.body.item);
        auto found = st.handler.streams.with([&](auto& m) {
          auto it = m.find(b.body.req_id);
          if (it == m.end()) return false;
          if (it->second.send(std::move(std::get<Item::kItem>(b.body.item))))
            logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", b.seq);
          return true;
        });
        if (!found) return error::Error(error::LockError{});
        if (!*found) return unclaimed(b.body.req_id, b.seq);
        return std::nullopt;
      }
      case SM::kEvent:
        st.event_tx.send(MessageOrRaw<P>::message(std::move(std::get<SM::kEvent>(msg).body)));
        return std::nullopt;
      case SM::kRaw:
        st.event_tx.send(MessageOrRaw<P>::raw(std::move(std::get<SM::kRaw>(msg))));
        return std::nullopt;
      case SM::kClosed:
        st.closed.notify_one();
        closed = true;
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::shared_ptr<ClientState<P>> st_;
  ContentType ct_;
};

}  // namespace vintu::client
