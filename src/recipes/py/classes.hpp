// Native classes: an instance holds one C++ value and a borrow flag; type
// objects are built once per process from a spec.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "recipes/py/python.hpp"

namespace velmora::py {

// Borrow flag: 0 free, n > 0 shared by n readers, -1 held exclusively.
template <class T>
struct Instance {
  PyObject_HEAD
  int borrow;
  bool alive;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// What a class provides: `static PyType_Spec* spec()` (name "builtins.X") and,
// for a subclass, `using Base = ...`.
template <class T>
struct Class;

template <class T>
PyTypeObject* type_object();

template <class T>
void dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  if (inst->alive) {
    inst->alive = false;
    inst->value().~T();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class T>
PyTypeObject* type_object() {
  static PyTypeObject* type = [] {
    PyObject* bases = nullptr;
    if constexpr (requires { typename Class<T>::Base; })
      bases = reinterpret_cast<PyObject*>(type_object<typename Class<T>::Base>());
    PyObject* t = PyType_FromSpecWithBases(Class<T>::spec(), bases);
    // A docstring that holds only a text signature leaves __doc__ "": make it None.
    if (t) {
      Ref doc = Ref::steal(PyObject_GetAttrString(t, "__doc__"));
      if (doc && PyUnicode_Check(doc.get()) && PyUnicode_GetLength(doc.get()) == 0 &&
          PyObject_SetAttrString(t, "__doc__", Py_None) < 0)
        Py_CLEAR(t);
      else if (!doc)
        Py_CLEAR(t);
    }
    if (!t) {
      PyErr_Print();
      std::fprintf(stderr, "panic occurred: failed to create type object for %s\n", Class<T>::spec()->name);
      std::abort();
    }
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// Wraps a value in a new instance of its class.
template <class T>
PyObject* wrap(T value) {
  PyTypeObject* tp = type_object<T>();
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (!obj) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  new (inst->storage) T(std::move(value));
  inst->alive = true;
  inst->borrow = 0;
  return obj;
}

// The class's Python name without its module ("VelmoraClient").
template <class T>
const char* class_name() {
  static const std::string name = [] {
    std::string_view full = Class<T>::spec()->name;
    return std::string(full.substr(full.rfind('.') + 1));
  }();
  return name.c_str();
}

// The receiver as T, or TypeError "'X' object cannot be converted to 'T'".
template <class T>
Instance<T>* receiver(PyObject* self) {
  if (!PyObject_TypeCheck(self, type_object<T>())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(self).c_str(), class_name<T>());
    return nullptr;
  }
  return reinterpret_cast<Instance<T>*>(self);
}

// What a method asks of its receiver: nothing but its type, or a shared or
// exclusive borrow.
enum class Access { None, Shared, Exclusive };

// A borrow of an instance, held for a call or kept by a coroutine body. The
// flag is only touched with the interpreter lock held.
template <class T>
class Borrow {
 public:
  // `kind` is Shared or Exclusive.
  static std::optional<Borrow> take(PyObject* self, Access kind) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (kind == Access::Shared) {
      if (inst->borrow < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
      }
      ++inst->borrow;
    } else {
      if (inst->borrow != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
      }
      inst->borrow = -1;
    }
    return Borrow(Ref::borrow(self), kind);
  }

  Borrow(Borrow&& o) noexcept : obj_(std::move(o.obj_)), kind_(o.kind_) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!obj_) return;
    auto* inst = reinterpret_cast<Instance<T>*>(obj_.get());
    if (kind_ == Access::Shared)
      --inst->borrow;
    else
      inst->borrow = 0;
  }

  T& operator*() const { return reinterpret_cast<Instance<T>*>(obj_.get())->value(); }
  T* operator->() const { return &**this; }
  PyObject* object() const { return obj_.get(); }

 private:
  Borrow(Ref obj, Access kind) : obj_(std::move(obj)), kind_(kind) {}
  Ref obj_;
  Access kind_;
};

}  // namespace velmora::py
