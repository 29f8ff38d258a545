// Where C++ is entered from Python: one rule for what the environment throws.
//
// Running out of something is no broken invariant: it can happen in any call,
// and the caller can go on once it has passed. So at every entry point (the
// method, getter, setter and constructor trampolines, the steps of a
// coroutine) an exception of the environment becomes a Python exception:
//   - std::bad_alloc (memory): MemoryError, as the interpreter raises for its
//     own allocations;
//   - a system error (std::system_error, or Boost's, from a thread that cannot
//     start or a descriptor that cannot be opened): the module's own error
//     (`set_system_error_class`), its text naming what failed and the system's
//     error with its errno, as OSError shows them ("[Errno 24] cannot create
//     the runtime's event poller: Too many open files"). A caller that
//     catches the module's error catches these too.
// Any other exception is a broken invariant and ends the process through the
// fault handler, as before. The unwinding CPython uses to end a thread is no
// exception of ours and passes through untouched.
#pragma once

#include <exception>
#include <utility>

#include "http/thread_state.hpp"
#include "recipes/py/python.hpp"

namespace velmora::py {

// The class system errors are raised as; set once, when the module is made
// (until then RuntimeError).
void set_system_error_class(PyObject* type);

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
