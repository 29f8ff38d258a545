// What a thread of this process keeps for itself, made so that running out of
// memory is an error of the thread's work rather than the end of the process.
//
// The C library makes a loaded module's thread-local storage lazily, on a
// thread's first access, and ends the process ("cannot allocate memory for
// thread-local data") when it cannot; it also ends it when it cannot record a
// thread_local object's destructor, which it does at that object's first use.
// Hence:
//   - the module's own thread-local variables are trivially destructible and
//     use the initial-exec model (`VELMORA_THREAD_LOCAL`), which places them in
//     the block every thread gets when it is created, so that touching them
//     allocates nothing (the block is small: the loader has only a few hundred
//     bytes to spare for modules loaded after the program started);
//   - an object a thread keeps until it ends is held through `PerThread`;
//   - the C++ runtime's own per-thread state (what a throw needs) is made by
//     `make_exception_state` before a thread may throw: threads this module
//     starts make it before they run anything (`start_thread`), other threads
//     where they enter the module.
#pragma once

#include <pthread.h>

#include <functional>
#include <new>
#include <optional>
#include <thread>

#define VELMORA_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

namespace http {

namespace thread_state_detail {
inline VELMORA_THREAD_LOCAL bool exception_state_made = false;
bool make_exception_state() noexcept;
}  // namespace thread_state_detail

// Makes the calling thread's exception state in the C++ runtime, which the
// runtime would otherwise make at the thread's first throw: for a
// std::bad_alloc, when memory is short and the C library would end the
// process for want of it. False, with nothing made, when memory is short now.
inline bool make_exception_state() noexcept {
  return thread_state_detail::exception_state_made || thread_state_detail::make_exception_state();
}

// Starts a thread that makes its exception state, then runs `body`. Throws
// std::system_error (EAGAIN, as for a thread the system refuses) when the
// thread cannot be started or cannot make that state; `body` has then not run.
std::thread start_thread(std::move_only_function<void()> body);

// An object of each thread, made on the thread's first get() and deleted when
// the thread ends (after which get() gives null on it). Where a thread_local
// object with a destructor ends the process when its destructor cannot be
// recorded, this one is just missing (null) when it cannot be made, and the
// caller does without it.
template <class T>
class PerThread {
 public:
  static T* get() noexcept {
    if (object_ || ended_) return object_;
    const std::optional<pthread_key_t>& k = key();
    if (!k) return nullptr;
    T* made = new (std::nothrow) T();
    if (!made) return nullptr;
    if (pthread_setspecific(*k, made) != 0) {
      delete made;
      return nullptr;
    }
    return object_ = made;
  }

 private:
  static const std::optional<pthread_key_t>& key() {
    static const std::optional<pthread_key_t> k = []() -> std::optional<pthread_key_t> {
      pthread_key_t made;
      if (pthread_key_create(&made, &end) != 0) return std::nullopt;  // (never deleted)
      return made;
    }();
    return k;
  }
  // Runs on the thread that ends.
  static void end(void* object) {
    object_ = nullptr;
    ended_ = true;
    delete static_cast<T*>(object);
  }
  static inline VELMORA_THREAD_LOCAL T* object_ = nullptr;
  static inline VELMORA_THREAD_LOCAL bool ended_ = false;
};

}  // namespace http
