// An awaitable method written as straight-line C++20 code: a coroutine
// returning Steps, driven by the method's Python coroutine object on the
// Python thread with the interpreter lock held. It starts at the first poll
// (nothing runs before the await is driven), suspends only in a `co_await` of
// a Steps::Wait, and ends with `co_return` of the await's value or exception
// (a py::Poll). Dropping the Python coroutine destroys the frame, and with it
// whatever the frame waits on, exactly as dropping a hand-written body would.
//
// g++ 12 mistranslates a few coroutine shapes met in this code base; keep to
// the shape after each arrow:
//   - a lambda, inside a coroutine, that captures a parameter of it -> a
//     named struct holding the value (as the sources given to Until are);
//   - a lambda that is itself a coroutine -> a free function;
//   - a braced temporary as an argument of a call that makes a coroutine
//     (`steps(model, Request{...})` crashed) -> a named local, moved in;
//   - an early `co_return` in some shapes (a guard at the top of the Asio
//     coroutine Client::close) -> a plain function that checks, then returns
//     one coroutine or another (py::ready for a value known at once). A guard
//     at the top of a Steps coroutine is fine (dealloc_steps has one).
// Coroutine parameters are taken by value: the frame keeps no reference to
// the caller's locals.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "http/thread_state.hpp"
#include "recipes/py/coroutine.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_STEPS_PLAIN_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_STEPS_PLAIN_FRAMES 1
#endif
#endif
#ifndef VELMORA_STEPS_PLAIN_FRAMES
#define VELMORA_STEPS_PLAIN_FRAMES 0
#endif

namespace velmora::py {

namespace steps_detail {

// Frames freed on this thread, kept for the next coroutine of the same size.
// A method call makes one frame per await, and a frame of a kilobyte or more
// is a large allocation to malloc, which first consolidates every small block
// freed since (the request's pieces, the reply's): reusing the frame skips
// both. Few sizes occur (one per kind of method), and few frames of each are
// kept; the rest go back to the heap, as every frame does on a thread that
// has no cache (it could not be made, or the thread is ending). Sanitizer
// builds keep none, so that a frame used after it was freed is still reported.
class FrameCache {
 public:
  ~FrameCache() {
    for (Bin& b : bins_)
      for (std::size_t i = 0; i < b.count; ++i) ::operator delete(b.frames[i]);
  }

  static void* allocate(std::size_t size) {
    if (FrameCache* mine = http::PerThread<FrameCache>::get())
      for (Bin& b : mine->bins_)
        if (b.size == size && b.count > 0) return b.frames[--b.count];
    return ::operator new(size);
  }

  static void release(void* frame, std::size_t size) noexcept {
    if (FrameCache* mine = http::PerThread<FrameCache>::get())
      if (Bin* b = mine->bin_for(size); b && b->count < kPerSize) {
        b->frames[b->count++] = frame;
        return;
      }
    ::operator delete(frame);
  }

 private:
  static constexpr std::size_t kPerSize = 16;
  struct Bin {
    std::size_t size = 0;
    std::size_t count = 0;
    std::array<void*, kPerSize> frames{};
  };

  // The bin of `size`, or an empty one taken over for it; null when all
  // hold frames of other sizes.
  Bin* bin_for(std::size_t size) {
    Bin* spare = nullptr;
    for (Bin& b : bins_) {
      if (b.size == size) return &b;
      if (b.count == 0 && !spare) spare = &b;
    }
    if (spare) spare->size = size;
    return spare;
  }

  std::array<Bin, 8> bins_{};
};

}  // namespace steps_detail

class Steps {
 public:
  class promise_type;

  // What a suspended coroutine waits for. `ready` polls it (registering the
  // waker when it is not in) and keeps what came; the frame is resumed only
  // once it has, so an item taken from a channel always reaches the code
  // after the `co_await`.
  class Wait {
   public:
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<promise_type> h);

   protected:
    Wait() = default;
    Wait(const Wait&) = default;
    ~Wait() = default;

   private:
    friend class Steps;
    virtual bool ready(const Waker& waker) = 0;
  };

  class promise_type {
   public:
    Steps get_return_object() { return Steps(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Poll p) { result_ = std::move(p); }
    void unhandled_exception() { throw; }

#if !VELMORA_STEPS_PLAIN_FRAMES
    static void* operator new(std::size_t size) { return steps_detail::FrameCache::allocate(size); }
    static void operator delete(void* frame, std::size_t size) noexcept {
      steps_detail::FrameCache::release(frame, size);
    }
#endif

   private:
    friend class Steps;
    Poll result_;
    const Waker* waker_ = nullptr;  // during a resume
    Wait* waiting_ = nullptr;       // while suspended in a co_await
  };

  Steps(Steps&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Steps& operator=(Steps&&) = delete;
  ~Steps() {
    if (h_) h_.destroy();
  }

  // Runs the coroutine until it completes or waits on what is not in yet.
  Poll poll(const Waker& waker) {
    promise_type& p = h_.promise();
    if (p.waiting_) {
      if (!p.waiting_->ready(waker)) return Pending{};
      p.waiting_ = nullptr;
    }
    p.waker_ = &waker;
    h_.resume();
    p.waker_ = nullptr;
    if (!h_.done()) return Pending{};
    return std::move(p.result_);
  }

 private:
  explicit Steps(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

inline bool Steps::Wait::await_suspend(std::coroutine_handle<promise_type> h) {
  promise_type& p = h.promise();
  if (ready(*p.waker_)) return false;  // in already: go on at once
  p.waiting_ = this;
  return true;
}

// A wait on a source polled as `std::optional<T> source(const Waker&)`:
// nothing while it is not in (the waker then called when it may be).
// The `co_await` gives the T.
template <class Source>
class Until final : public Steps::Wait {
  using T = typename std::invoke_result_t<Source&, const Waker&>::value_type;

 public:
  explicit Until(Source source) : source_(std::move(source)) {}
  T await_resume() { return std::move(*value_); }

 private:
  bool ready(const Waker& waker) override {
    if (auto v = source_(waker)) value_.emplace(std::move(*v));
    return value_.has_value();
  }

  Source source_;
  std::optional<T> value_;
};

// A coroutine object whose body is the Steps `steps`.
inline PyObject* run_steps(const char* name, const char* qualifier, Steps steps) {
  return run_polled(name, qualifier, std::move(steps));
}

// The coroutine that gives `value` at its first poll (a value known before
// anything is awaited).
inline Steps ready(Poll value) { co_return std::move(value); }

}  // namespace velmora::py
