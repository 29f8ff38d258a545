// Where C++ is entered from Python: one rule for what the environment throws.
//
// Running out of something is no broken invariant: it can happen in any call,
// and the caller can go on once it has passed. So at every entry point (the
// method, getter, setter and constructor trampolines, the steps of a
// coroutine) an exception of the environment becomes a Python exception:
//   - std::bad_alloc (memory): MemoryError, as the interpreter raises for its
//     own allocations;
//   - a system error (std::system_error, or Boost's, from a thread that cannot
//     start or a descriptor that cannot be opened): OSError with its errno and
//     a message naming what failed, as the os module raises.
// Any other exception is a broken invariant and ends the process through the
// fault handler, as before. The unwinding CPython uses to end a thread is no
// exception of ours and passes through untouched.
#pragma once

#include <exception>
#include <utility>

#include "http/thread_state.hpp"
#include "recipes/py/python.hpp"

namespace velmora::py {

// Inside a catch handler: sets the Python exception for the exception being
// handled (see above), or lets it go on (forced unwinding), or panics.
void raise_current_exception();

// Runs `body` (which returns R, or nullptr/-1 with a Python exception set);
// an exception out of it is raised by the rule above and `failed` returned.
// A thread that enters here for the first time makes its exception state
// first (see http/thread_state.hpp): MemoryError when it cannot.
template <class R, class Body>
R guarded(R failed, Body&& body) {
  if (!http::make_exception_state()) {
    PyErr_NoMemory();
    return failed;
  }
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    raise_current_exception();
  }
  return failed;
}

}  // namespace velmora::py
