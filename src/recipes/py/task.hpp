// Awaitable methods whose work is a C++ coroutine on a runtime.
//
// run_task(name, qualifier, job) returns the Python coroutine object. `job`
// owns what the method needs (the receiver's borrow, its arguments, shares of
// a client) and says how to start the work and how to give its value to
// Python:
//
//   struct Job {
//     // First poll, on the Python thread with the interpreter lock held.
//     // Nothing has run before; the work is started right after, unless
//     // the launch says why it cannot start (refuse).
//     Launch<T, E> start();
//     // When the value is in, on the Python thread with the lock held.
//     Poll finish(T value);
//   };
//
// An error E is raised from the await with `raised(e)` (found by
// argument-dependent lookup). The work runs on `Launch::executor` and must not
// own Python objects: it may outlive the coroutine and ends on a runtime
// thread. Dropping the coroutine before the work finished cancels the work
// (terminal cancellation, delivered on the runtime); the job is released with
// the coroutine.
//
// The result is handed over from a plain handler posted to the runtime, never
// from inside a coroutine frame: the wake-up it triggers may take the
// interpreter lock, and nothing that unwinds from there may meet a
// coroutine's catch-all.
//
// Work that throws (an allocation on the runtime that fails) fails its own
// await only: the exception is handed over as a result is, and raised on the
// Python thread by the rule of boundary.hpp (MemoryError for memory).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "recipes/py/coroutine.hpp"
#include "recipes/py/fork.hpp"

namespace velmora::py {

template <class T, class E>
struct Launch {
  boost::asio::any_io_executor executor;
  boost::asio::awaitable<std::expected<T, E>> work;
  // Set instead of the two above when the work cannot start: the await
  // raises it, and nothing runs.
  std::optional<E> refused = std::nullopt;

  static Launch refuse(E e) { return Launch{{}, {}, std::move(e)}; }
};

namespace detail {

template <class J>
struct LaunchOf {
  using type = decltype(std::declval<J&>().start());
};
template <class L>
struct LaunchTypes;
template <class T, class E>
struct LaunchTypes<Launch<T, E>> {
  using Value = T;
  using Error = E;
};

// Between a task body (Python side) and its work (runtime side).
template <class R>
struct Handover {
  std::mutex mutex;
  std::optional<R> result;
  std::exception_ptr failure;  // what the work threw instead
  std::function<void()> wake;
  bool abandoned = false;  // the body is gone: nobody takes the result

  void deliver(R r) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;
      result.emplace(std::move(r));
      w = wake;
    }
    w();
  }
  void fail(std::exception_ptr e) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;  // a cancelled operation may end so once the body is gone
      failure = std::move(e);
      w = wake;
    }
    w();
  }
  std::optional<R> take() {
    std::lock_guard lock(mutex);
    return std::exchange(result, std::nullopt);
  }
  std::exception_ptr take_failure() {
    std::lock_guard lock(mutex);
    return std::exchange(failure, nullptr);
  }
};

template <class R>
boost::asio::awaitable<void> run_work(boost::asio::awaitable<R> work, std::shared_ptr<Handover<R>> handover,
                                      boost::asio::any_io_executor ex) {
  R r = co_await std::move(work);
  boost::asio::post(ex, [handover = std::move(handover), r = std::move(r)]() mutable { handover->deliver(std::move(r)); });
}

template <class Job>
class TaskBody final : public Body {
  using L = typename LaunchOf<Job>::type;
  using T = typename LaunchTypes<L>::Value;
  using E = typename LaunchTypes<L>::Error;
  using R = std::expected<T, E>;

 public:
  explicit TaskBody(Job job) : job_(std::move(job)) {}

  ~TaskBody() override {
    if (!cancel_) return;
    if (launched_in_.inherited()) {
      // Launched by the parent of this forked process, on a runtime the
      // child leaves alone: nothing is posted there, not even the
      // cancellation, and what the work shares is never released.
      abandon(std::move(ex_));
      abandon(std::move(cancel_));
      abandon(std::move(handover_));
      return;
    }
    {
      std::lock_guard lock(handover_->mutex);
      handover_->abandoned = true;
    }
    if (done_) return;
    try {
      boost::asio::post(ex_, [cancel = cancel_] { cancel->emit(boost::asio::cancellation_type::terminal); });
    } catch (const std::bad_alloc&) {
      // No memory for the handler: the work is not stopped, but runs to its
      // end, and its result, abandoned above, is dropped there.
    }
  }

  Poll poll(const Waker& waker) override {
    if (!cancel_) {
      handover_->wake = waker.callback();
      L launch = job_.start();
      if (launch.refused) return raised(std::move(*launch.refused));
      launched_in_ = Owner();
      // On a strand of its own, so that the cancellation below reaches the
      // work from the thread that runs it.
      ex_ = boost::asio::make_strand(launch.executor);
      cancel_ = std::make_shared<boost::asio::cancellation_signal>();
      auto handover = handover_;
      boost::asio::co_spawn(ex_, run_work<R>(std::move(launch.work), std::move(handover), ex_),
                            // The handler keeps the signal alive for as long as the work's frames use its slot.
                            boost::asio::bind_cancellation_slot(cancel_->slot(), [h = handover_, c = cancel_, ex = ex_](std::exception_ptr e) {
                              if (e) boost::asio::post(ex, [h, e] { h->fail(e); });
                            }));
    }
    if (std::exception_ptr e = handover_->take_failure()) {
      done_ = true;
      std::rethrow_exception(e);
    }
    std::optional<R> r = handover_->take();
    if (!r) return Pending{};
    done_ = true;
    if (!*r) return raised(r->error());
    return job_.finish(std::move(**r));
  }

 private:
  Job job_;  // declared first: released last, after the executor below
  std::shared_ptr<Handover<R>> handover_ = std::make_shared<Handover<R>>();
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;
  boost::asio::any_io_executor ex_;
  Owner launched_in_;
  bool done_ = false;
};

}  // namespace detail

template <class Job>
PyObject* run_task(const char* name, const char* qualifier, Job job) {
  return make_coroutine(std::make_unique<detail::TaskBody<Job>>(std::move(job)), name, qualifier);
}

}  // namespace velmora::py
