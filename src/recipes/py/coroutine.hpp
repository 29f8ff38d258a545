// The awaitable returned by every awaitable method: a small state machine
// (the body) driven by the caller's asyncio loop. A body never blocks: it
// waits on something a runtime thread completes, and that thread wakes the
// coroutine through the loop's wake-up queue: an eventfd the loop watches, so
// no interpreter lock is needed (or loop.call_soon_threadsafe on a loop that
// watches no files). Most bodies are Steps coroutines (steps.hpp); work
// that runs on a runtime comes from run_task (task.hpp). One dropped before
// anything drove it warns, as a Python coroutine never awaited does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "recipes/py/python.hpp"

namespace velmora::py {

class LoopWakeups;

// Where the current suspension waits: the loop and its future.
class WakerSlot {
 public:
  // Called from any thread when what the body waits for is ready. Takes the
  // interpreter lock only on a loop that watches no files, and never once the
  // interpreter is exiting.
  void wake();

  // Before each poll (interpreter lock held): forget the last future.
  void reset();
  // After a pending poll: park on `future`, unless a wake came in meanwhile
  // (Woken), or the loop's wake-up queue cannot be made (Failed, with the
  // Python exception set).
  enum class Parked { Parked, Woken, Failed };
  Parked park(PyObject* loop, PyObject* future);
  // The future parked on, until the wake for it (interpreter lock held).
  Ref parked();

 private:
  std::mutex mutex_;
  bool woken_ = false;
  // An owned reference, handed to `wakeups_` by the wake. The future keeps
  // its loop alive, and the loop its wake-up queue.
  PyObject* future_ = nullptr;
  std::shared_ptr<LoopWakeups> wakeups_;
};

class Waker {
 public:
  explicit Waker(std::shared_ptr<WakerSlot> slot) : slot_(std::move(slot)) {}
  // A callable for a runtime primitive's ready callback.
  std::function<void()> callback() const {
    return [slot = slot_] { slot->wake(); };
  }

 private:
  std::shared_ptr<WakerSlot> slot_;
};

struct Pending {};
// An exception for the await expression to raise.
struct Raised {
  Ref exception;
};
// Takes the exception pending on this thread (there must be one).
Raised take_raised();

// What one poll gives: still waiting, the value of the await, or its exception.
using Poll = std::variant<Pending, Ref, Raised>;

// A new reference as the value, or the exception pending when it is null.
inline Poll value_or_raised(PyObject* o) {
  if (!o) return take_raised();
  return Ref::steal(o);
}

class Body {
 public:
  virtual ~Body() = default;
  // Runs until the body completes or must wait; `waker` wakes the coroutine.
  virtual Poll poll(const Waker& waker) = 0;
};

// A new coroutine object; `qualifier` is the class name for methods, or null.
// Both are static strings (literals, or names that live as long as the module).
PyObject* make_coroutine(std::unique_ptr<Body> body, const char* name, const char* qualifier);

PyTypeObject* coroutine_type();

// A coroutine whose body is `job`, polled on the Python thread: `job` has
// `Poll poll(const Waker&)` and owns what the method needs (the receiver's
// borrow, its arguments). For work that only waits on channels a runtime
// thread fills; work that must run on a runtime goes through run_task.
template <class Job>
PyObject* run_polled(const char* name, const char* qualifier, Job job) {
  struct Polled final : Body {
    explicit Polled(Job j) : job(std::move(j)) {}
    Poll poll(const Waker& waker) override { return job.poll(waker); }
    Job job;
  };
  return make_coroutine(std::make_unique<Polled>(std::move(job)), name, qualifier);
}

}  // namespace velmora::py
