// Native classes: an instance holds one C++ value and a borrow flag; type
// objects are built once per process from a spec.
//
// A value that holds Python objects (Ref, SharedRef) makes its class take
// part in the cyclic garbage collector. Its Class<T> then names them:
//
//   static void held(T& value, auto&& each) { each(value.metadata); }
//
// (a member value of another such class is passed on with for_each_held),
// and the type object gets the collector's flag and slots from that alone:
//   traverse  visits each Ref, and each SharedRef this object alone shares;
//   clear     empties each of them, which the class's readers take as its
//             empty value (metadata None, no grades); only an unreachable
//             object is cleared, and one that a call or a coroutine borrows
//             is reachable through it (and is left alone even so);
// and every instance takes references of its own when it is made and after
// each attribute assignment (SharedRef::own).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recipes/py/python.hpp"
#include "recipes/py/shared_ref.hpp"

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

// What a class provides: `static PyType_Spec* spec()` (name "builtins.X"),
// for a subclass `using Base = ...`, and for a value holding Python objects
// `held` (above).
template <class T>
struct Class;

template <class T>
PyTypeObject* type_object();

// Whether T's values hold Python objects, which its class then names.
template <class T>
concept HoldsPython = requires(T& v) { Class<T>::held(v, [](auto&) {}); };

// Calls each(r) for every Ref and SharedRef that `value` holds.
template <HoldsPython T, class Each>
void for_each_held(T& value, Each&& each) {
  Class<T>::held(value, each);
}

namespace detail {

inline int traverse_held(const Ref& r, visitproc visit, void* arg) {
  Py_VISIT(r.get());
  return 0;
}
inline int traverse_held(const SharedRef& r, visitproc visit, void* arg) { return r.traverse(visit, arg); }

inline void own_held(Ref&) {}
inline void own_held(SharedRef& r) { r.own(); }

// Emptied, then let go: what the release runs sees this object consistent.
template <class R>
void clear_held(R& r) {
  R gone = std::exchange(r, R());
}

}  // namespace detail

// Gives each reference `value` holds to it alone (see SharedRef::own).
template <class T>
void own_references(T& value) {
  if constexpr (HoldsPython<T>) for_each_held(value, [](auto& r) { detail::own_held(r); });
}

template <HoldsPython T>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // an instance of a heap type holds its type
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (!inst->alive) return 0;
  int r = 0;
  for_each_held(inst->value(), [&](const auto& ref) {
    if (r == 0) r = detail::traverse_held(ref, visit, arg);
  });
  return r;
}

template <HoldsPython T>
int clear(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (!inst->alive || inst->borrow != 0) return 0;
  for_each_held(inst->value(), [](auto& ref) { detail::clear_held(ref); });
  return 0;
}

template <class T>
void dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Out of the collector's sight before the value goes: its release may run
  // Python code, and a collection then.
  if (PyObject_IS_GC(self)) PyObject_GC_UnTrack(self);
  if (inst->alive) {
    inst->alive = false;
    inst->value().~T();
  }
  tp->tp_free(self);
  Py_DECREF(tp);
}

namespace detail {

// The class's spec, with the collector's flag and slots for a value that
// holds Python objects.
template <class T>
PyType_Spec* full_spec() {
  PyType_Spec* declared = Class<T>::spec();
  if constexpr (!HoldsPython<T>) {
    return declared;
  } else {
    static std::vector<PyType_Slot> slots = [&] {
      std::vector<PyType_Slot> all;
      for (const PyType_Slot* s = declared->slots; s->slot != 0; ++s) all.push_back(*s);
      all.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse<T>)});
      all.push_back({Py_tp_clear, reinterpret_cast<void*>(clear<T>)});
      all.push_back({0, nullptr});
      return all;
    }();
    static PyType_Spec spec = {declared->name, declared->basicsize, declared->itemsize,
                               static_cast<unsigned int>(declared->flags | Py_TPFLAGS_HAVE_GC), slots.data()};
    return &spec;
  }
}

}  // namespace detail

template <class T>
PyTypeObject* type_object() {
  static PyTypeObject* type = [] {
    PyObject* bases = nullptr;
    if constexpr (requires { typename Class<T>::Base; })
      bases = reinterpret_cast<PyObject*>(type_object<typename Class<T>::Base>());
    PyObject* t = PyType_FromSpecWithBases(detail::full_spec<T>(), bases);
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
  own_references(inst->value());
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
