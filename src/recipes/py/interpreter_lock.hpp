// The interpreter lock as threads take it back or take it from outside,
// behind an exit gate.
//
// CPython ends a thread that asks for the lock while the interpreter
// finalizes: the thread unwinds with a forced unwind, which must never cross
// our frames (a coroutine's catch-all swallows it, a destructor is noexcept:
// either way the process aborts). So once the interpreter is on its way out,
// nobody asks: the gate closes from an atexit hook, before finalization starts,
// and waits for the threads already asking to get through and let the lock go
// again (Python code they run may let it go and ask for it once more, as a
// socket write does). After that,
//   - a runtime thread gives up what needed the lock (a wake-up: nothing
//     drives coroutines any more);
//   - a Python thread that released the lock for a blocking wait never takes
//     it back: it stays parked until the process ends, as CPython itself
//     parks such threads from 3.14 on;
//   - the exiting thread itself goes on as usual.
// Then the exit action runs, with the lock held; an exception it leaves set
// is raised from the hook. Runtimes keep running past it, so that atexit
// handlers that run later (registered before the module was imported) can
// still make blocking calls; the module stops them once the interpreter is
// gone (see install_exit_gate).
#pragma once

#include <chrono>
#include <thread>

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

// Whether the gate has closed for work of `thread`: it is not the thread
// that runs the interpreter's exit. Such work stays where it is from then on:
// taken up again, it could be in this module's frames when the interpreter
// ends its thread, and that unwinding would touch Python objects without the
// lock.
bool closed_for(std::thread::id thread);

// How often a blocking wait looks for signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Blocks until `done(slice)` is true, with the interpreter lock released:
// `done` waits at most `slice` for what it waits on. Between slices the
// signal handlers run (on the main thread), so Ctrl-C ends the wait: false
// then, with the handler's exception set. A thread that does not hold the
// lock cannot run them and just waits.
template <class Done>
bool wait_interruptibly(Done done) {
  if (!PyGILState_Check()) {
    while (!done(kSignalCheckInterval)) {
    }
    return true;
  }
  for (;;) {
    {
      AllowThreads unlocked;
      if (done(kSignalCheckInterval)) return true;
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
}

// Registers the hook that closes the gate with the interpreter's atexit
// callbacks, and the action it runs after closing it; `final_action` runs
// after the interpreter has finalized, before the process destroys its static
// objects. Called once, at module initialisation.
bool install_exit_gate(void (*exit_action)(), void (*final_action)());

}  // namespace velmora::py
