// The connection manager: the one long-lived task of a channel client. It
// connects (retrying after Config::limits.retry_delay), runs the read and write tasks of each
// connection, reconnects when the Config's callbacks say so, and performs the
// graceful close when the client is cancelled.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <random>
#include <string>

#include "url/url.hpp"
#include "vintu/tasks.hpp"

namespace vintu::client {

// "Ok(())", "Err(HeartbeatLoss)".
std::string debug_result(const TaskResult& r);

namespace detail {

// The outcome of one task: its result, or nothing when it failed internally.
using Outcome = std::optional<TaskResult>;

inline std::string debug_outcome(const Outcome& o) {
  if (!o) return "Err(JoinError::Panic(..))";
  return "Ok(" + debug_result(*o) + ")";
}

// The connection the manager has running: what it stops when it fails itself.
struct Running {
  std::shared_ptr<Connection> conn;
  std::optional<RWCancellation> rw;
  bool read = false;  // the read task was started: it says when it is done
  bool write = false;
};

template <class P>
asio::awaitable<void> manage_connections(Config config, std::function<bool(const TaskResult&)> should_reconnect,
                                         std::function<std::expected<void, std::string>(Config&)> on_reconnect,
                                         std::chrono::seconds heartbeat, std::shared_ptr<ClientState<P>> st,
                                         sync::CancellationToken token, sync::Notify ended, Running& running) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::minstd_rand jitter(std::random_device{}());
  FaultStreak poison;
  // Waits `delay` plus up to a quarter more: the jitter keeps many clients of
  // one server from coming back in step. A cancellation meanwhile is seen on
  // the next connection, which then closes gracefully.
  auto pause = [&](std::chrono::milliseconds delay) -> asio::awaitable<void> {
    const auto spread = std::max<std::int64_t>(1, delay.count() / 4);
    timer.expires_after(delay + std::chrono::milliseconds(static_cast<std::int64_t>(jitter() % spread)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };

  for (;;) {
    logging::info(kTarget, "Client trying to connect to {}", url::redacted_uri(config.uri));
    auto attempt = co_await connect(ex, builder(config));
    if (!attempt) {
      logging::error(kTarget, "{}", format_connect_error(attempt.error()));
      if (is_client_error(attempt.error())) {
        st->release();
        ended.notify_one();
        co_return;
      }
      co_await pause(config.limits.retry_delay);
      continue;
    }
    std::shared_ptr<Connection> conn = std::move(*attempt);
    running = Running{conn, std::nullopt};
    const auto established = std::chrono::steady_clock::now();

    ChannelProtocol<P> protocol(st, config.content_type);
    if (auto stuck = protocol.on_connected()) {
      logging::error(kTarget, "{}", *stuck);
      conn->abort();
      co_return;
    }

    RWCancellation rw;
    running.rw = rw;
    auto read_outcome = std::make_shared<Outcome>();
    auto write_outcome = std::make_shared<Outcome>();
    const ContentType ct = config.content_type;
    const auto silence_limit = config.limits.heartbeat_loss;
    asio::co_spawn(
        conn->executor(),
        [conn, st, rw, ct, silence_limit, read_outcome]() -> asio::awaitable<void> {
          try {
            *read_outcome = co_await read<P>(conn, st, rw, ct, silence_limit);
          } catch (const std::bad_alloc&) {
            // A message that does not fit in memory ends the connection as
            // one that cannot be decoded does: the next connection brings it
            // again (memory may be free by then), and the streak of such ends
            // tells the callers.
            st->note_frame_fault(FrameFault{FrameFault::Incoming, std::nullopt, 0, "out of memory while reading it"});
            *read_outcome = TaskResult(std::unexpected(error::Error(
                error::WebSocketError{{"out of memory while reading a message from the server", std::nullopt}})));
          } catch (const std::exception& e) {
            logging::error(kTarget, "read task failed: {}", e.what());
          }
          rw.notify_read_done();
        },
        asio::detached);
    running.read = true;
    asio::co_spawn(
        conn->executor(),
        [conn, st, rw, ct, write_outcome]() -> asio::awaitable<void> {
          if (auto rx = st->take_writer_rx()) {
            try {
              *write_outcome = co_await write<P>(conn, st, rw, ct, *rx);
            } catch (const std::bad_alloc&) {
              // The request being written fails (its caller hears of it when
              // the item is dropped); the connection is made again.
              *write_outcome = TaskResult(std::unexpected(error::Error(
                  error::WebSocketError{{"out of memory while writing a message to the server", std::nullopt}})));
            } catch (const std::exception& e) {
              logging::error(kTarget, "write task failed: {}", e.what());
            }
            st->return_writer_rx(std::move(*rx));
          }
          rw.notify_write_done();
        },
        asio::detached);
    running.write = true;

    asio::co_spawn(conn->executor(), heartbeat_task<P>(st, rw, heartbeat),
                   end_connection_on_failure(conn, "heartbeat ticker", [](const std::exception_ptr&) noexcept {}));

    enum Woken : std::size_t { ByCancellation, ByReadDone, ByWriteDone };  // the branches, in order
    auto first = co_await (token.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           rw.read_done.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           rw.write_done.async_wait(asio::as_tuple(asio::use_awaitable)));

    if (first.index() == ByCancellation) {
      logging::info(kTarget, "Closing connection because of cancellation");
      protocol.on_close_requested();
      timer.expires_after(config.limits.close_wait);
      enum Answer : std::size_t { ByServerClosed, ByTimeout };  // the branches, in order
      auto graceful = co_await (st->closed.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (graceful.index() == ByTimeout)
        logging::warn(kTarget, "did not receive graceful close message from the server");
      stop_tasks(*st, rw);
      co_await rw.write_done.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await rw.read_done.async_wait(asio::as_tuple(asio::use_awaitable));
      conn->abort();
      logging::info(kTarget, "done canceling read and write task");
      st->release();
      ended.notify_one();
      co_return;
    }

    // Which task saw the connection end is judged before the tasks are
    // stopped. Once the read has seen the connection fail, the WebSocket layer
    // aborts every later operation: a ping then fails ("Operation canceled")
    // and the write task ends with success, on the read's failure. The read
    // has given its end by then (it does so within the handler that reports
    // the failure), but the select need not show it first: the read's branch
    // sits one level deeper in it than the write's.
    const bool read_over = rw.read_done.is_cancelled();  // (so too when the select woke on it)
    Outcome outcome;
    stop_tasks(*st, rw);
    // A write that failed on a socket the read task closed for a cause of its
    // own ends as a consequence: the read's outcome names why, once it is in.
    if (read_over || rw.read_ending.is_cancelled()) {
      co_await rw.read_done.async_wait(asio::as_tuple(asio::use_awaitable));
      outcome = *read_outcome;
      logging::info(kTarget, "read task returned with value: {}. canceling write task", debug_outcome(outcome));
      co_await rw.write_done.async_wait(asio::as_tuple(asio::use_awaitable));
      logging::info(kTarget, "done canceling write task");
    } else {
      outcome = *write_outcome;
      logging::info(kTarget, "write task returned with value: {}. canceling read task", debug_outcome(outcome));
      co_await rw.read_done.async_wait(asio::as_tuple(asio::use_awaitable));
      logging::info(kTarget, "done canceling read task");
    }
    conn->abort();
    conn.reset();
    running = Running{};

    // Reconnecting gets past most failures, but not past a frame that ends
    // every connection it travels on: the callers are told rather than left
    // waiting while the client reconnects without end.
    if (poison.record(protocol.on_connection_over(), kFrameFaultLimit)) {
      const std::string cause = "the channel to the server has ended: " + poison.describe();
      logging::error(kTarget, "{}", cause);
      st->fail_callers(cause);
      ended.notify_one();
      co_return;
    }

    if (!outcome) {
      logging::error(kTarget, "critical join error");
      co_return;
    }
    if (!should_reconnect || !should_reconnect(*outcome)) {
      logging::info(kTarget, "exiting client with reason `{}`", debug_result(*outcome));
      co_return;
    }
    if (!*outcome)
      logging::warn(kTarget, "client error: {}. will attempt reconnection", error::debug_string(outcome->error()));
    if (!on_reconnect) {
      st->release();
      ended.notify_one();
      co_return;
    }
    logging::info(kTarget, "on reconnect policy found");
    if (auto r = on_reconnect(config); !r) {
      logging::error(kTarget, "error while building new config for reconnection: {}", r.error());
      st->release();
      ended.notify_one();
      co_return;
    }
    // A connection that lived is replaced at once; one that failed right
    // after it was made (a server that closes after the upgrade or sends
    // garbage) would otherwise be retried in a tight loop.
    if (std::chrono::steady_clock::now() - established < config.limits.retry_delay)
      co_await pause(config.limits.retry_delay);
  }
}

// The connection manager. Should it fail itself (memory runs out outside the
// read and write tasks, or a callback throws), the channel ends as it does
// when a frame keeps ending connections: its tasks are stopped, every caller
// still waiting is told why, and the end is signalled; never a silent end
// that leaves the callers waiting.
template <class P>
asio::awaitable<void> manage(Config config, std::function<bool(const TaskResult&)> should_reconnect,
                             std::function<std::expected<void, std::string>(Config&)> on_reconnect,
                             std::chrono::seconds heartbeat, std::shared_ptr<ClientState<P>> st,
                             sync::CancellationToken token, sync::Notify ended) {
  Running running;
  std::exception_ptr failure;
  try {
    co_await manage_connections<P>(std::move(config), std::move(should_reconnect), std::move(on_reconnect), heartbeat,
                                   st, token, ended, running);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (running.conn) running.conn->abort();
    if (running.rw) {
      stop_tasks(*st, *running.rw);
      if (running.write) co_await running.rw->write_done.async_wait(asio::as_tuple(asio::use_awaitable));
      if (running.read) co_await running.rw->read_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    running = Running{};
    const std::string cause = "the channel to the server has ended: the connection manager failed: " + failure_text(failure);
    logging::error(kTarget, "{}", cause);
    st->fail_callers(cause);
  } catch (const std::exception&) {
    // No memory even for that: the callers' replies end without a value.
    try {
      st->release();
    } catch (const std::exception&) {
    }
  }
  ended.notify_one();
}

}  // namespace detail

template <class P>
struct Client {
  struct Started {
    ClientHandle<P> handle;
    typename EventQueue<P>::Receiver events;
  };

  // Sets a client up and returns at once; the connection manager runs as a
  // detached task on `ex`.
  static Started connect_with_sse(asio::any_io_executor ex, Config config) {
    auto created = ClientState<P>::create();
    sync::CancellationToken token;
    auto should_reconnect = std::exchange(config.should_reconnect_fn, nullptr);
    auto on_reconnect = std::exchange(config.on_reconnect_fn, nullptr);
    std::uint64_t seconds = config.heartbeat_interval.value_or(kDefaultHeartbeatSeconds);
    if (seconds == 0) seconds = 1;  // a zero period would spin
    sync::Notify ended;
    std::string uri = config.uri;
    // A continuation, as the connection's strand is (see connection_strand):
    // the steps of an open or a close pass between the two strands without
    // waking another runtime thread each time.
    asio::co_spawn(asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation)),
                   detail::manage<P>(std::move(config), std::move(should_reconnect), std::move(on_reconnect),
                                     std::chrono::seconds(seconds), created.state, token, ended),
                   asio::detached);
    return Started{ClientHandle<P>(std::move(uri), std::move(created.client_tx), token, ended, created.state),
                   std::move(created.events)};
  }
};

}  // namespace vintu::client
