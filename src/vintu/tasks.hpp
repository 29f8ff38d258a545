// The two tasks that serve one established connection: the read task decodes
// frames, runs them through the delivery state and completes callers; the
// write task numbers, records and sends what the writer queue holds, and pings.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <random>

#include "logging/log.hpp"
#include "vintu/client_state.hpp"
#include "vintu/config.hpp"

namespace vintu::client {

inline constexpr std::string_view kTarget = "vintu::client";
inline constexpr std::string_view kPingPayload = "ping";

// Stops one connection's two tasks; each task signals its end once. The done
// signals are latches (they stay given), so waiting on them in a select never
// consumes a signal that a later wait needs.
struct RWCancellation {
  sync::CancellationToken token;
  sync::CancellationToken read_done;
  sync::CancellationToken write_done;

  void cancel() const { token.cancel(); }
  void notify_read_done() const { read_done.cancel(); }
  void notify_write_done() const { write_done.cancel(); }
};

// Escaped byte-string form of a control payload, as in b"ping".
std::string escaped_bytes(std::string_view bytes);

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

// Registers a caller's reply channel under `id` in one of the handler's maps.
// The entry leaves again when the caller stops waiting, since its reply may
// never come; a caller gone already is not registered at all. False when a
// channel was registered under `id` already.
template <class P, class Sender>
auto register_caller(const std::shared_ptr<ClientState<P>>& st,
                     PoisonableLock<std::unordered_map<u64, Sender>> ResponseHandler<P>::*map, u64 id, Sender&& sender) {
  return (st->handler.*map).with([&](auto& m) {
    auto forget = [weak = std::weak_ptr<ClientState<P>>(st), map, id] {
      if (auto s = weak.lock()) (s->handler.*map).with([id](auto& entries) { entries.erase(id); });
    };
    if (!sender.on_receiver_gone(std::move(forget))) return true;
    return m.insert_or_assign(id, std::move(sender)).second;
  });
}

// A reply or stream item for a request that has no channel registered: when
// the request was sent, its caller has stopped waiting and the reply is
// dropped; otherwise the server answers something nobody asked.
template <class P>
std::optional<error::Error> unclaimed(const ClientState<P>& st, u64 req_id, u64 seq) {
  if (req_id >= st.next_id.load(std::memory_order_relaxed))
    return error::Error(error::CriticalMissingResponseReceiver{seq});
  logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", seq);
  return std::nullopt;
}

// Hands one delivered message to whoever waits for it. Returns an error that
// ends the task, or nothing; `closed` is set when the server's Closed arrived.
template <class P>
std::optional<error::Error> deliver(ClientState<P>& st, ServerMessage<P>&& msg, bool& closed) {
  using SM = ServerMessage<P>;
  switch (msg.index()) {
    case SM::kResponse: {
      auto& b = std::get<SM::kResponse>(msg);
      auto sender = take_entry(st.handler.pending, b.body.req_id);
      if (!sender) return error::Error(error::LockError{});
      if (!*sender) return unclaimed(st, b.body.req_id, b.seq);
      if ((*sender)->send(std::move(b.body.resp)))
        logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", b.seq);
      return std::nullopt;
    }
    case SM::kStreamResponse: {
      auto& b = std::get<SM::kStreamResponse>(msg);
      if (b.body.item.is_finish()) {
        auto sender = take_entry(st.handler.streams, b.body.req_id);
        if (!sender) return error::Error(error::LockError{});
        if (!*sender) return unclaimed(st, b.body.req_id, b.seq);
        return std::nullopt;  // dropping the sender ends the caller's stream
      }
      auto found = st.handler.streams.with([&](auto& m) {
        auto it = m.find(b.body.req_id);
        if (it == m.end()) return false;
        if (it->second.send(std::move(std::get<0>(b.body.item))))
          logging::trace(kTarget, "Unable to send back response to the caller for id={}. Channel dropped", b.seq);
        return true;
      });
      if (!found) return error::Error(error::LockError{});
      if (!*found) return unclaimed(st, b.body.req_id, b.seq);
      return std::nullopt;
    }
    case SM::kEvent:
      st.event_tx.send(MessageOrRaw<P>(std::in_place_index<0>, std::move(std::get<SM::kEvent>(msg).body)));
      return std::nullopt;
    case SM::kRaw:
      st.event_tx.send(MessageOrRaw<P>(std::in_place_index<1>, std::move(std::get<SM::kRaw>(msg))));
      return std::nullopt;
    default:
      st.closed.notify_one();
      closed = true;
      return std::nullopt;
  }
}

// Ends the connection's write batch. (A free function: GCC 12 fails on a
// coroutine lambda here.)
inline asio::awaitable<std::optional<error::Error>> flush(Connection& conn) {
  auto r = co_await conn.flush();
  if (!r) co_return error::Error(error::WebSocketError{std::move(r.error())});
  co_return std::nullopt;
}

}  // namespace detail

// Body of the read task. A connection silent for `silence_limit` ends with HeartbeatLoss.
template <class P>
asio::awaitable<TaskResult> read(std::shared_ptr<Connection> conn, std::shared_ptr<ClientState<P>> st,
                                 RWCancellation rw, ContentType ct, std::chrono::milliseconds silence_limit) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto last_seen = std::make_shared<Clock::time_point>(Clock::now());
  auto control_error = std::make_shared<std::optional<error::Error>>();

  conn->set_control_handler([st, last_seen, control_error, conn_weak = std::weak_ptr<Connection>(conn)](
                                Connection::Control kind, std::string_view payload) {
    *last_seen = Clock::now();
    if (*control_error) return;
    auto health = st->state.sanity_check();
    if (!health || *health == Health::Overdue) {
      control_error->emplace(health ? error::Error(error::ProtocolViolation{std::string(error::kOverdueGap)})
                                    : error::Error(error::LockError{}));
      if (auto c = conn_weak.lock()) c->abort();
      return;
    }
    logging::trace(kTarget, "{} received with value {}", kind == Connection::Control::Ping ? "ping" : "pong",
                   escaped_bytes(payload));
  });

  // A watcher on the connection's executor ends the read when the connection
  // is cancelled or has been silent too long, by closing the socket: the read
  // loop itself then needs no select per message.
  enum Watch { Reading, Cancelled, Silent };
  auto watch = std::make_shared<Watch>(Reading);
  sync::CancellationToken read_over;
  struct EndWatch {
    sync::CancellationToken t;
    ~EndWatch() { t.cancel(); }
  } end_watch{read_over};
  // (The executor is fetched first: a lambda temporary in the same
  // full-expression as a co_await is miscompiled by some compilers.)
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [conn, rw, read_over, last_seen, watch, silence_limit]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto silence = [&]() -> asio::awaitable<void> {
          for (;;) {
            timer.expires_at(*last_seen + silence_limit);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (Clock::now() >= *last_seen + silence_limit) co_return;
          }
        };
        auto r = co_await (rw.token.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           read_over.async_wait(asio::as_tuple(asio::use_awaitable)) || silence());
        if (r.index() == 1) co_return;
        *watch = r.index() == 0 ? Cancelled : Silent;
        conn->abort();
      },
      asio::detached);

  for (;;) {
    auto got = co_await conn->read();
    if (*watch == Cancelled) {
      logging::info(kTarget, "read task gt cancelled");
      co_return TaskResult{};
    }
    if (*watch == Silent) co_return std::unexpected(error::Error(error::HeartbeatLoss{}));
    *last_seen = Clock::now();
    if (*control_error) co_return std::unexpected(std::move(**control_error));
    if (!got) co_return std::unexpected(error::Error(error::WebSocketError{std::move(got.error())}));
    Connection::Message& m = *got;

    std::optional<Frame<ServerMessage<P>>> frame;
    switch (m.kind) {
      case Connection::Message::Close:
        if (m.close_frame) {
          logging::info(kTarget, "close received with code {} and reason `{}`. Dropping connection",
                        m.close_frame->first, m.close_frame->second);
          // Which of our frames it is shows once the write task is over too.
          if (m.close_frame->first == kCloseMessageTooBig)
            st->note_frame_fault(FrameFault{FrameFault::Outgoing, std::nullopt, 0, m.close_frame->second});
        } else
          logging::info(kTarget, "somehow sent close message without CloseFrame. Dropping connection");
        co_return TaskResult{};
      case Connection::Message::Text:
        frame = text_frame_or_raw<P>(m.data);
        break;
      case Connection::Message::Binary: {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size());
        auto decoded = from_bytes<P>(bytes, ct);
        if (!decoded) {
          error::Error e(error::CodecError{std::move(decoded.error())});
          st->note_frame_fault(FrameFault{FrameFault::Incoming, binary_data_seq(bytes), 0, error::to_string(e)});
          co_return std::unexpected(std::move(e));
        }
        frame = std::move(*decoded);
        break;
      }
    }

    if (!frame->is_data()) {
      auto resend = st->state.process_peer_ack(std::get<Frame<ServerMessage<P>>::kAck>(*frame));
      if (!resend) co_return std::unexpected(error::Error(error::LockError{}));
      if (!resend->empty() && st->writer_tx.send(WriterMsg<P>(ControlMsg(Resend{std::move(*resend)}))))
        co_return std::unexpected(error::Error(error::WriterReceiverClosed{}));
      continue;
    }

    ServerMessage<P>& msg = std::get<Frame<ServerMessage<P>>::kData>(*frame);
    decltype(Received<ServerMessage<P>>::deliver) batch;
    if (auto seq = msg.seq()) {
      auto r = st->state.process_recv_msg(*seq, std::move(msg));
      if (!r) {
        if (r.error().kind == RecvError::Lock) co_return std::unexpected(error::Error(error::LockError{}));
        co_return std::unexpected(error::Error(error::ProtocolViolation{fmt::format(
            "sequence number {} is too far ahead of the expected {}", r.error().seq, r.error().expected)}));
      }
      if (r->ack && st->offer_ack(std::move(*r->ack)) && st->writer_tx.send(WriterMsg<P>(ControlMsg(AckDue{}))))
        co_return std::unexpected(error::Error(error::WriterReceiverClosed{}));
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
      auto e = detail::deliver(*st, std::move(one), closed);
      if (e && !failure) failure = std::move(e);
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    if (closed) co_return TaskResult{};
  }
}

// Queues a ping for the writer once per period (the first at once) until the
// connection's tasks are cancelled. Its own timer, armed once per period, keeps
// the writer's wait down to its queue alone.
template <class P>
asio::awaitable<void> heartbeat_task(std::shared_ptr<ClientState<P>> st, RWCancellation rw, std::chrono::seconds period) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (st->writer_tx.send(WriterMsg<P>(ControlMsg(PingDue{})))) co_return;
    next += period;  // missed ticks come one after another
    timer.expires_at(next);
    auto r = co_await (rw.token.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return;
  }
}

// Stops a connection's tasks: the writer parks on its queue alone, so it is
// woken to see the cancellation.
template <class P>
void stop_tasks(const ClientState<P>& st, const RWCancellation& rw) {
  rw.cancel();
  st.writer_tx.send(WriterMsg<P>(ControlMsg(Interrupt{})));
}

// Body of the write task.
template <class P>
asio::awaitable<TaskResult> write(std::shared_ptr<Connection> conn, std::shared_ptr<ClientState<P>> st,
                                  RWCancellation rw, ContentType ct, typename WriterQueue<P>::Receiver& rx) {
  auto send = [&](const wire::Buffer& bytes) -> asio::awaitable<std::optional<error::Error>> {
    auto r = co_await conn->write_binary(bytes);
    if (!r) co_return error::Error(error::WebSocketError{std::move(r.error())});
    co_return std::nullopt;
  };

  // Everything the queue holds is written as one batch, which leaves in as
  // few socket writes as the connection allows once the queue is empty.
  bool batch = false;

  for (;;) {
    // The cancellation is looked at before each item, so none is taken and lost.
    if (rw.token.is_cancelled()) {
      logging::info(kTarget, "write task got cancelled");
      co_return TaskResult{};
    }
    std::optional<WriterMsg<P>> item = rx.try_receive();
    if (!item) {
      if (batch) {
        batch = false;
        if (auto e = co_await detail::flush(*conn)) co_return std::unexpected(std::move(*e));
        continue;
      }
      if (rx.finished()) co_return TaskResult{};  // every sender is gone
      co_await rx.wait_ready();
      continue;
    }
    if (!batch) {
      conn->hold_writes();
      batch = true;
    }

    if (auto* control = std::get_if<ControlMsg>(&*item)) {
      if (std::holds_alternative<AckDue>(*control)) {
        auto ack = st->take_ack();
        if (!ack) continue;
        auto bytes = to_bytes<P>(Frame<ClientMessage<P>>::ack(std::move(*ack)), ct);
        if (!bytes) co_return std::unexpected(error::Error(error::CodecError{std::move(bytes.error())}));
        if (auto e = co_await send(*bytes)) co_return std::unexpected(std::move(*e));
      } else if (auto* resend = std::get_if<Resend>(control)) {
        auto frames = st->state.get_from_history(resend->ids);
        if (!frames) co_return std::unexpected(error::Error(error::LockError{}));
        for (const auto& f : *frames)
          if (auto e = co_await send(f)) co_return std::unexpected(std::move(*e));
      } else if (std::holds_alternative<PingDue>(*control)) {
        auto r = co_await conn->ping(kPingPayload);
        if (!r) {
          logging::error(kTarget, "Unable to send ping (server might have dropped). Dropping the connection. Error: {}",
                         error::debug_string(error::Error(error::WebSocketError{r.error()})));
          co_return TaskResult{};
        }
      }
      continue;
    }

    auto& msg = std::get<Msg<P>>(*item);
    const u64 id = st->next_id.fetch_add(1, std::memory_order_relaxed);
    std::optional<Frame<ClientMessage<P>>> frame;
    bool final_close = false;
    switch (msg.index()) {
      case 0: {
        auto& ask = std::get<Ask<P>>(msg);
        auto inserted = detail::register_caller(st, &ResponseHandler<P>::pending, id, std::move(ask.reply));
        if (!inserted) co_return std::unexpected(error::Error(error::LockError{}));
        if (!*inserted) co_return std::unexpected(error::Error(error::CriticalDoubleRegistrationError{id}));
        frame = Frame<ClientMessage<P>>::data(ClientMessage<P>::request(id, std::move(ask.request)));
        break;
      }
      case 1: {
        auto& ask = std::get<AskStream<P>>(msg);
        auto inserted = detail::register_caller(st, &ResponseHandler<P>::streams, id, std::move(ask.items));
        if (!inserted) co_return std::unexpected(error::Error(error::LockError{}));
        if (!*inserted) co_return std::unexpected(error::Error(error::CriticalDoubleRegistrationError{id}));
        frame = Frame<ClientMessage<P>>::data(ClientMessage<P>::stream_request(id, std::move(ask.request)));
        break;
      }
      case 2:
        frame = Frame<ClientMessage<P>>::data(ClientMessage<P>::event(id, std::move(std::get<EventMsg<P>>(msg).event)));
        break;
      default:
        logging::info(kTarget, "sending final close message");
        frame = Frame<ClientMessage<P>>::data(ClientMessage<P>::closed(id));
        final_close = true;
    }
    auto bytes = to_bytes<P>(*frame, ct);
    if (!bytes) {
      // The caller must not wait for a reply to a request that never left.
      if (msg.index() == 0) st->handler.pending.with([&](auto& m) { m.erase(id); });
      if (msg.index() == 1) st->handler.streams.with([&](auto& m) { m.erase(id); });
      co_return std::unexpected(error::Error(error::CodecError{std::move(bytes.error())}));
    }
    // Recorded once buffered for sending, without a copy, and also when the
    // write failed (a later connection sends it again). Should the peer have
    // acknowledged it meanwhile (a batch past the layer's limit is written
    // before its end), the record notes that and keeps nothing.
    auto sent = co_await send(*bytes);
    if (!st->state.insert_in_history(id, std::move(*bytes))) co_return std::unexpected(error::Error(error::LockError{}));
    if (sent) co_return std::unexpected(std::move(*sent));
    if (final_close) {
      if (auto e = co_await detail::flush(*conn)) co_return std::unexpected(std::move(*e));
      co_return TaskResult{};
    }
  }
}

}  // namespace vintu::client
