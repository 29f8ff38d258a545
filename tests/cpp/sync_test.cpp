// The channel's wait primitives, one table per primitive over the ways a wait
// can end: the event before or after the wait parks, the waiter's own
// cancellation, a lost select, the other side going away, and the runtime
// shutting down under a parked wait. The timeouts here only turn a hang into
// a failure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vintu/sync.hpp"

namespace {

namespace asio = boost::asio;
namespace sync = vintu::sync;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

constexpr auto kHangGuard = 10s;

// How a wait ended, as the waiting coroutine saw it.
enum class End {
  Value,    // signalled, or a value received
  NoValue,  // receive gave nothing: the sender is gone, or the receive was cancelled
  Aborted,  // the wait completed with operation_aborted
  Lost,     // the other branch of a `||` won
};

struct Seen {
  End end;
  int value = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  static constexpr const char* names[] = {"Value", "NoValue", "Aborted", "Lost"};
  return os << names[static_cast<int>(s.end)] << "(" << s.value << ")";
}

Seen from_ec(error_code ec) { return ec ? Seen{End::Aborted} : Seen{End::Value}; }
Seen from_optional(const std::optional<int>& v) { return v ? Seen{End::Value, *v} : Seen{End::NoValue}; }

// One runtime with one waiting coroutine on it, cancellable through the
// cancellation slot bound to its co_spawn.
struct Rig {
  asio::cancellation_signal cancel_signal;  // first: it must outlive the runtime's coroutines
  std::optional<asio::io_context> ioc{std::in_place};
  std::optional<Seen> seen;
  std::weak_ptr<int> frame;  // expires once the waiting coroutine is destroyed

  // Starts the waiter and runs it until it parks or finishes.
  void start(std::function<asio::awaitable<Seen>()> wait) {
    auto alive = std::make_shared<int>();
    frame = alive;
    asio::co_spawn(
        *ioc,
        [alive, wait = std::move(wait)]() -> asio::awaitable<Seen> { co_return co_await wait(); },
        asio::bind_cancellation_slot(cancel_signal.slot(), [this](std::exception_ptr e, Seen s) {
          EXPECT_FALSE(e);
          seen = s;
        }));
    ioc->poll();
  }
  void cancel() { cancel_signal.emit(asio::cancellation_type::terminal); }
  void finish() {
    if (!ioc) return;
    ioc->restart();
    ioc->run_for(kHangGuard);
    EXPECT_TRUE(ioc->stopped()) << "the wait hung";
  }
  void shut_down() { ioc.reset(); }
};

// A row: what happens before the wait starts and once it has parked, and how
// the waiter must see the end (nothing: the runtime dropped the wait).
template <class Fx>
struct Case {
  const char* name;
  std::function<void(Fx&)> before;
  std::function<void(Fx&)> after;  // empty: the wait must finish without parking
  std::optional<Seen> want;
  std::function<void(Fx&)> then = nullptr;  // checks on the primitive afterwards
};

template <class Fx, std::size_t N>
void run_cases(const Case<Fx> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fx fx;
    if (c.before) c.before(fx);
    fx.rig.start([&fx] { return fx.wait(); });
    if (c.after) {
      ASSERT_FALSE(fx.rig.seen) << "finished before it parked";
      c.after(fx);
    }
    fx.rig.finish();
    if (c.want) {
      EXPECT_EQ(fx.rig.seen, c.want);
    } else {
      EXPECT_FALSE(fx.rig.seen);
      EXPECT_TRUE(fx.rig.frame.expired()) << "the parked coroutine outlived its runtime";
    }
    if (c.then) c.then(fx);
  }
}

// Waits on a fresh runtime for what is already there: the wait must not park.
template <class Wait>
Seen wait_on_new_runtime(Wait wait) {
  Rig rig;
  rig.start(std::move(wait));
  EXPECT_TRUE(rig.seen) << "the wait parked: nothing was there";
  return rig.seen.value_or(Seen{End::Lost, -1});
}

// A primitive with the wait of a row: alone, or (`select`) against another
// Notify in a `||`. `Ends` holds the primitive and its single wait.
template <class Ends>
struct Fx : Ends {
  sync::Notify other;
  bool select = false;

  asio::awaitable<Seen> wait() {
    if (!select) co_return co_await this->wait_once();
    auto r = co_await (this->wait_once() || other.async_wait());
    co_return r.index() == 0 ? std::get<0>(r) : Seen{End::Lost};
  }
  // The same wait on a fresh runtime, for what is already there.
  Seen wait_again() {
    return wait_on_new_runtime([this] { return wait(); });
  }
  Rig rig;  // last: its runtime goes before the primitives its coroutines use
};

template <class Primitive>
struct SignalEnds {
  Primitive signal;
  asio::awaitable<Seen> wait_once() {
    error_code ec;
    co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return from_ec(ec);
  }
};

template <class Channel>
struct ChannelEnds {
  typename Channel::Sender tx;
  typename Channel::Receiver rx;
  std::optional<typename Channel::Sender> tx2;

  ChannelEnds() { std::tie(tx, rx) = Channel::create(); }
  asio::awaitable<Seen> wait_once() { co_return from_optional(co_await rx.receive()); }
};

using NotifyFx = Fx<SignalEnds<sync::Notify>>;
using TokenFx = Fx<SignalEnds<sync::CancellationToken>>;
using QueueFx = Fx<ChannelEnds<sync::Queue<int>>>;
using OneShotFx = Fx<ChannelEnds<sync::OneShot<int>>>;

// ===========================================================================
// Notify

// A later signal still reaches the next waiter.
void signal_is_kept(NotifyFx& fx) {
  fx.signal.notify_one();
  EXPECT_EQ(fx.wait_again(), Seen{End::Value});
}

TEST(SyncNotify, WaysAWaitEnds) {
  const Case<NotifyFx> cases[] = {
      {"signal stored before the wait", [](auto& fx) { fx.signal.notify_one(); }, {}, Seen{End::Value}},
      {"signal after the wait parked", {}, [](auto& fx) { fx.signal.notify_one(); }, Seen{End::Value}},
      {"two signals are stored as one",
       [](auto& fx) {
         fx.signal.notify_one();
         fx.signal.notify_one();
       },
       {}, Seen{End::Value},
       [](auto& fx) {
         Rig rig;
         rig.start([&fx] { return fx.wait(); });
         EXPECT_FALSE(rig.seen) << "the second signal was stored too";
       }},
      {"cancelled through its slot", {}, [](auto& fx) { fx.rig.cancel(); }, Seen{End::Aborted}, signal_is_kept},
      {"lost a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.other.notify_one(); },
       Seen{End::Lost}, signal_is_kept},
      {"won a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.signal.notify_one(); },
       Seen{End::Value}},
      {"signalled while the runtime is stopped",
       {},
       [](auto& fx) {
         fx.rig.ioc->stop();
         fx.signal.notify_one();
       },
       Seen{End::Value}},
      {"runtime shut down", {}, [](auto& fx) { fx.rig.shut_down(); }, std::nullopt, signal_is_kept},
  };
  run_cases(cases);
}

// ===========================================================================
// CancellationToken

// The token is still usable, and once cancelled every new wait finishes at once.
void token_still_cancels(TokenFx& fx) {
  EXPECT_FALSE(fx.signal.is_cancelled());
  fx.signal.cancel();
  EXPECT_TRUE(fx.signal.is_cancelled());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fx.wait_again(), Seen{End::Value});
}

TEST(SyncCancellationToken, WaysAWaitEnds) {
  const Case<TokenFx> cases[] = {
      {"cancelled before the wait", [](auto& fx) { fx.signal.cancel(); }, {}, Seen{End::Value}},
      {"cancelled after the wait parked", {}, [](auto& fx) { fx.signal.cancel(); }, Seen{End::Value}},
      {"cancelled twice", {},
       [](auto& fx) {
         fx.signal.cancel();
         fx.signal.cancel();
       },
       Seen{End::Value}},
      {"wait cancelled through its slot", {}, [](auto& fx) { fx.rig.cancel(); }, Seen{End::Aborted},
       token_still_cancels},
      {"lost a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.other.notify_one(); },
       Seen{End::Lost}, token_still_cancels},
      {"runtime shut down", {}, [](auto& fx) { fx.rig.shut_down(); }, std::nullopt, token_still_cancels},
  };
  run_cases(cases);
}

// ===========================================================================
// Queue

// A value sent later reaches the receiver, and so does the end.
void queue_keeps_values(QueueFx& fx) {
  bool ready = false;
  fx.rx.on_ready([&ready] { ready = true; });
  EXPECT_EQ(fx.tx.send(7), std::nullopt);
  EXPECT_TRUE(ready);
  EXPECT_EQ(fx.rx.try_receive(), 7);
  EXPECT_EQ(fx.tx.send(8), std::nullopt);
  fx.tx = {};
  EXPECT_EQ(fx.wait_again(), (Seen{End::Value, 8}));
  EXPECT_EQ(fx.wait_again(), Seen{End::NoValue});
}

TEST(SyncQueue, WaysAWaitEnds) {
  const Case<QueueFx> cases[] = {
      {"value sent before the wait", [](auto& fx) { fx.tx.send(1); }, {}, (Seen{End::Value, 1})},
      {"value sent after the wait parked", {}, [](auto& fx) { fx.tx.send(1); }, (Seen{End::Value, 1})},
      {"values come in order",
       [](auto& fx) {
         fx.tx.send(1);
         fx.tx.send(2);
       },
       {}, (Seen{End::Value, 1}), [](auto& fx) { EXPECT_EQ(fx.rx.try_receive(), 2); }},
      {"last sender dropped before the wait", [](auto& fx) { fx.tx = {}; }, {}, Seen{End::NoValue}},
      {"last sender dropped after the wait parked", {}, [](auto& fx) { fx.tx = {}; }, Seen{End::NoValue}},
      {"queued values outlive the senders",
       [](auto& fx) {
         fx.tx.send(1);
         fx.tx = {};
       },
       {}, (Seen{End::Value, 1}), [](auto& fx) { EXPECT_TRUE(fx.rx.finished()); }},
      {"a copy of the sender keeps the queue open",
       [](auto& fx) { fx.tx2 = fx.tx; },
       [](auto& fx) {
         fx.tx = {};
         fx.rig.ioc->poll();
         EXPECT_FALSE(fx.rig.seen);
         fx.tx2->send(3);
       },
       (Seen{End::Value, 3})},
      {"cancelled through its slot", {}, [](auto& fx) { fx.rig.cancel(); }, Seen{End::NoValue}, queue_keeps_values},
      {"lost a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.other.notify_one(); },
       Seen{End::Lost}, queue_keeps_values},
      {"runtime shut down", {}, [](auto& fx) { fx.rig.shut_down(); }, std::nullopt, queue_keeps_values},
  };
  run_cases(cases);
}

TEST(SyncQueue, WaitReadyTakesNothing) {
  auto [tx, rx] = sync::Queue<int>::create();
  Rig rig;
  rig.start([&rx]() -> asio::awaitable<Seen> {
    co_await rx.wait_ready();
    co_return Seen{End::Value};
  });
  EXPECT_FALSE(rig.seen);
  tx.send(5);
  rig.finish();
  EXPECT_EQ(rig.seen, Seen{End::Value});
  EXPECT_EQ(rx.try_receive(), 5);
}

// The queue's storage: values leave in order however pushes and pops mix. The
// room it grew to stays while values wait, and when it runs empty stays if
// within the kept room; a burst beyond that gives its room back then.
TEST(SyncFifo, OrderAndRoom) {
  struct Big {
    int n = 0;
    char pad[508] = {};
  };
  using Fifo = sync::Fifo<Big>;
  constexpr std::size_t kept = Fifo::kKeptRoom / sizeof(Big);
  const struct {
    const char* name;
    std::size_t burst;
  } cases[] = {{"within the kept room", kept / 2}, {"beyond it", kept * 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fifo fifo;
    int next_in = 0, next_out = 0;
    auto push = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) fifo.push_back(Big{next_in++});
    };
    auto pop = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_FALSE(fifo.empty());
        EXPECT_EQ(fifo.front().n, next_out++);
        fifo.pop_front();
      }
    };
    push(c.burst);
    pop(c.burst / 2);
    push(c.burst / 2);
    const std::size_t peak = fifo.room();
    EXPECT_GE(peak, c.burst);
    pop(c.burst - 1);
    EXPECT_EQ(fifo.room(), peak) << "room given back while values wait";
    pop(1);
    EXPECT_TRUE(fifo.empty());
    EXPECT_EQ(next_out, next_in);
    if (c.burst <= kept)
      EXPECT_EQ(fifo.room(), peak);
    else
      EXPECT_LE(fifo.room() * sizeof(Big), 2 * Fifo::kKeptRoom);
    push(c.burst);  // the same traffic again: in order, from the room left
    pop(c.burst);
  }
}

// ===========================================================================
// OneShot

// A value sent after the wait gave up is still there to take.
void oneshot_keeps_value(OneShotFx& fx) {
  EXPECT_FALSE(fx.rx.ready());
  EXPECT_EQ(fx.tx.send(4), std::nullopt);
  EXPECT_TRUE(fx.rx.ready());
  EXPECT_EQ(fx.rx.take(), 4);
}

TEST(SyncOneShot, WaysAWaitEnds) {
  const Case<OneShotFx> cases[] = {
      {"value sent before the wait", [](auto& fx) { fx.tx.send(1); }, {}, (Seen{End::Value, 1})},
      {"value sent after the wait parked", {}, [](auto& fx) { fx.tx.send(1); }, (Seen{End::Value, 1})},
      {"sender dropped before the wait", [](auto& fx) { fx.tx = {}; }, {}, Seen{End::NoValue}},
      {"sender dropped after the wait parked", {}, [](auto& fx) { fx.tx = {}; }, Seen{End::NoValue}},
      {"cancelled through its slot", {}, [](auto& fx) { fx.rig.cancel(); }, Seen{End::NoValue}, oneshot_keeps_value},
      {"lost a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.other.notify_one(); },
       Seen{End::Lost}, oneshot_keeps_value},
      {"runtime shut down", {}, [](auto& fx) { fx.rig.shut_down(); }, std::nullopt, oneshot_keeps_value},
  };
  run_cases(cases);
}

// The receiver lives in the parked coroutine: when the runtime drops the
// coroutine, the sender sees the receiver gone and gets its value back.
TEST(SyncOneShot, RuntimeShutdownDropsAReceiverParkedInItsFrame) {
  auto [tx, rx] = sync::OneShot<std::unique_ptr<int>>::create();
  {
    Rig rig;
    rig.start([rx = std::make_shared<decltype(rx)>(std::move(rx))]() -> asio::awaitable<Seen> {
      auto v = co_await rx->receive();
      co_return v ? Seen{End::Value} : Seen{End::NoValue};
    });
    EXPECT_FALSE(tx.receiver_gone());
  }
  EXPECT_TRUE(tx.receiver_gone());
  auto back = tx.send(std::make_unique<int>(9));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, 9);
}

// ===========================================================================
// The other side gone

// Closes (or destroys) the receiver of a fresh channel after `before`; from
// then on the sender sees it gone and send hands the value back.
template <class Channel, class Gone, class Before>
void check_receiver_gone(bool destroy, Gone gone, Before before) {
  auto [tx, rx] = Channel::create();
  auto r = std::make_optional(std::move(rx));
  before(tx);
  EXPECT_FALSE(gone(tx));
  if (destroy)
    r.reset();
  else
    r->close();
  EXPECT_TRUE(gone(tx));
  auto back = tx.send(std::make_unique<int>(2));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, 2);
}

TEST(SyncSenders, SendHandsTheValueBackOnceTheReceiverIsGone) {
  using QueueOfBoxes = sync::Queue<std::unique_ptr<int>>;
  using OneShotBox = sync::OneShot<std::unique_ptr<int>>;
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "receiver destroyed" : "receiver closed");
    // A value still queued goes with the receiver (the leak checker watches).
    check_receiver_gone<QueueOfBoxes>(
        destroy, [](const auto& tx) { return tx.is_closed(); },
        [](const auto& tx) { tx.send(std::make_unique<int>(1)); });
    check_receiver_gone<OneShotBox>(
        destroy, [](const auto& tx) { return tx.receiver_gone(); }, [](const auto&) {});
  }
}

// The callback a sender leaves for its receiver's departure runs once, on the
// thread that drops the receiver, and only while the sender still waits to
// send; a receiver gone already refuses it.
template <class Channel>
void check_receiver_gone_callback() {
  struct Case {
    const char* name;
    std::function<void(typename Channel::Sender&, typename Channel::Receiver&)> before;  // before watching
    std::function<void(std::optional<typename Channel::Sender>&, std::optional<typename Channel::Receiver>&)> after;
    bool watched;
    int calls;
  };
  using Tx = std::optional<typename Channel::Sender>;
  using Rx = std::optional<typename Channel::Receiver>;
  const Case cases[] = {
      {"receiver closed", {}, [](Tx&, Rx& rx) { rx->close(); }, true, 1},
      {"receiver destroyed", {}, [](Tx&, Rx& rx) { rx.reset(); }, true, 1},
      {"receiver closed twice", {},
       [](Tx&, Rx& rx) {
         rx->close();
         rx->close();
       },
       true, 1},
      {"sender gone first", {},
       [](Tx& tx, Rx& rx) {
         tx.reset();
         rx.reset();
       },
       true, 0},
      {"receiver gone before the watch", [](auto&, auto& rx) { rx.close(); }, [](Tx&, Rx&) {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, r] = Channel::create();
    Tx tx(std::move(t));
    Rx rx(std::move(r));
    if (c.before) c.before(*tx, *rx);
    int calls = 0;
    std::thread::id caller;
    EXPECT_EQ(tx->on_receiver_gone([&] {
      ++calls;
      caller = std::this_thread::get_id();
    }),
              c.watched);
    std::thread([&] { c.after(tx, rx); }).join();
    EXPECT_EQ(calls, c.calls);
    if (calls) {
      EXPECT_NE(caller, std::this_thread::get_id());
    }
  }
}

TEST(SyncSenders, ReceiverGoneCallbackRunsOnceWhileTheSenderWaits) {
  check_receiver_gone_callback<sync::OneShot<int>>();
  check_receiver_gone_callback<sync::Queue<int>>();
}

// A delivered value ends the one-shot's watch: dropping the receiver then calls nothing.
TEST(SyncSenders, OneShotDeliveryEndsTheWatch) {
  auto [tx, rx] = sync::OneShot<int>::create();
  int calls = 0;
  ASSERT_TRUE(tx.on_receiver_gone([&] { ++calls; }));
  EXPECT_EQ(tx.send(1), std::nullopt);
  rx.close();
  EXPECT_EQ(calls, 0);
}

// Only live senders keep a queue open: copies of empty ones are empty.
TEST(SyncSenders, CopiesOfAnEmptySenderAreEmpty) {
  auto [tx, rx] = sync::Queue<int>::create();
  sync::Queue<int>::Sender empty;
  auto live = std::make_optional(std::move(tx));
  sync::Queue<int>::Sender copies[] = {empty, tx};  // default-made and moved-from
  copies[0] = copies[1];
  EXPECT_FALSE(rx.finished());
  live.reset();
  EXPECT_TRUE(rx.finished());
}

// Shutting the gate refuses the gated senders (and their copies, moved or
// assigned) and takes out what it picks; the other senders and the values
// left keep their order.
TEST(SyncSenders, AShutGateRefusesGatedSendersOnly) {
  auto [tx, rx] = sync::Queue<int>::create();
  const sync::Queue<int>::Sender gated = tx.gated();
  sync::Queue<int>::Sender assigned;
  assigned = gated;
  for (int v : {1, 2, 3, 4}) EXPECT_EQ((v % 2 ? gated : tx).send(v), std::nullopt);

  EXPECT_EQ(tx.shut_gate([](int v) { return v % 2 == 1; }), (std::vector<int>{1, 3}));
  EXPECT_EQ(gated.send(5), 5);
  EXPECT_EQ(sync::Queue<int>::Sender(gated).send(6), 6);
  EXPECT_EQ(assigned.send(7), 7);
  EXPECT_EQ(tx.send(8), std::nullopt);
  EXPECT_EQ(sync::Queue<int>::Sender(tx).send(9), std::nullopt);
  std::vector<int> left;
  while (auto v = rx.try_receive()) left.push_back(*v);
  EXPECT_EQ(left, (std::vector<int>{2, 4, 8, 9}));
}

// ===========================================================================
// Ready callbacks

// One primitive on the heap, with the event that makes it ready: its wait,
// its ready callback, and the event, each usable from any thread. `fire` may
// be called more than once.
struct Probe {
  std::function<asio::awaitable<Seen>()> wait;
  std::function<void(std::move_only_function<void()>)> on_ready;
  std::function<void()> fire;
  Seen want;  // what the wait sees
};

template <class Ends, class Fire>
Probe probe(Fire fire, Seen want) {
  auto e = std::make_shared<Ends>();
  std::function<void(std::move_only_function<void()>)> on_ready;
  if constexpr (requires { e->signal.on_signal([] {}); })
    on_ready = [e](auto f) { e->signal.on_signal(std::move(f)); };
  else if constexpr (requires { e->rx.on_ready([] {}); })
    on_ready = [e](auto f) { e->rx.on_ready(std::move(f)); };
  return {[e] { return e->wait_once(); }, std::move(on_ready), [e, fire] { fire(*e); }, want};
}

const struct {
  const char* name;
  std::function<Probe()> make;
} kProbes[] = {
    {"Notify signal", [] { return probe<SignalEnds<sync::Notify>>([](auto& e) { e.signal.notify_one(); }, {End::Value}); }},
    {"CancellationToken cancel",
     [] { return probe<SignalEnds<sync::CancellationToken>>([](auto& e) { e.signal.cancel(); }, {End::Value}); }},
    {"Queue value", [] { return probe<ChannelEnds<sync::Queue<int>>>([](auto& e) { e.tx.send(1); }, {End::Value, 1}); }},
    {"Queue last sender dropped",
     [] { return probe<ChannelEnds<sync::Queue<int>>>([](auto& e) { e.tx = {}; }, {End::NoValue}); }},
    {"OneShot value",
     [] { return probe<ChannelEnds<sync::OneShot<int>>>([](auto& e) { e.tx.send(1); }, {End::Value, 1}); }},
    {"OneShot sender dropped",
     [] { return probe<ChannelEnds<sync::OneShot<int>>>([](auto& e) { e.tx = {}; }, {End::NoValue}); }},
};

TEST(SyncCallbacks, CalledOnceAtOnceOrOnTheFiringThread) {
  for (const auto& c : kProbes) {
    SCOPED_TRACE(c.name);
    if (!c.make().on_ready) continue;  // a cancellation token has no callback
    {
      SCOPED_TRACE("already ready");
      Probe p = c.make();
      p.fire();
      std::vector<std::thread::id> calls;
      p.on_ready([&calls] { calls.push_back(std::this_thread::get_id()); });
      EXPECT_EQ(calls, std::vector{std::this_thread::get_id()});
      p.fire();
      EXPECT_EQ(calls.size(), 1u);
    }
    {
      SCOPED_TRACE("ready later");
      Probe p = c.make();
      std::mutex m;
      std::vector<std::thread::id> calls;
      p.on_ready([&] {
        std::lock_guard lock(m);
        calls.push_back(std::this_thread::get_id());
      });
      EXPECT_TRUE(calls.empty());
      std::thread firing([&p] {
        p.fire();
        p.fire();
      });
      const auto firing_id = firing.get_id();
      firing.join();
      EXPECT_EQ(calls, std::vector{firing_id});
    }
  }
}

// ===========================================================================
// Races against real runtime threads: a wait parking on one thread while the
// event comes from another must never miss it.

TEST(SyncRaces, EventsFromAnotherThreadReachTheParkingWait) {
  constexpr int kRounds = 300;
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  for (const auto& c : kProbes) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRounds; ++i) {
      Probe p = c.make();
      auto f = asio::co_spawn(ioc, p.wait, asio::use_future);
      p.fire();
      ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << "round " << i;
      EXPECT_EQ(f.get(), p.want);
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
}

// A cancellation token releases every waiter, whichever thread they park on.
TEST(SyncRaces, CancellationReleasesEveryWaiter) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  for (int round = 0; round < 50; ++round) {
    sync::CancellationToken t;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 8; ++i)
      waits.push_back(asio::co_spawn(ioc, t.async_wait(), asio::use_future));
    t.cancel();
    for (auto& w : waits) ASSERT_EQ(w.wait_for(kHangGuard), std::future_status::ready) << "round " << round;
  }
  work.reset();
  for (auto& t : threads) t.join();
}

// Runtimes shutting down while another thread fires the primitives their
// coroutines wait on: no crash, no leak, and nothing completes on a dead runtime.
// The window (a completion being posted while the runtime is freed) is narrow,
// so this needs many rounds, and the sanitizer tree, to catch a regression.
TEST(SyncRaces, RuntimeShutdownWhileAnotherThreadFires) {
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Probe> probes;
    for (const auto& c : kProbes) probes.push_back(c.make());
    std::atomic<bool> go{false};
    std::thread firing;
    {
      asio::io_context ioc;
      for (auto& p : probes) asio::co_spawn(ioc, p.wait, asio::detached);
      ioc.poll();
      firing = std::thread([&] {
        while (!go) std::this_thread::yield();
        for (auto& p : probes) p.fire();
      });
      go = true;
    }
    firing.join();
  }
}

// The same race made certain: the firing thread is held just after it has
// claimed the parked wait and just before it posts the completion, until the
// runtime is gone (or, when the runtime rightly waits for the post, until a
// grace period ends). A runtime freed under the post is a use-after-free that
// the sanitizer tree reports.
TEST(SyncRaces, RuntimeShutdownWaitsForACompletionBeingPosted) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, posting = false, runtime_gone = false;
  };
  // A completion handler whose move (made when its completion is posted) is
  // held at the gate once armed.
  struct Held {
    using executor_type = asio::io_context::executor_type;
    std::shared_ptr<Gate> gate;
    executor_type ex;
    Held(std::shared_ptr<Gate> g, executor_type e) : gate(std::move(g)), ex(e) {}
    Held(Held&& o) noexcept : gate(o.gate), ex(o.ex) {
      std::unique_lock lock(gate->m);
      if (!std::exchange(gate->armed, false)) return;
      gate->posting = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, 200ms, [this] { return gate->runtime_gone; });
    }
    executor_type get_executor() const noexcept { return ex; }
    void operator()(error_code) {}
  };

  auto gate = std::make_shared<Gate>();
  sync::Notify n;
  std::optional<asio::io_context> ioc(std::in_place);
  n.async_wait(Held(gate, ioc->get_executor()));
  {
    std::lock_guard lock(gate->m);
    gate->armed = true;
  }
  std::thread firing([n] { n.notify_one(); });
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, kHangGuard, [&] { return gate->posting; }));
  }
  ioc.reset();
  {
    std::lock_guard lock(gate->m);
    gate->runtime_gone = true;
    gate->cv.notify_all();
  }
  firing.join();
}

}  // namespace
