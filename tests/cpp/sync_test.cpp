// The channel's wait primitives, one table per primitive over the ways a wait
// can end: the event before or after the wait parks, the waiter's own
// cancellation, a lost select, the other side going away, and the runtime
// shutting down under a parked wait. The timeouts here only turn a hang into
// a failure.
#include <atomic>
#include <chrono>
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
  std::optional<asio::io_context> ioc{std::in_place};
  asio::cancellation_signal cancel_signal;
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

// Waits on a fresh runtime; the wait must finish without a signal.
template <class Wait>
Seen wait_on_new_runtime(Wait wait) {
  Rig rig;
  rig.start(std::move(wait));
  rig.finish();
  EXPECT_TRUE(rig.seen) << "the wait did not finish";
  return rig.seen.value_or(Seen{End::Lost, -1});
}

// ===========================================================================
// Notify

struct NotifyFx {
  sync::Notify notify;
  sync::Notify other;  // the competing branch of a `||`
  bool select = false;

  asio::awaitable<Seen> wait() {
    error_code ec;
    if (!select) {
      co_await notify.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return from_ec(ec);
    }
    auto r = co_await (notify.async_wait() || other.async_wait());
    co_return r.index() == 0 ? Seen{End::Value} : Seen{End::Lost};
  }
  Rig rig;  // last: its runtime goes before the primitives its coroutines use
};

// A later signal still reaches the next waiter.
void signal_is_kept(NotifyFx& fx) {
  fx.notify.notify_one();
  EXPECT_EQ(wait_on_new_runtime([&fx]() -> asio::awaitable<Seen> {
              co_await fx.notify.async_wait();
              co_return Seen{End::Value};
            }),
            Seen{End::Value});
}

TEST(SyncNotify, WaysAWaitEnds) {
  const Case<NotifyFx> cases[] = {
      {"signal stored before the wait", [](auto& fx) { fx.notify.notify_one(); }, {}, Seen{End::Value}},
      {"signal after the wait parked", {}, [](auto& fx) { fx.notify.notify_one(); }, Seen{End::Value}},
      {"two signals are stored as one",
       [](auto& fx) {
         fx.notify.notify_one();
         fx.notify.notify_one();
       },
       {}, Seen{End::Value},
       [](auto& fx) {
         Rig rig;
         rig.start([&fx] { return fx.wait(); });
         EXPECT_FALSE(rig.seen) << "the second signal was stored too";
         rig.cancel();
         rig.finish();
       }},
      {"cancelled through its slot", {}, [](auto& fx) { fx.rig.cancel(); }, Seen{End::Aborted}, signal_is_kept},
      {"lost a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.other.notify_one(); },
       Seen{End::Lost}, signal_is_kept},
      {"won a select", [](auto& fx) { fx.select = true; }, [](auto& fx) { fx.notify.notify_one(); },
       Seen{End::Value}},
      {"runtime shut down", {}, [](auto& fx) { fx.rig.shut_down(); }, std::nullopt, signal_is_kept},
  };
  run_cases(cases);
}

// ===========================================================================
// CancellationToken

struct TokenFx {
  sync::CancellationToken token;
  sync::Notify other;
  bool select = false;

  asio::awaitable<Seen> wait() {
    error_code ec;
    if (!select) {
      co_await token.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return from_ec(ec);
    }
    auto r = co_await (token.async_wait() || other.async_wait());
    co_return r.index() == 0 ? Seen{End::Value} : Seen{End::Lost};
  }
  Rig rig;
};

// The token is still usable, and once cancelled every new wait finishes at once.
void token_still_cancels(TokenFx& fx) {
  EXPECT_FALSE(fx.token.is_cancelled());
  fx.token.cancel();
  EXPECT_TRUE(fx.token.is_cancelled());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(wait_on_new_runtime([&fx]() -> asio::awaitable<Seen> {
                co_await fx.token.async_wait();
                co_return Seen{End::Value};
              }),
              Seen{End::Value});
}

TEST(SyncCancellationToken, WaysAWaitEnds) {
  const Case<TokenFx> cases[] = {
      {"cancelled before the wait", [](auto& fx) { fx.token.cancel(); }, {}, Seen{End::Value}},
      {"cancelled after the wait parked", {}, [](auto& fx) { fx.token.cancel(); }, Seen{End::Value}},
      {"cancelled twice", {},
       [](auto& fx) {
         fx.token.cancel();
         fx.token.cancel();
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

struct QueueFx {
  sync::Queue<int>::Sender tx;
  sync::Queue<int>::Receiver rx;
  std::optional<sync::Queue<int>::Sender> tx2;
  sync::Notify other;
  bool select = false;

  QueueFx() { std::tie(tx, rx) = sync::Queue<int>::create(); }

  asio::awaitable<Seen> wait() {
    if (!select) co_return from_optional(co_await rx.receive());
    auto r = co_await (rx.receive() || other.async_wait());
    co_return r.index() == 0 ? from_optional(std::get<0>(r)) : Seen{End::Lost};
  }
  void drop_sender() { tx = {}; }
  Rig rig;
};

// A value sent later reaches the receiver, and so does the end.
void queue_keeps_values(QueueFx& fx) {
  bool ready = false;
  fx.rx.on_ready([&ready] { ready = true; });
  EXPECT_EQ(fx.tx.send(7), std::nullopt);
  EXPECT_TRUE(ready);
  EXPECT_EQ(fx.rx.try_receive(), 7);
  EXPECT_EQ(fx.tx.send(8), std::nullopt);
  fx.drop_sender();
  EXPECT_EQ(wait_on_new_runtime([&fx]() -> asio::awaitable<Seen> { co_return from_optional(co_await fx.rx.receive()); }),
            (Seen{End::Value, 8}));
  EXPECT_EQ(wait_on_new_runtime([&fx]() -> asio::awaitable<Seen> { co_return from_optional(co_await fx.rx.receive()); }),
            Seen{End::NoValue});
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
      {"last sender dropped before the wait", [](auto& fx) { fx.drop_sender(); }, {}, Seen{End::NoValue}},
      {"last sender dropped after the wait parked", {}, [](auto& fx) { fx.drop_sender(); }, Seen{End::NoValue}},
      {"queued values outlive the senders",
       [](auto& fx) {
         fx.tx.send(1);
         fx.drop_sender();
       },
       {}, (Seen{End::Value, 1}), [](auto& fx) { EXPECT_TRUE(fx.rx.finished()); }},
      {"a copy of the sender keeps the queue open",
       [](auto& fx) { fx.tx2 = fx.tx; },
       [](auto& fx) {
         fx.drop_sender();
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

// ===========================================================================
// OneShot

struct OneShotFx {
  sync::OneShot<int>::Sender tx;
  sync::OneShot<int>::Receiver rx;
  sync::Notify other;
  bool select = false;

  OneShotFx() { std::tie(tx, rx) = sync::OneShot<int>::create(); }

  asio::awaitable<Seen> wait() {
    if (!select) co_return from_optional(co_await rx.receive());
    auto r = co_await (rx.receive() || other.async_wait());
    co_return r.index() == 0 ? from_optional(std::get<0>(r)) : Seen{End::Lost};
  }
  Rig rig;
};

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

TEST(SyncSenders, SendHandsTheValueBackOnceTheReceiverIsGone) {
  const struct {
    const char* name;
    bool destroy;  // destroy the receiver rather than close it
  } cases[] = {{"closed", false}, {"destroyed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto [tx, rx] = sync::Queue<std::unique_ptr<int>>::create();
      tx.send(std::make_unique<int>(1));
      auto r = std::make_optional(std::move(rx));
      EXPECT_FALSE(tx.is_closed());
      if (c.destroy)
        r.reset();
      else
        r->close();
      EXPECT_TRUE(tx.is_closed());
      auto back = tx.send(std::make_unique<int>(2));
      ASSERT_TRUE(back && *back);
      EXPECT_EQ(**back, 2);
    }
    {
      auto [tx, rx] = sync::OneShot<std::unique_ptr<int>>::create();
      auto r = std::make_optional(std::move(rx));
      EXPECT_FALSE(tx.receiver_gone());
      if (c.destroy)
        r.reset();
      else
        r->close();
      EXPECT_TRUE(tx.receiver_gone());
      auto back = tx.send(std::make_unique<int>(3));
      ASSERT_TRUE(back && *back);
      EXPECT_EQ(**back, 3);
    }
  }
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

// ===========================================================================
// Ready callbacks

// One primitive's callback registration and the event that makes it ready;
// `fire` may be called more than once.
struct Probe {
  std::function<void(std::move_only_function<void()>)> arm;
  std::function<void()> fire;
};

TEST(SyncCallbacks, CalledOnceAtOnceOrOnTheFiringThread) {
  const struct {
    const char* name;
    std::function<Probe()> make;
  } cases[] = {
      {"Notify signal",
       [] {
         sync::Notify n;
         return Probe{[n](auto f) { n.on_signal(std::move(f)); }, [n] { n.notify_one(); }};
       }},
      {"Queue value",
       [] {
         auto [tx, rx] = sync::Queue<int>::create();
         auto r = std::make_shared<sync::Queue<int>::Receiver>(std::move(rx));
         return Probe{[r](auto f) { r->on_ready(std::move(f)); }, [tx] { tx.send(1); }};
       }},
      {"Queue last sender dropped",
       [] {
         auto [tx, rx] = sync::Queue<int>::create();
         auto r = std::make_shared<sync::Queue<int>::Receiver>(std::move(rx));
         auto s = std::make_shared<sync::Queue<int>::Sender>(std::move(tx));
         return Probe{[r](auto f) { r->on_ready(std::move(f)); }, [s] { *s = {}; }};
       }},
      {"OneShot value",
       [] {
         auto [tx, rx] = sync::OneShot<int>::create();
         auto r = std::make_shared<sync::OneShot<int>::Receiver>(std::move(rx));
         auto s = std::make_shared<sync::OneShot<int>::Sender>(std::move(tx));
         return Probe{[r](auto f) { r->on_ready(std::move(f)); }, [s] { s->send(1); }};
       }},
      {"OneShot sender dropped",
       [] {
         auto [tx, rx] = sync::OneShot<int>::create();
         auto r = std::make_shared<sync::OneShot<int>::Receiver>(std::move(rx));
         auto s = std::make_shared<sync::OneShot<int>::Sender>(std::move(tx));
         return Probe{[r](auto f) { r->on_ready(std::move(f)); }, [s] { *s = {}; }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("already ready");
      Probe p = c.make();
      p.fire();
      std::vector<std::thread::id> calls;
      p.arm([&calls] { calls.push_back(std::this_thread::get_id()); });
      EXPECT_EQ(calls, std::vector{std::this_thread::get_id()});
      p.fire();
      EXPECT_EQ(calls.size(), 1u);
    }
    {
      SCOPED_TRACE("ready later");
      Probe p = c.make();
      std::mutex m;
      std::vector<std::thread::id> calls;
      p.arm([&] {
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

  const struct {
    const char* name;
    // Starts a wait on the runtime and returns it with the event that ends it.
    std::function<std::pair<std::future<Seen>, std::function<void()>>(asio::io_context&)> round;
  } cases[] = {
      {"Notify",
       [](asio::io_context& ioc) {
         sync::Notify n;
         auto f = asio::co_spawn(
             ioc, [n]() -> asio::awaitable<Seen> { co_await n.async_wait(); co_return Seen{End::Value}; },
             asio::use_future);
         return std::pair{std::move(f), std::function<void()>([n] { n.notify_one(); })};
       }},
      {"CancellationToken",
       [](asio::io_context& ioc) {
         sync::CancellationToken t;
         auto f = asio::co_spawn(
             ioc, [t]() -> asio::awaitable<Seen> { co_await t.async_wait(); co_return Seen{End::Value}; },
             asio::use_future);
         return std::pair{std::move(f), std::function<void()>([t] { t.cancel(); })};
       }},
      {"Queue",
       [](asio::io_context& ioc) {
         auto [tx, rx] = sync::Queue<int>::create();
         auto r = std::make_shared<sync::Queue<int>::Receiver>(std::move(rx));
         auto f = asio::co_spawn(
             ioc, [r]() -> asio::awaitable<Seen> { co_return from_optional(co_await r->receive()); },
             asio::use_future);
         return std::pair{std::move(f), std::function<void()>([tx] { tx.send(0); })};
       }},
      {"Queue end",
       [](asio::io_context& ioc) {
         auto [tx, rx] = sync::Queue<int>::create();
         auto r = std::make_shared<sync::Queue<int>::Receiver>(std::move(rx));
         auto s = std::make_shared<sync::Queue<int>::Sender>(std::move(tx));
         auto f = asio::co_spawn(
             ioc, [r]() -> asio::awaitable<Seen> {
               auto v = co_await r->receive();
               co_return v ? Seen{End::Lost} : Seen{End::Value};
             },
             asio::use_future);
         return std::pair{std::move(f), std::function<void()>([s] { *s = {}; })};
       }},
      {"OneShot",
       [](asio::io_context& ioc) {
         auto [tx, rx] = sync::OneShot<int>::create();
         auto r = std::make_shared<sync::OneShot<int>::Receiver>(std::move(rx));
         auto s = std::make_shared<sync::OneShot<int>::Sender>(std::move(tx));
         auto f = asio::co_spawn(
             ioc, [r]() -> asio::awaitable<Seen> { co_return from_optional(co_await r->receive()); },
             asio::use_future);
         return std::pair{std::move(f), std::function<void()>([s] { s->send(0); })};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRounds; ++i) {
      auto [f, fire] = c.round(ioc);
      fire();
      ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready) << "round " << i;
      EXPECT_EQ(f.get(), Seen{End::Value});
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

// Runtimes shutting down while other threads fire the primitives their
// coroutines wait on: no crash, no leak, and nothing completes on a dead runtime.
TEST(SyncRaces, RuntimeShutdownWhileAnotherThreadFires) {
  for (int round = 0; round < 100; ++round) {
    sync::Notify n;
    sync::CancellationToken t;
    auto [tx, rx] = sync::Queue<int>::create();
    auto r = std::make_shared<sync::Queue<int>::Receiver>(std::move(rx));
    std::atomic<bool> go{false};
    std::thread firing;
    {
      asio::io_context ioc;
      asio::co_spawn(ioc, [n]() -> asio::awaitable<void> { co_await n.async_wait(); }, asio::detached);
      asio::co_spawn(ioc, [t]() -> asio::awaitable<void> { co_await t.async_wait(); }, asio::detached);
      asio::co_spawn(ioc, [r]() -> asio::awaitable<void> { co_await r->receive(); }, asio::detached);
      ioc.poll();
      firing = std::thread([&, tx = std::move(tx)]() mutable {
        while (!go) std::this_thread::yield();
        n.notify_one();
        t.cancel();
        tx.send(1);
        tx = {};
      });
      go = true;
    }
    firing.join();
  }
}

}  // namespace
