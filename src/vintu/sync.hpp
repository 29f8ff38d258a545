// Small synchronisation primitives for the channel's tasks, awaitable from
// Asio coroutines and usable from any thread:
//   Notify              one stored signal, released to one waiter
//   CancellationToken   a permanent, broadcast cancellation
//   Queue<T>            unbounded multi-producer, single-consumer queue, whose
//                       gated senders can be shut out while the others go on
//   OneShot<T>          a single value from one producer to one consumer
// Every asynchronous wait honours Asio's per-operation cancellation, so they
// compose with `||` from experimental::awaitable_operators.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vintu::sync {

namespace asio = boost::asio;
using boost::system::error_code;

// Parked waiters of one primitive; guarded by the primitive's mutex.
class WaitList {
 public:
  struct Entry {
    std::mutex mutex;  // between a firing thread and the runtime's shutdown
    std::move_only_function<void(error_code)> fire;
    bool done = false;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  // Most primitives have one waiter at a time: it is kept in place.
  using Entries = boost::container::small_vector<EntryPtr, 1>;

  void push(EntryPtr e) { entries_.push_back(std::move(e)); }
  bool empty() const { return entries_.empty(); }
  EntryPtr pop_front() {
    EntryPtr e = std::move(entries_.front());
    entries_.erase(entries_.begin());
    return e;
  }
  Entries take_all() {
    Entries all;
    all.swap(entries_);
    return all;
  }
  bool remove(const EntryPtr& e) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (*it == e) {
        entries_.erase(it);
        return true;
      }
    return false;
  }

  // Completes an entry outside the owner's lock. False when the entry was
  // already dropped with its runtime: a wake-one must then wake the next one.
  // The entry's lock is held while the handler is posted, so a runtime that
  // shuts down meanwhile waits in drop() until the post is done rather than
  // being freed under it.
  static bool fire(const EntryPtr& e, error_code ec = {}) {
    std::lock_guard lock(e->mutex);
    if (e->done) return false;
    e->done = true;
    auto f = std::move(e->fire);
    f(ec);
    return true;
  }

  // Drops an entry's handler without running it.
  static void drop(const EntryPtr& e) {
    std::move_only_function<void(error_code)> f;
    std::lock_guard lock(e->mutex);
    if (e->done) return;
    e->done = true;
    f = std::move(e->fire);
  }

 private:
  Entries entries_;
};

// Objects of one runtime that keep handlers outside the runtime's queues. Such
// a handler is often a coroutine that owns the very object it waits on, and the
// runtime's shutdown destroys only what its queues hold; this service applies
// `Drop` to every such object still alive when the runtime shuts down, which
// destroys those handlers without running them.
template <class T, class Drop>
class DropAtShutdown : public asio::execution_context::service {
 public:
  using key_type = DropAtShutdown;
  inline static asio::execution_context::id id;

  explicit DropAtShutdown(asio::execution_context& ctx) : service(ctx) {}

  template <class Executor>
  static DropAtShutdown& of(const Executor& ex) {
    return asio::use_service<DropAtShutdown>(asio::query(ex, asio::execution::context));
  }

  void add(const std::shared_ptr<T>& t) {
    std::lock_guard lock(mutex_);
    if (objects_.size() >= prune_at_) {
      std::erase_if(objects_, [](const auto& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, objects_.size() * 2);
    }
    objects_.push_back(t);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<T>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(objects_);
    }
    for (auto& w : all)
      if (auto t = w.lock()) Drop{}(t);
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<T>> objects_;
  std::size_t prune_at_ = 64;
};

struct DropEntry {
  void operator()(const WaitList::EntryPtr& e) const { WaitList::drop(e); }
};
// The waits parked on these primitives by coroutines of one runtime.
using ParkedWaits = DropAtShutdown<WaitList::Entry, DropEntry>;

namespace detail {

// Starts an asynchronous wait on a primitive whose state is `S` (with members
// `mutex` and `waiters`). `ready(state)` runs under the lock: when true the
// wait completes at once; otherwise the waiter is parked until fired.
template <class S, class Ready, class Token>
auto async_wait(std::shared_ptr<S> st, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [st = std::move(st), ready = std::move(ready)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler, asio::system_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto entry = std::make_shared<WaitList::Entry>();
        // Deferred, not posted: fired on a thread of the waiter's own runtime
        // (a reader handing work to its writer), the waiter runs next on that
        // thread instead of waking another one; from any other thread the two
        // are the same.
        entry->fire = [h = std::move(handler), ex](error_code ec) mutable {
          asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        {
          std::unique_lock lock(st->mutex);
          if (!ready(*st)) {
            if constexpr (!std::is_same_v<decltype(ex), asio::system_executor>)
              ParkedWaits::of(ex).add(entry);
            if (slot.is_connected()) {
              slot.assign([st, weak = std::weak_ptr<WaitList::Entry>(entry)](asio::cancellation_type) {
                auto e = weak.lock();
                if (!e) return;
                std::unique_lock lock(st->mutex);
                if (!st->waiters.remove(e)) return;
                lock.unlock();
                WaitList::fire(e, asio::error::operation_aborted);
              });
            }
            st->waiters.push(std::move(entry));
            return;
          }
        }
        WaitList::fire(entry);
      },
      token);
}

// Calls f once, at once when `ready(state)` holds (checked under the lock),
// otherwise from the thread that later fires the parked waiter.
template <class S, class Ready>
void call_when(const std::shared_ptr<S>& st, Ready ready, std::move_only_function<void()> f) {
  auto entry = std::make_shared<WaitList::Entry>();
  entry->fire = [f = std::move(f)](error_code) mutable { f(); };
  {
    std::lock_guard lock(st->mutex);
    if (!ready(*st)) {
      st->waiters.push(std::move(entry));
      return;
    }
  }
  WaitList::fire(entry);
}

}  // namespace detail

// ---------------------------------------------------------------------------

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}

  // Releases one waiter, or stores the signal for the next one.
  void notify_one() const {
    for (;;) {
      WaitList::EntryPtr e;
      {
        std::lock_guard lock(st_->mutex);
        if (st_->waiters.empty()) {
          st_->stored = true;
          return;
        }
        e = st_->waiters.pop_front();
      }
      if (WaitList::fire(e)) return;
    }
  }

  // Completes with success when signalled (consuming the signal).
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return detail::async_wait(
        st_, [](State& s) { return std::exchange(s.stored, false); }, std::forward<Token>(token));
  }

  // Calls f once (on the notifying thread) when signalled.
  void on_signal(std::move_only_function<void()> f) const {
    detail::call_when(st_, [](State& s) { return std::exchange(s.stored, false); }, std::move(f));
  }

 private:
  struct State {
    std::mutex mutex;
    bool stored = false;
    WaitList waiters;
  };
  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------

class CancellationToken {
 public:
  CancellationToken() : st_(std::make_shared<State>()) {}

  void cancel() const {
    WaitList::Entries all;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->cancelled) return;
      st_->cancelled = true;
      all = st_->waiters.take_all();
    }
    for (auto& e : all) WaitList::fire(e);
  }
  bool is_cancelled() const {
    std::lock_guard lock(st_->mutex);
    return st_->cancelled;
  }
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) const {
    return detail::async_wait(st_, [](State& s) { return s.cancelled; }, std::forward<Token>(token));
  }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    WaitList waiters;
  };
  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------

// First-in first-out storage in two vectors: values are pushed onto `in`, and
// taken from the back of `out`, which is refilled from `in` in reverse when
// empty. Once both have grown, a push costs no allocation (a deque of large
// values allocates a block for each). Room beyond `kKeptRoom` bytes a vector
// is given back whenever the queue runs empty: a burst (requests made faster
// than they leave, or while no connection is up) would otherwise keep the
// room it needed at its peak for as long as the queue lives.
template <class T>
class Fifo {
 public:
  static constexpr std::size_t kKeptRoom = std::size_t{64} << 10;

  bool empty() const { return in_.empty() && out_.empty(); }
  void push_back(T v) { in_.push_back(std::move(v)); }
  T& front() {
    refill();
    return out_.back();
  }
  void pop_front() {
    refill();
    out_.pop_back();
    if (out_.empty() && in_.empty()) {
      give_back_room(in_);
      give_back_room(out_);
    }
  }
  // The values it has room for without allocating.
  std::size_t room() const { return in_.capacity() + out_.capacity(); }
  void swap(Fifo& o) noexcept {
    in_.swap(o.in_);
    out_.swap(o.out_);
  }
  // Takes out, in order, the values `pick` chooses; the others keep theirs.
  // Should memory run out, it does so before any value has moved.
  template <class Pick>
  std::vector<T> take_if(Pick pick) {
    std::vector<T> taken;
    std::vector<T> kept;
    taken.reserve(in_.size() + out_.size());
    kept.reserve(in_.size() + out_.size());
    while (!empty()) {
      T& v = front();
      (pick(std::as_const(v)) ? taken : kept).push_back(std::move(v));
      pop_front();
    }
    in_.swap(kept);
    return taken;
  }

 private:
  void refill() {
    if (!out_.empty()) return;
    out_.swap(in_);
    std::reverse(out_.begin(), out_.end());
  }
  static void give_back_room(std::vector<T>& v) {
    if (v.capacity() * sizeof(T) > kKeptRoom) std::vector<T>().swap(v);
  }
  std::vector<T> in_;
  std::vector<T> out_;
};

template <class T>
class Queue {
  struct State {
    std::mutex mutex;
    Fifo<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool gate_shut = false;  // gated senders are refused from now on
    WaitList waiters;
    std::move_only_function<void()> on_receiver_gone;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
    // A copy of an empty (default or moved-from) sender is empty too.
    Sender(const Sender& o) : st_(o.st_), gated_(o.gated_) {
      if (!st_) return;
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)), gated_(o.gated_) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(st_, o.st_);
      std::swap(gated_, o.gated_);
      return *this;
    }
    ~Sender() { release(); }

    // A further sender of this queue that `shut_gate` shuts out.
    Sender gated() const {
      Sender s(*this);
      s.gated_ = true;
      return s;
    }

    // Queues the value; when the receiver is gone, or this sender is gated
    // and the gate shut, hands it back.
    std::optional<T> send(T value) const {
      // Every waiter is woken: a poller that gave up leaves its registration
      // behind, and it must not take the wake-up of the one that waits now.
      WaitList::Entries all;
      {
        std::lock_guard lock(st_->mutex);
        if (!st_->receiver_alive || (gated_ && st_->gate_shut)) return std::optional<T>(std::move(value));
        st_->items.push_back(std::move(value));
        all = st_->waiters.take_all();
      }
      for (auto& e : all) WaitList::fire(e);
      return std::nullopt;
    }
    bool is_closed() const {
      std::lock_guard lock(st_->mutex);
      return !st_->receiver_alive;
    }

    // Refuses every gated sender from now on, and takes out of the queue the
    // values `pick` chooses, in order. Both at once: a gated send either
    // comes before, and may be taken, or is refused. The other senders and
    // the receiver go on as before. Should memory run out, the gate stays
    // open and the queue as it was, so that a later call can do it all.
    template <class Pick>
    std::vector<T> shut_gate(Pick pick) const {
      std::lock_guard lock(st_->mutex);
      std::vector<T> taken = st_->items.take_if(pick);
      st_->gate_shut = true;
      return taken;
    }

    // Calls f once, on the thread that drops the receiver, should it go while
    // the queue still has a sender (one callback per queue; a later one
    // replaces it). False, and f is not kept, when the receiver is gone already.
    bool on_receiver_gone(std::move_only_function<void()> f) const {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return false;
      st_->on_receiver_gone = std::move(f);
      return true;
    }

   private:
    void release() {
      if (!st_) return;
      WaitList::Entries all;
      std::move_only_function<void()> unwatched;
      {
        std::lock_guard lock(st_->mutex);
        if (--st_->senders == 0) {
          all = st_->waiters.take_all();
          unwatched = std::move(st_->on_receiver_gone);
        }
      }
      for (auto& e : all) WaitList::fire(e);
      st_.reset();
    }
    std::shared_ptr<State> st_;
    bool gated_ = false;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      st_ = std::move(o.st_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next value, or nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        if (auto v = try_receive()) co_return v;
        if (finished()) co_return std::nullopt;
        error_code ec;
        co_await detail::async_wait(
            st_, [](State& s) { return !s.items.empty() || s.senders == 0; },
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;  // cancelled: the caller's select has moved on
      }
    }

    // Waits until a value or the end is there, without taking anything, so it
    // can lose a race in a select without losing a value.
    asio::awaitable<void> wait_ready() {
      error_code ec;
      co_await detail::async_wait(
          st_, [](State& s) { return !s.items.empty() || s.senders == 0; },
          asio::redirect_error(asio::use_awaitable, ec));
    }

    std::optional<T> try_receive() {
      std::lock_guard lock(st_->mutex);
      if (st_->items.empty()) return std::nullopt;
      T v = std::move(st_->items.front());
      st_->items.pop_front();
      return v;
    }
    bool finished() const {
      std::lock_guard lock(st_->mutex);
      return st_->items.empty() && st_->senders == 0;
    }

    // Calls f once (on the producing thread) when a value or the end is there.
    void on_ready(std::move_only_function<void()> f) {
      detail::call_when(st_, [](State& s) { return !s.items.empty() || s.senders == 0; }, std::move(f));
    }

    // For a caller that polls from outside Asio: the next value, or the end
    // (an empty inner optional), or nothing yet, and then `wake` is called
    // once when there is something.
    std::optional<std::optional<T>> poll(std::move_only_function<void()> wake) {
      if (auto v = try_receive()) return std::optional<T>(std::move(*v));
      if (finished()) return std::optional<T>();
      on_ready(std::move(wake));
      return std::nullopt;
    }

    // Drops the receiving side: queued values are discarded, senders fail.
    void close() {
      if (!st_) return;
      Fifo<T> dropped;
      std::move_only_function<void()> gone;
      {
        std::lock_guard lock(st_->mutex);
        st_->receiver_alive = false;
        dropped.swap(st_->items);
        gone = std::move(st_->on_receiver_gone);
      }
      st_.reset();
      if (gone) gone();
    }

   private:
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> create() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

// ---------------------------------------------------------------------------

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;
    std::move_only_function<void()> on_receiver_gone;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      drop();
      st_ = std::move(o.st_);
      return *this;
    }
    ~Sender() { drop(); }

    // Delivers the value; hands it back when the receiver is gone.
    std::optional<T> send(T value) {
      if (!st_) return std::optional<T>(std::move(value));
      WaitList::Entries all;
      std::move_only_function<void()> unwatched;
      {
        std::lock_guard lock(st_->mutex);
        if (!st_->receiver_alive) return std::optional<T>(std::move(value));
        st_->value.emplace(std::move(value));
        st_->sender_alive = false;
        all = st_->waiters.take_all();
        unwatched = std::move(st_->on_receiver_gone);
      }
      st_.reset();
      for (auto& e : all) WaitList::fire(e);
      return std::nullopt;
    }
    bool receiver_gone() const {
      std::lock_guard lock(st_->mutex);
      return !st_->receiver_alive;
    }

    // Calls f once, on the thread that drops the receiver, should it go
    // before this sender has sent or gone. False, and f is not kept, when the
    // receiver is gone already.
    bool on_receiver_gone(std::move_only_function<void()> f) const {
      if (!st_) return false;
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return false;
      st_->on_receiver_gone = std::move(f);
      return true;
    }

   private:
    void drop() {
      if (!st_) return;
      WaitList::Entries all;
      std::move_only_function<void()> unwatched;
      {
        std::lock_guard lock(st_->mutex);
        st_->sender_alive = false;
        all = st_->waiters.take_all();
        unwatched = std::move(st_->on_receiver_gone);
      }
      st_.reset();
      for (auto& e : all) WaitList::fire(e);
    }
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      st_ = std::move(o.st_);
      return *this;
    }
    ~Receiver() { close(); }

    // Whether the value arrived or the sender went away without one.
    bool ready() const {
      std::lock_guard lock(st_->mutex);
      return st_->value.has_value() || !st_->sender_alive;
    }
    // The value once ready; nothing when the sender went away without one.
    std::optional<T> take() {
      std::lock_guard lock(st_->mutex);
      return std::exchange(st_->value, std::nullopt);
    }

    asio::awaitable<std::optional<T>> receive() {
      error_code ec;
      co_await detail::async_wait(
          st_, [](State& s) { return s.value.has_value() || !s.sender_alive; },
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;  // cancelled: the caller's select has moved on
      co_return take();
    }

    // Calls f once (on the sending thread, or at once) when ready.
    void on_ready(std::move_only_function<void()> f) {
      detail::call_when(st_, [](State& s) { return s.value.has_value() || !s.sender_alive; }, std::move(f));
    }

    // For a caller that polls from outside Asio: what arrived (an empty inner
    // optional when the sender went away without a value), or nothing yet, and
    // then `wake` is called once when ready.
    std::optional<std::optional<T>> poll(std::move_only_function<void()> wake) {
      if (ready()) return take();
      on_ready(std::move(wake));
      return std::nullopt;
    }

    void close() {
      if (!st_) return;
      std::move_only_function<void()> gone;
      {
        std::lock_guard lock(st_->mutex);
        st_->receiver_alive = false;
        st_->value.reset();
        st_->waiters.take_all();
        gone = std::move(st_->on_receiver_gone);
      }
      st_.reset();
      if (gone) gone();
    }

   private:
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> create() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace vintu::sync
