// The two tasks that serve one established connection: the read task hands
// what it reads to the channel's protocol and stops when told; the write task
// sends what the protocol makes of each item of the writer queue, and pings.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <random>

#include "http/os_error.hpp"
#include "logging/log.hpp"
#include "vintu/channel_protocol.hpp"
#include "vintu/send_progress.hpp"

namespace vintu::client {

inline constexpr std::string_view kPingPayload = "ping";

// A failed task reads as any failure of the client does.
using http::failure_text;

// Stops one connection's two tasks; each task signals its end once. The done
// signals are latches (they stay given), so waiting on them in a select never
// consumes a signal that a later wait needs.
struct RWCancellation {
  sync::CancellationToken token;
  sync::CancellationToken read_done;
  sync::CancellationToken write_done;
  // Given when the read task ends the connection for a cause of its own (the
  // server silent too long, a control frame it cannot take, its watcher
  // failing): the write task may then fail on the closed socket and end
  // first, but the cause is the read's.
  sync::CancellationToken read_ending;

  void cancel() const { token.cancel(); }
  void notify_read_done() const { read_done.cancel(); }
  void notify_write_done() const { write_done.cancel(); }
  void note_read_ending() const { read_ending.cancel(); }
};

// The completion of a helper task that serves a connection beside its read
// and write tasks (the read's watcher, the write's heartbeat ticker). Such a
// task has no caller to hear of its failure (running out of memory, in
// practice), and without it the connection would go on unwatched or unpinged:
// should it fail, the connection is ended, after `on_failure` (which must not
// throw) has noted why, and is made again by the channel's rule.
template <class OnFailure>
auto end_connection_on_failure(std::shared_ptr<Connection> conn, std::string_view task, OnFailure on_failure) {
  return [conn = std::move(conn), task, on_failure = std::move(on_failure)](std::exception_ptr failure) mutable {
    if (!failure) return;
    on_failure(failure);
    conn->abort();
    logging::error(kTarget, "the connection's {} failed: {}; the connection is ended", task, failure_text(failure));
  };
}

namespace detail {

// Ends the connection's write batch. (A free function: GCC 12 fails on a
// coroutine lambda here.)
inline asio::awaitable<std::optional<error::Error>> flush(Connection& conn) {
  auto r = co_await conn.flush();
  if (!r) co_return error::Error(error::WebSocketError{std::move(r.error())});
  co_return std::nullopt;
}

}  // namespace detail

// Body of the read task. A connection silent for `silence_limit` ends with
// HeartbeatLoss: no message, ping or pong taken in, no bytes arriving, as
// those of a long message do before it is whole, and none of the client's own
// taken by the peer while more wait to leave, as those of a long request are
// before the peer can answer (see send_progress.hpp).
template <class P>
asio::awaitable<TaskResult> read(std::shared_ptr<Connection> conn, std::shared_ptr<ClientState<P>> st,
                                 RWCancellation rw, ContentType ct, std::chrono::milliseconds silence_limit) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto last_seen = std::make_shared<Clock::time_point>(Clock::now());
  auto control_error = std::make_shared<std::optional<error::Error>>();
  ChannelProtocol<P> protocol(std::move(st), ct);

  conn->set_control_handler([protocol, last_seen, control_error, rw, conn_weak = std::weak_ptr<Connection>(conn)](
                                Connection::Control kind, std::string_view payload) mutable {
    *last_seen = Clock::now();
    if (*control_error) return;
    if (auto e = protocol.on_control(kind, payload)) {
      control_error->emplace(std::move(*e));
      rw.note_read_ending();
      if (auto c = conn_weak.lock()) c->abort();
    }
  });

  // A watcher on the connection's executor ends the read when the connection
  // is cancelled or has been silent too long, by closing the socket: the read
  // loop itself then needs no select per message.
  struct Watch {
    enum { Reading, Cancelled, Silent, Failed } state = Reading;
    std::exception_ptr failure;  // once Failed: why
  };
  auto watch = std::make_shared<Watch>();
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
        // The sending side is looked at ten times a limit: a backlog that moves
        // between two looks keeps the connection; one that has stopped is found
        // at most a tenth of the limit late.
        const auto look_every = std::max<Clock::duration>(silence_limit / 10, std::chrono::milliseconds(1));
        SendProgress sending;
        Clock::time_point sent_on{};
        auto heard = [&] { return std::max({*last_seen, conn->last_arrival(), sent_on}); };
        auto silence = [&]() -> asio::awaitable<void> {
          for (;;) {
            timer.expires_at(std::min(heard() + silence_limit, Clock::now() + look_every));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (auto queue = conn->send_queue(); queue && sending.moved(*queue)) sent_on = Clock::now();
            if (Clock::now() >= heard() + silence_limit) co_return;
          }
        };
        enum Woken : std::size_t { ByCancellation, ByReadOver, BySilence };  // the branches, in order
        auto r = co_await (rw.token.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           read_over.async_wait(asio::as_tuple(asio::use_awaitable)) || silence());
        if (r.index() == ByReadOver) co_return;
        if (r.index() == ByCancellation) {
          watch->state = Watch::Cancelled;
        } else {
          watch->state = Watch::Silent;
          rw.note_read_ending();
        }
        conn->abort();
      },
      end_connection_on_failure(conn, "watcher", [watch, rw](const std::exception_ptr& failure) noexcept {
        watch->state = Watch::Failed;
        watch->failure = failure;
        rw.note_read_ending();
      }));

  for (;;) {
    auto got = co_await conn->read();
    if (watch->state == Watch::Cancelled) {
      logging::info(kTarget, "read task gt cancelled");
      co_return TaskResult{};
    }
    if (watch->state == Watch::Silent) co_return std::unexpected(error::Error(error::HeartbeatLoss{}));
    if (watch->state == Watch::Failed)
      co_return std::unexpected(error::Error(
          error::WebSocketError{{"the connection's watcher failed: " + failure_text(watch->failure), std::nullopt}}));
    *last_seen = Clock::now();
    if (*control_error) co_return std::unexpected(std::move(**control_error));
    if (!got) co_return std::unexpected(error::Error(error::WebSocketError{std::move(got.error())}));
    auto step = protocol.on_message(*got);
    if (auto* stop = std::get_if<StopReading>(&step)) co_return std::move(stop->result);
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
    enum Woken : std::size_t { ByCancellation, ByTick };  // the branches, in order
    auto r = co_await (rw.token.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == ByCancellation) co_return;
  }
}

// Stops a connection's tasks: the writer parks on its queue alone, so it is
// woken to see the cancellation.
template <class P>
void stop_tasks(const ClientState<P>& st, const RWCancellation& rw) {
  rw.cancel();
  st.writer_tx.send(WriterMsg<P>(std::in_place_type<ControlMsg>, Interrupt{}));
}

// Body of the write task.
template <class P>
asio::awaitable<TaskResult> write(std::shared_ptr<Connection> conn, std::shared_ptr<ClientState<P>> st,
                                  RWCancellation rw, ContentType ct, typename WriterQueue<P>::Receiver& rx) {
  ChannelProtocol<P> protocol(std::move(st), ct);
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

    auto step = protocol.on_writer_item(std::move(*item));
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (auto* frame = std::get_if<SendFrame>(&*step)) {
      if (auto e = co_await send(frame->bytes)) co_return std::unexpected(std::move(*e));
    } else if (auto* again = std::get_if<SendAgain>(&*step)) {
      for (const auto& f : again->frames)
        if (auto e = co_await send(f)) co_return std::unexpected(std::move(*e));
    } else if (std::holds_alternative<SendPing>(*step)) {
      auto r = co_await conn->ping(kPingPayload);
      if (!r) {
        // On a connection the client has closed itself (the read task finding
        // the server silent, the manager stopping the tasks) the ping fails as
        // a consequence: whoever closed it names why.
        if (conn->aborted()) co_return TaskResult{};
        logging::error(kTarget, "Unable to send ping (server might have dropped). Dropping the connection. Error: {}",
                       error::debug_string(error::Error(error::WebSocketError{r.error()})));
        co_return TaskResult{};
      }
    } else if (auto* data = std::get_if<SendNumbered>(&*step)) {
      const bool last = data->last;
      auto sent = co_await send(data->bytes);
      if (auto e = protocol.record_sent(std::move(*data))) co_return std::unexpected(std::move(*e));
      if (sent) co_return std::unexpected(std::move(*sent));
      if (last) {
        if (auto e = co_await detail::flush(*conn)) co_return std::unexpected(std::move(*e));
        co_return TaskResult{};
      }
    }
  }
}

}  // namespace vintu::client
