#include "recipes/py/coroutine.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "recipes/py/boundary.hpp"
#include "recipes/py/fork.hpp"
#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/panic.hpp"
#include "recipes/py/shared_ref.hpp"

namespace velmora::py {

namespace {

PyObject* get_running_loop_fn() {
  static PyObject* fn = [] {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
  }();
  return fn;
}

// The attribute names used on every step, made once.
struct Names {
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
};

const Names& names() {
  static const Names n;
  return n;
}

struct CoroutineState {
  std::unique_ptr<Body> body;
  std::shared_ptr<WakerSlot> waker = std::make_shared<WakerSlot>();
  // Set once driven: from then until it finishes, the body is mid-await.
  bool started = false;
  // Static strings (see make_coroutine): the Python names are made only when asked for.
  const char* name = "";
  const char* qualifier = nullptr;
};

struct CoroutineObject {
  PyObject_HEAD
  CoroutineState* state;
};

CoroutineState& state_of(PyObject* self) { return *reinterpret_cast<CoroutineObject*>(self)->state; }

void finish(CoroutineState& st) {
  st.body.reset();
  st.waker->reset();
}

PyObject* reuse_error() {
  PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  return nullptr;
}

// A step while the coroutine is still parked on a future that no wake-up
// has come for: a second driver (one object wrapped in two tasks), or a send
// outside a task. Polling again would park on a new future and leave the
// first driver waiting forever. A Python coroutine delegates to the future
// it awaits instead, so do the same through the future's own iterator: the
// second driver gets the same future and both wait on it (a send that nothing
// took the future from is refused by the iterator). Null with nothing raised
// when the future is already done: then the body is polled.
PyObject* rejoin(PyObject* parked) {
  Ref it = Ref::steal(PyObject_GetIter(parked));
  return it ? PyIter_Next(it.get()) : nullptr;
}

// One step: what the await yields (a future, or None to be driven again at
// once) in `out` with PYGEN_NEXT, its value with PYGEN_RETURN, or an exception
// raised with PYGEN_ERROR.
PySendResult advance_unguarded(PyObject* self, PyObject** out) {
  release_deferred();
  CoroutineState& st = state_of(self);
  if (!st.body) {
    reuse_error();
    return PYGEN_ERROR;
  }
  if (Ref parked = st.waker->parked()) {
    if (PyObject* yielded = rejoin(parked.get())) {
      *out = yielded;
      return PYGEN_NEXT;
    }
    if (PyErr_Occurred()) return PYGEN_ERROR;
  }
  st.started = true;
  st.waker->reset();
  Poll p;
  try {
    p = st.body->poll(Waker(st.waker));
  } catch (...) {
    finish(st);  // a body that threw is over: it is never polled again
    throw;
  }
  if (auto* value = std::get_if<Ref>(&p)) {
    *out = value->release();
    finish(st);
    return PYGEN_RETURN;
  }
  if (auto* raised = std::get_if<Raised>(&p)) {
    Ref exc = std::move(raised->exception);
    finish(st);  // may run Python code (decrefs): raise only afterwards
    restore_raised_exception(exc.release());
    return PYGEN_ERROR;
  }
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop_fn()));
  if (!loop) return PYGEN_ERROR;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names().create_future));
  if (!future) return PYGEN_ERROR;
  const WakerSlot::Parked parked = st.waker->park(loop.get(), future.get());
  if (parked == WakerSlot::Parked::Failed) return PYGEN_ERROR;
  if (parked == WakerSlot::Parked::Woken) {  // woken while polling: drive again at once
    *out = Py_NewRef(Py_None);
    return PYGEN_NEXT;
  }
  if (PyObject_SetAttr(future.get(), names().blocking, Py_True) < 0) return PYGEN_ERROR;
  *out = future.release();
  return PYGEN_NEXT;
}

// What the environment throws during a step is raised from the await (boundary.hpp).
PySendResult advance(PyObject* self, PyObject** out) {
  return guarded(PYGEN_ERROR, [&] { return advance_unguarded(self, out); });
}

// The iterator protocol's form of a step: the value leaves in StopIteration.
PyObject* step(PyObject* self) {
  PyObject* out = nullptr;
  const PySendResult r = advance(self, &out);
  if (r != PYGEN_RETURN) return r == PYGEN_NEXT ? out : nullptr;
  Ref v = Ref::steal(out);
  // StopIteration(value) built explicitly, so a tuple value is not unpacked.
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, v.get()));
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

// The form asyncio's tasks and the await expression use where they can: the
// value is handed back as it is, with no StopIteration made and caught per
// await. (The argument is ignored, as by send.)
PySendResult coro_am_send(PyObject* self, PyObject*, PyObject** result) { return advance(self, result); }

// As the await of a Python coroutine, refused while another await holds it.
PyObject* coro_await(PyObject* self) {
  const CoroutineState& st = state_of(self);
  if (st.body && st.started) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(self);
}

PyObject* coro_iter(PyObject* self) { return Py_NewRef(self); }
PyObject* coro_next(PyObject* self) { return step(self); }
PyObject* coro_send(PyObject* self, PyObject*) { return step(self); }

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  CoroutineState& st = state_of(self);
  if (!st.body) return reuse_error();
  finish(st);
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    return nullptr;
  }
  PyObject* typ = args[0];
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, nargs > 1 ? args[1] : nullptr);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) {
  finish(state_of(self));
  Py_RETURN_NONE;
}

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(state_of(self).name); }
PyObject* get_qualname(PyObject* self, void*) {
  const CoroutineState& st = state_of(self);
  if (!st.qualifier) return PyUnicode_FromString(st.name);
  return PyUnicode_FromFormat("%s.%s", st.qualifier, st.name);
}

// A coroutine dropped before anything drove it: its method never ran, so a
// forgotten await (a training step that silently did not happen) would go
// unnoticed. Warn as the interpreter does for its own coroutines. Not once
// the interpreter is exiting: the warnings machinery may be gone by then.
void warn_never_awaited(PyObject* self) {
  const CoroutineState& st = state_of(self);
  if (!st.body || st.started || interpreter_finalizing()) return;
  const int failed = st.qualifier
                         ? PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s.%s' was never awaited",
                                            st.qualifier, st.name)
                         : PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", st.name);
  // A filter that turns the warning into an error has nowhere to raise it.
  if (failed < 0) PyErr_WriteUnraisable(self);
}

// Runs with the object still alive (the dealloc below revives it for this),
// so that the warning machinery may look at it; leaves any exception being
// raised where the object was dropped as it was.
void coro_finalize(PyObject* self) {
  if (!reinterpret_cast<CoroutineObject*>(self)->state) return;
  PyObject* raised = take_raised_exception();
  warn_never_awaited(self);
  finish(state_of(self));
  if (raised) restore_raised_exception(raised);
}

void coro_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // kept alive by the warning's handler
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<CoroutineObject*>(self);
  if (obj->state) {
    finish(*obj->state);
    delete obj->state;
    obj->state = nullptr;
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(coro_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_next)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.Coroutine", sizeof(CoroutineObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

// ---------------------------------------------------------------------------
// Wake-ups, batched per event loop.
//
// A runtime thread that wakes a coroutine queues its loop future here, and the
// first wake-up of a batch rings an eventfd the loop watches (no interpreter
// lock needed); the drain, on the loop's thread, releases every future queued
// by then. On a loop that watches no files the first wake-up takes the
// interpreter lock once to schedule the drain with call_soon_threadsafe.
//
// A queue is shared by its map entry and by the wakers that use it, so a
// wake-up that is still ringing keeps it (and its eventfd) even when its loop
// has just been freed. Its Python references are let go when the loop is
// freed, with the interpreter lock held.

class LoopWakeups {
 public:
  // Made on the loop's own thread.
  explicit LoopWakeups(PyObject* loop) : loop_(loop), thread_(std::this_thread::get_id()) {}
  ~LoopWakeups() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The queue of `loop`, made on first use (interpreter lock held). It stays
  // in the map until the loop is freed; null with an exception set on failure.
  static std::shared_ptr<LoopWakeups> of(PyObject* loop);

  // From any thread: `future` (an owned reference) is to be released.
  void push(PyObject* future);

  // Python callables' bodies, `self` a capsule holding a weak reference to
  // the queue: the drain on the loop, and the weak reference's callback when
  // the loop is freed.
  static PyObject* drain(PyObject* self, PyObject*);
  static PyObject* forget(PyObject* self, PyObject* weakref);

 private:
  // Watches an eventfd of its own on the loop (`add_reader`), so that a wake
  // needs no interpreter lock; false (nothing set) where the loop has no readers.
  bool watch_eventfd(PyObject* drain);
  // Interpreter lock held: whether this is still the queue of a live loop.
  bool registered() const;
  // Drops the queued futures (interpreter lock held).
  void drop_pending();
  // Empties the queues of loops that were closed with futures still queued:
  // nothing drains those, and the futures would keep their loop alive.
  static void sweep_closed_loops();

  PyObject* loop_;               // borrowed: the map entry goes when the loop does
  std::thread::id thread_;       // the loop's thread
  Ref drain_fn_;                 // the callback that releases the queued futures
  Ref watch_;                    // a weak reference whose callback forgets this queue
  int fd_ = -1;                  // the eventfd the loop watches, or -1: call_soon_threadsafe
  std::mutex mutex_;
  std::vector<PyObject*> pending_;  // owned references
  bool scheduled_ = false;
};

namespace {

PyMethodDef drain_def = {"_velmora_wakeups", &LoopWakeups::drain, METH_NOARGS, nullptr};
PyMethodDef forget_def = {"_velmora_forget_loop", &LoopWakeups::forget, METH_O, nullptr};

// The queues by loop, touched only with the interpreter lock held.
std::unordered_map<PyObject*, std::shared_ptr<LoopWakeups>>& queues() {
  static auto* map = [] {
    auto* made = new std::unordered_map<PyObject*, std::shared_ptr<LoopWakeups>>();
    // A child of fork() starts with no queue. Those of the parent are kept
    // there untouched: a runtime thread of the parent may have held a queue's
    // lock at the fork (it is not there to let it go), and their loops are
    // driven by threads the child has not.
    at_fork(nullptr, nullptr, [] { abandon(std::move(queues())); });
    return made;
  }();
  return *map;
}

using WeakQueue = std::weak_ptr<LoopWakeups>;

std::shared_ptr<LoopWakeups> queue_of_capsule(PyObject* capsule) {
  return static_cast<WeakQueue*>(PyCapsule_GetPointer(capsule, nullptr))->lock();
}

// The future is set straight away: it is done already only when its waiter
// was cancelled, which is rare, so that is asked only when the set fails.
void release_waiter(PyObject* future) {
  if (Ref set = Ref::steal(PyObject_CallMethodOneArg(future, names().set_result, Py_None))) return;
  PyObject* refused = take_raised_exception();
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names().done));
  const int was_done = done ? PyObject_IsTrue(done.get()) : -1;
  if (was_done == 1) {
    Py_DECREF(refused);
    return;
  }
  if (was_done < 0) PyErr_Clear();
  restore_raised_exception(refused);
  PyErr_WriteUnraisable(future);
}

}  // namespace

bool LoopWakeups::watch_eventfd(PyObject* drain) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  Ref r = Ref::steal(PyObject_CallMethod(loop_, "add_reader", "iO", fd, drain));
  if (!r) {
    PyErr_Clear();  // e.g. NotImplementedError: the loop has no readers
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool LoopWakeups::registered() const {
  auto it = queues().find(loop_);
  return it != queues().end() && it->second.get() == this;
}

void LoopWakeups::sweep_closed_loops() {
  // The candidates are taken first: asking a loop runs Python code, during
  // which other threads may add to the map, or free loops and their entries.
  std::vector<Ref> queued;
  for (const auto& [loop, q] : queues()) {
    std::lock_guard lock(q->mutex_);
    if (!q->pending_.empty()) queued.push_back(Ref::borrow(loop));
  }
  std::vector<Ref> closed;
  for (Ref& loop : queued) {
    Ref is_closed = Ref::steal(PyObject_CallMethod(loop.get(), "is_closed", nullptr));
    if (!is_closed) {
      PyErr_Clear();
      continue;
    }
    if (PyObject_IsTrue(is_closed.get()) == 1) closed.push_back(std::move(loop));
  }
  // The loops are held until the end, so their entries stay while this runs.
  for (const Ref& loop : closed) {
    auto it = queues().find(loop.get());
    if (it == queues().end()) continue;
    std::shared_ptr<LoopWakeups> q = it->second;
    q->drop_pending();
  }
}

std::shared_ptr<LoopWakeups> LoopWakeups::of(PyObject* loop) {
  if (auto it = queues().find(loop); it != queues().end()) return it->second;
  sweep_closed_loops();
  auto q = std::make_shared<LoopWakeups>(loop);
  Ref self = Ref::steal(PyCapsule_New(new WeakQueue(q), nullptr, [](PyObject* capsule) {
    delete static_cast<WeakQueue*>(PyCapsule_GetPointer(capsule, nullptr));
  }));
  if (self) q->drain_fn_ = Ref::steal(PyCFunction_New(&drain_def, self.get()));
  Ref forget_fn = self ? Ref::steal(PyCFunction_New(&forget_def, self.get())) : Ref();
  if (forget_fn) q->watch_ = Ref::steal(PyWeakref_NewRef(loop, forget_fn.get()));
  if (!q->watch_) {
    // A loop without weak references keeps its queue to the end.
    if (!q->drain_fn_ || !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
  }
  if (q->drain_fn_) q->watch_eventfd(q->drain_fn_.get());
  queues().emplace(loop, q);
  return q;
}

void LoopWakeups::push(PyObject* future) {
  std::size_t queued;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(future);
    if (std::exchange(scheduled_, true)) return;  // a drain is on its way
    queued = pending_.size();
  }
  // A loop on another thread than the exiting one is left asleep at exit.
  if (closed_for(thread_)) return;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    ssize_t n;
    do n = ::write(fd_, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    return;  // (EAGAIN only when the counter is full: a drain is due anyway)
  }
  RuntimeLock locked;
  if (!locked) return;  // the interpreter is exiting: nobody drives coroutines now
  if (!registered()) {
    drop_pending();  // the loop is gone (its futures were dropped): nobody waits
    return;
  }
  for (;;) {
    Ref r = Ref::steal(PyObject_CallMethodOneArg(loop_, names().call_soon_threadsafe, drain_fn_.get()));
    if (r) return;
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) break;
    // The loop has no memory for the call now. The futures stay queued, and
    // the next wake-up of this loop schedules the drain again; until then
    // their awaits wait, and a cancellation still ends them. Wake-ups that
    // came meanwhile counted on this drain: they are tried for once more.
    PyErr_Clear();
    std::lock_guard lock(mutex_);
    if (pending_.size() == queued) {
      scheduled_ = false;
      return;
    }
    queued = pending_.size();
  }
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    PyErr_Print();
    panic("unexpected error in coroutine waker");
  }
  PyErr_Clear();  // the loop is closed: nobody waits any more
  drop_pending();
}

void LoopWakeups::drop_pending() {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
    scheduled_ = false;
  }
  for (PyObject* f : dropped) Py_DECREF(f);  // may free the loop (the caller holds this queue)
}

PyObject* LoopWakeups::drain(PyObject* self, PyObject*) {
  std::shared_ptr<LoopWakeups> q = queue_of_capsule(self);
  if (!q) Py_RETURN_NONE;
  if (q->fd_ >= 0) {
    // Cleared before the queue is taken: a wake after this point rings again.
    std::uint64_t count;
    while (::read(q->fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  std::vector<PyObject*> ready;
  {
    std::lock_guard lock(q->mutex_);
    ready.swap(q->pending_);
    q->scheduled_ = false;
  }
  for (PyObject* f : ready) {
    release_waiter(f);
    Py_DECREF(f);
  }
  Py_RETURN_NONE;
}

PyObject* LoopWakeups::forget(PyObject* self, PyObject*) {
  std::shared_ptr<LoopWakeups> q = queue_of_capsule(self);
  if (!q || !q->registered()) Py_RETURN_NONE;
  queues().erase(q->loop_);
  // Let go of the Python objects now, with the lock held: a waker still
  // ringing may hold the last share of the queue.
  q->drain_fn_ = Ref();
  q->watch_ = Ref();
  Py_RETURN_NONE;
}

void WakerSlot::wake() {
  PyObject* future;
  std::shared_ptr<LoopWakeups> wakeups;
  {
    std::lock_guard lock(mutex_);
    if (!future_) {
      // The poll that will park has not happened yet (or is running now): it
      // sees the flag and drives the body again instead of parking.
      woken_ = true;
      return;
    }
    future = std::exchange(future_, nullptr);
    wakeups = wakeups_;
  }
  wakeups->push(future);
}

void WakerSlot::reset() {
  PyObject* future;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
    future = std::exchange(future_, nullptr);
  }
  Py_XDECREF(future);
}

Ref WakerSlot::parked() {
  std::lock_guard lock(mutex_);
  return Ref::borrow(future_);
}

WakerSlot::Parked WakerSlot::park(PyObject* loop, PyObject* future) {
  std::shared_ptr<LoopWakeups> wakeups = LoopWakeups::of(loop);
  if (!wakeups) return Parked::Failed;
  std::lock_guard lock(mutex_);
  if (woken_) return Parked::Woken;
  future_ = Py_NewRef(future);
  wakeups_ = std::move(wakeups);
  return Parked::Parked;
}

Raised take_raised() { return Raised{Ref::steal(take_raised_exception())}; }

PyTypeObject* coroutine_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return type;
}

PyObject* make_coroutine(std::unique_ptr<Body> body, const char* name, const char* qualifier) {
  PyTypeObject* tp = coroutine_type();
  if (!tp) return nullptr;
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) return nullptr;
  auto* st = new CoroutineState();
  st->body = std::move(body);
  st->name = name;
  st->qualifier = qualifier;
  reinterpret_cast<CoroutineObject*>(obj)->state = st;
  return obj;
}

}  // namespace velmora::py
