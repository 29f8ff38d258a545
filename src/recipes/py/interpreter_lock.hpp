// The interpreter lock as threads take it back or take it from outside,
// behind an exit gate.
//
// CPython ends a thread that asks for the lock while the interpreter
// finalizes: the thread unwinds with a forced unwind, which must never cross
// our frames (a coroutine's catch-all swallows it, a destructor is noexcept:
// either way the process aborts). So once the interpreter is on its way out,
// nobody asks: the gate closes from an atexit hook, before finalization starts,
// and waits for the threads already asking to get through. After that,
//   - a runtime thread gives up what needed the lock (a wake-up: nothing
//     drives coroutines any more);
//   - a Python thread that released the lock for a blocking wait never takes
//     it back: it stays parked until the process ends, as CPython itself
//     parks such threads from 3.14 on;
//   - the exiting thread itself goes on as usual.
// Then the exit action runs (with the lock released): the module stops its
// runtimes there, so that no runtime thread is still working when the process
// destroys its static objects.
#pragma once

#include "recipes/py/python.hpp"

namespace velmora::py {

// Taken from a thread that does not hold the lock, usually a runtime thread.
// A thread marked as a runtime thread keeps one Python thread state for its
// whole life instead of making and freeing one each time.
class RuntimeLock {
 public:
  // Takes the interpreter lock unless the gate is closed; check with bool().
  RuntimeLock();
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

  explicit operator bool() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
  bool kept_ = false;  // through the thread's own kept state
};

// Marks the calling thread as a runtime thread (see RuntimeLock); at its end
// it calls release_thread_state to free the state it kept, when it still can.
void mark_runtime_thread();
void release_thread_state();

// Releases the interpreter lock for a blocking wait, when this thread holds it.
class AllowThreads {
 public:
  AllowThreads() : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~AllowThreads() {
    if (state_) restore(state_);
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  static void restore(PyThreadState* state);
  PyThreadState* state_;
};

// Registers the hook that closes the gate with the interpreter's atexit
// callbacks, and the action it runs after closing it. Called once, at module
// initialisation.
bool install_exit_gate(void (*exit_action)());

}  // namespace velmora::py
