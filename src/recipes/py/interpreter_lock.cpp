#include "recipes/py/interpreter_lock.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "http/thread_state.hpp"
#include "recipes/py/fork.hpp"

namespace velmora::py {

namespace {

struct Gate {
  void (*exit_action)() = nullptr;
  std::mutex mutex;
  std::condition_variable passed;
  bool closed = false;
  std::thread::id exiting_thread;
  int asking = 0;  // threads between the gate and letting the lock go again
};

Gate& gate() {
  static Gate* g = [] {
    auto* made = new Gate();  // used by other threads until the very end: never destroyed
    // Runtime threads pass the gate at any time: a child of fork() finds it
    // free, and none of them asking (they are not there).
    at_fork([] { gate().mutex.lock(); }, [] { gate().mutex.unlock(); },
            [] {
              gate().asking = 0;
              gate().mutex.unlock();
            });
    return made;
  }();
  return *g;
}

// Lets the calling thread ask for the lock: false once the gate has closed for it.
bool enter(Gate& g, bool runtime_thread) {
  std::lock_guard lock(g.mutex);
  if (g.closed && std::this_thread::get_id() != g.exiting_thread) return false;
  if (runtime_thread && interpreter_finalizing()) return false;
  ++g.asking;
  return true;
}

void passed(Gate& g) {
  std::lock_guard lock(g.mutex);
  if (--g.asking == 0) g.passed.notify_all();
}

[[noreturn]] void park_forever() {
  for (;;) pause();
}

// The atexit hook; runs on the exiting thread with the interpreter lock held.
PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
    g.exiting_thread = std::this_thread::get_id();
  }
  // Threads that asked before may be waiting for the lock this thread holds,
  // or hold it, or have let it go inside Python code and ask for it again.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mutex);
    g.passed.wait(lock, [&] { return g.asking == 0; });
  }
  Py_END_ALLOW_THREADS
  if (g.exit_action) g.exit_action();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_exit_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

namespace {

// A runtime thread's own Python thread state while it does not hold the lock;
// made on its first RuntimeLock.
struct KeptState {
  bool runtime_thread = false;
  PyThreadState* saved = nullptr;
};
VELMORA_THREAD_LOCAL KeptState kept;

}  // namespace

void mark_runtime_thread() { kept.runtime_thread = true; }

RuntimeLock::RuntimeLock() {
  Gate& g = gate();
  if (!enter(g, true)) return;
  if (kept.runtime_thread && kept.saved) {
    PyEval_RestoreThread(std::exchange(kept.saved, nullptr));
    kept_ = true;
  } else {
    state_ = PyGILState_Ensure();
    kept_ = kept.runtime_thread;
  }
  held_ = true;
  // Through the gate only once the lock is let go again (the destructor):
  // Python code run meanwhile may let it go and ask for it again (a socket
  // write does), and that second asking must not meet a finalizing interpreter.
}

RuntimeLock::~RuntimeLock() {
  if (!held_) return;
  if (kept_)
    kept.saved = PyEval_SaveThread();  // the state stays this thread's
  else
    PyGILState_Release(state_);
  passed(gate());
}

void release_thread_state() {
  if (!kept.saved) return;
  Gate& g = gate();
  // At exit the interpreter frees what is left of it.
  if (!enter(g, true)) return;
  PyEval_RestoreThread(std::exchange(kept.saved, nullptr));
  passed(g);
  PyGILState_Release(PyGILState_UNLOCKED);  // the first Ensure's: frees the state and the lock
}

bool closed_for(std::thread::id thread) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.closed && thread != g.exiting_thread;
}

void AllowThreads::restore(PyThreadState* state) {
  Gate& g = gate();
  if (!enter(g, false)) park_forever();
  PyEval_RestoreThread(state);
  passed(g);
}

bool install_exit_gate(void (*exit_action)(), void (*final_action)()) {
  gate().exit_action = exit_action;
  if (Py_AtExit(final_action) < 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register the module's final exit action");
    return false;
  }
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return false;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(done);
}

}  // namespace velmora::py
