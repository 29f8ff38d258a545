#include "recipes/py/coroutine.hpp"

#include <cstring>

#include "recipes/py/interpreter_lock.hpp"
#include "recipes/py/panic.hpp"
#include "recipes/py/shared_ref.hpp"

namespace velmora::py {

namespace {

PyObject* release_waiter(PyObject*, PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (!PyObject_IsTrue(done.get())) {
    Ref r = Ref::steal(PyObject_CallMethod(future, "set_result", "O", Py_None));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef release_waiter_def = {"release_waiter", release_waiter, METH_O, nullptr};

PyObject* release_waiter_fn() {
  static PyObject* fn = PyCFunction_New(&release_waiter_def, nullptr);
  return fn;
}

PyObject* get_running_loop_fn() {
  static PyObject* fn = [] {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
  }();
  return fn;
}

struct CoroutineState {
  std::unique_ptr<Body> body;
  std::shared_ptr<WakerSlot> waker = std::make_shared<WakerSlot>();
  Ref name;
  Ref qualname;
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

PyObject* step(PyObject* self) {
  release_deferred();
  CoroutineState& st = state_of(self);
  if (!st.body) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  st.waker->reset();
  Poll p = st.body->poll(Waker(st.waker));
  if (auto* value = std::get_if<Ref>(&p)) {
    Ref v = std::move(*value);
    finish(st);
    // StopIteration(value) built explicitly, so a tuple value is not unpacked.
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, v.get()));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
  }
  if (auto* raised = std::get_if<Raised>(&p)) {
    Ref exc = std::move(raised->exception);
    finish(st);  // may run Python code (decrefs): raise only afterwards
    restore_raised_exception(exc.release());
    return nullptr;
  }
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop_fn()));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  if (!st.waker->park(loop.get(), future.get())) Py_RETURN_NONE;  // woken while polling: drive again at once
  if (PyObject_SetAttrString(future.get(), "_asyncio_future_blocking", Py_True) < 0) return nullptr;
  return future.release();
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }
PyObject* coro_next(PyObject* self) { return step(self); }
PyObject* coro_send(PyObject* self, PyObject*) { return step(self); }

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  finish(state_of(self));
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

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(state_of(self).name.get()); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(state_of(self).qualname.get()); }

void coro_dealloc(PyObject* self) {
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
    {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_next)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.Coroutine", sizeof(CoroutineObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

void WakerSlot::wake() {
  {
    std::lock_guard lock(mutex_);
    if (!future_) {
      // The poll that will park has not happened yet (or is running now): it
      // sees the flag and drives the body again instead of parking.
      woken_ = true;
      return;
    }
  }
  RuntimeLock locked;
  if (!locked) return;  // the interpreter is exiting: nobody drives coroutines now
  Ref loop, future;
  {
    std::lock_guard lock(mutex_);
    if (future_) {
      loop = Ref::borrow(loop_);
      future = Ref::borrow(future_);
    } else {
      woken_ = true;
    }
  }
  if (!future) return;
  Ref r = Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OO", release_waiter_fn(), future.get()));
  if (!r) {
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();  // the loop is closed: nobody waits any more
    } else {
      PyErr_Print();
      panic("unexpected error in coroutine waker");
    }
  }
}

void WakerSlot::reset() {
  PyObject *loop, *future;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
    loop = std::exchange(loop_, nullptr);
    future = std::exchange(future_, nullptr);
  }
  Py_XDECREF(loop);
  Py_XDECREF(future);
}

bool WakerSlot::park(PyObject* loop, PyObject* future) {
  std::lock_guard lock(mutex_);
  if (woken_) return false;
  loop_ = Py_NewRef(loop);
  future_ = Py_NewRef(future);
  return true;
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
  st->name = str(name);
  std::string qual = qualifier ? std::string(qualifier) + "." + name : std::string(name);
  st->qualname = str(qual);
  reinterpret_cast<CoroutineObject*>(obj)->state = st;
  return obj;
}

}  // namespace velmora::py
