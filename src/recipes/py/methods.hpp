// Method tables. A method is declared by its C++ function, the borrow it
// takes of its receiver and its parameters; the trampoline checks the
// receiver, binds and converts the arguments (args.hpp), takes the borrow,
// calls the function and converts its result. So a class file only says what
// its methods are:
//
//   PyMethodDef methods[] = {
//       py::method<&close, py::Access::Shared>("close"),
//       py::method<&exit, py::Access::Exclusive>("__exit__", {{"_exc_type"}, {"_exc_value"}, {"_traceback"}}),
//       py::end_of_methods,
//   };
//
// The function's first parameter is the receiver:
//   const T& / T&     the value, borrowed (shared or exclusive) for the call
//   Borrow<T>         the borrow itself, for a body to keep (awaitable methods)
//   Unborrowed<T>     the object, type-checked only
// Its other parameters are the arguments, converted by FromPython<type>, one
// declared name each (a count that differs does not compile). Its
// result goes through ToPython: PyObject* (new reference, or nullptr with an
// exception set), Ref, void (None), std::string, double, std::optional<R>
// (None when empty), or std::expected<R, E> whose error is raised with
// `raise(e)`, found by argument-dependent lookup.
//
// Read-only attributes are declared the same way, by a function of the
// receiver (const T&, shared borrow for the call):
//
//   PyGetSetDef getters[] = {
//       py::getter<&tbt_sec>("tbt_sec", "Average time between tokens in seconds"),
//       py::end_of_getters,
//   };
//
// A writable attribute adds a setter `void set(T&, V)` (exclusive borrow; the
// value converted by FromPython<V>, errors naming the attribute); deleting it
// raises AttributeError "can't delete attribute":
//
//       py::attribute<&get_metadata, &set_metadata>("metadata"),
//
// Static methods take only arguments (py::static_method), and a constructor
// is a function of the arguments returning the value T (or expected<T, E>):
//
//   const auto thread_new = py::constructor<&make_thread>("StringThread", {{"turns", "None"}});
//   PyType_Slot slots[] = {thread_new.new_slot, thread_new.doc_slot, ...};
//
// Every entry point first drops the references that threads without the
// interpreter lock left behind (shared_ref.hpp), and raises what the
// environment throws by the rule of boundary.hpp.
#pragma once

#include <array>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "recipes/py/args.hpp"
#include "recipes/py/boundary.hpp"
#include "recipes/py/classes.hpp"
#include "recipes/py/python.hpp"
#include "recipes/py/shared_ref.hpp"

namespace velmora::py {

// A parameter: its name and, for an optional one, the default shown in the
// text signature ("None", "...").
struct Param {
  const char* name;
  const char* default_text = nullptr;
};

template <class T>
struct Unborrowed {
  PyObject* object;
};

inline constexpr PyMethodDef end_of_methods = {nullptr, nullptr, 0, nullptr};
inline constexpr PyGetSetDef end_of_getters = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Results

template <class R>
struct ToPython;

template <>
struct ToPython<PyObject*> {
  static PyObject* convert(PyObject* o) { return o; }
};
template <>
struct ToPython<Ref> {
  static PyObject* convert(Ref o) { return o.release(); }
};
template <>
struct ToPython<unsigned long long> {
  static PyObject* convert(unsigned long long v) { return PyLong_FromUnsignedLongLong(v); }
};
template <>
struct ToPython<std::string> {
  static PyObject* convert(const std::string& s) { return str(s).release(); }
};
template <>
struct ToPython<bool> {
  static PyObject* convert(bool b) { return PyBool_FromLong(b); }
};
template <>
struct ToPython<double> {
  static PyObject* convert(double d) { return PyFloat_FromDouble(d); }
};
template <class R>
struct ToPython<std::optional<R>> {
  static PyObject* convert(std::optional<R> r) {
    if (!r) Py_RETURN_NONE;
    return ToPython<R>::convert(std::move(*r));
  }
};
template <class R, class E>
struct ToPython<std::expected<R, E>> {
  static PyObject* convert(std::expected<R, E> r) {
    if (!r) return raise(r.error());
    if constexpr (std::is_void_v<R>)
      Py_RETURN_NONE;
    else
      return ToPython<R>::convert(std::move(*r));
  }
};

namespace detail {

template <class F>
struct Function;
template <class R, class... A>
struct Function<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
};

template <class R>
struct Receiver;  // what the first parameter asks of the receiver
template <class T>
struct Receiver<T&> {
  using Class = std::remove_const_t<T>;
};
template <class T>
struct Receiver<Borrow<T>> {
  using Class = T;
};
template <class T>
struct Receiver<Unborrowed<T>> {
  using Class = T;
};

// The signature F's arguments are bound against, and the docstrings of the
// entries that call F. One function may back several entries (turns and
// get_turns): each entry keeps its own text, which the interpreter reads for
// as long as the module lives, so texts are only ever added.
struct Declared {
  Signature signature;
  bool binds = false;  // whether an entry binds arguments through `signature`
  std::deque<std::string> docs;
};
template <auto F>
Declared& declared() {
  static Declared d;
  return d;
}

// Declares one entry of a function and returns its docstring: the text
// signature, then `doc` when given. `binds` says whether the entry binds its
// arguments through the signature, whose messages name the function: such an
// entry cannot share its function with an entry of another name. `kwargs`
// says whether the function's last argument takes the unknown keywords.
const char* declare(Declared& d, const char* name, std::span<const Param> params, bool is_method, bool binds,
                    bool kwargs, const char* doc);

// The positional tuple and keyword dict of a tp_new call in the vectorcall
// layout: positional values, then keyword values named by `kwnames`.
bool flatten_arguments(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, Ref& kwnames);

template <class R, class Call>
PyObject* finish(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    std::forward<Call>(call)();
    Py_RETURN_NONE;
  } else {
    return ToPython<std::remove_cvref_t<R>>::convert(std::forward<Call>(call)());
  }
}

// Converts the bound slots into the parameters' C++ values.
template <class... A, std::size_t... I>
bool convert_all(const Signature& sig, PyObject* const* slots, std::tuple<A...>& out, std::index_sequence<I...>) {
  [[maybe_unused]] auto one = [&](auto& value, std::size_t i) {
    using V = std::remove_reference_t<decltype(value)>;
    if (!slots[i]) {
      if constexpr (omittable<V>) return true;
      PyErr_Format(PyExc_SystemError, "%s(): no value for '%s'", sig.function, sig.names[i]);
      return false;
    }
    return FromPython<V>::convert(slots[i], sig.names[i], value);
  };
  return (one(std::get<I>(out), I) && ...);
}

// Binds and converts the arguments of F, skipping `skip` leading C++ parameters.
template <auto F, std::size_t Skip, class Params = typename Function<decltype(F)>::Params>
struct Arguments;
template <auto F, std::size_t Skip, class... A>
struct Arguments<F, Skip, std::tuple<A...>> {
  using All = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t count = sizeof...(A) - Skip;

  template <std::size_t... I>
  static auto tail_type(std::index_sequence<I...>) -> std::tuple<std::tuple_element_t<Skip + I, All>...>;
  using Values = decltype(tail_type(std::make_index_sequence<count>{}));

  // A trailing Kwargs parameter takes the keywords that name no parameter.
  static constexpr bool has_kwargs = [] {
    if constexpr (count == 0)
      return false;
    else
      return std::is_same_v<std::tuple_element_t<count - 1, Values>, Kwargs>;
  }();
  static constexpr std::size_t named = count - (has_kwargs ? 1 : 0);

  static bool bind_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Values& values) {
    const Signature& sig = declared<F>().signature;
    std::array<PyObject*, named == 0 ? 1 : named> slots{};
    Ref* extra = nullptr;
    if constexpr (has_kwargs) extra = &std::get<count - 1>(values).dict;
    if (!bind(sig, args, nargs, kwnames, std::span<PyObject*>(slots.data(), named), extra)) return false;
    return convert_all(sig, slots.data(), values, std::make_index_sequence<named>{});
  }
};

// Declares an entry of F whose first `Skip` C++ parameters are not
// arguments (the receiver of a method). Every argument needs its name, and a
// name without an argument would bind past the argument slots.
template <auto F, std::size_t Skip, std::size_t N>
const char* declare_entry(const char* name, std::span<const Param, N> params, bool binds, const char* doc = nullptr) {
  static_assert(N == Arguments<F, Skip>::count,
                "the declared parameter names must match the function's arguments one for one");
  return declare(declared<F>(), name, params, Skip == 1, binds, Arguments<F, Skip>::has_kwargs, doc);
}

template <auto F, Access K>
PyObject* call_method_unguarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Fn = Function<decltype(F)>;
  using First = std::tuple_element_t<0, typename Fn::Params>;
  using T = typename Receiver<First>::Class;
  release_deferred();
  if (!receiver<T>(self)) return nullptr;
  using Args = Arguments<F, 1>;
  typename Args::Values values;
  if (!Args::bind_convert(args, nargs, kwnames, values)) return nullptr;
  auto invoke = [&](auto&& recv) {
    return finish<typename Fn::Result>(
        [&] { return std::apply([&](auto&... v) { return F(std::forward<decltype(recv)>(recv), std::move(v)...); }, values); });
  };
  if constexpr (std::is_same_v<std::remove_cvref_t<First>, Unborrowed<T>>) {
    static_assert(K == Access::None, "an unborrowed receiver takes no borrow");
    return invoke(Unborrowed<T>{self});
  } else {
    static_assert(K != Access::None, "a borrowed receiver needs Access::Shared or Access::Exclusive");
    static_assert(K == Access::Exclusive || !std::is_same_v<First, T&>, "a shared borrow gives const T&");
    auto b = Borrow<T>::take(self, K);
    if (!b) return nullptr;
    if constexpr (std::is_same_v<std::remove_cvref_t<First>, Borrow<T>>)
      return invoke(std::move(*b));
    else
      return invoke(**b);
  }
}

template <auto F, Access K>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return call_method_unguarded<F, K>(self, args, nargs, kwnames); });
}

// Calls F on the receiver under a shared borrow: repr slots and getters.
template <auto F>
PyObject* call_shared_unguarded(PyObject* self) {
  using First = std::tuple_element_t<0, typename Function<decltype(F)>::Params>;
  using T = typename Receiver<First>::Class;
  static_assert(std::is_same_v<First, const T&>, "a shared borrow gives const T&");
  release_deferred();
  if (!receiver<T>(self)) return nullptr;
  auto b = Borrow<T>::take(self, Access::Shared);
  if (!b) return nullptr;
  // A getter that returns a reference is read where it lies, not copied first.
  return finish<typename Function<decltype(F)>::Result>([&]() -> decltype(auto) { return F(**b); });
}

template <auto F>
PyObject* call_shared(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] { return call_shared_unguarded<F>(self); });
}

template <auto F>
PyObject* call_function_unguarded(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Fn = Function<decltype(F)>;
  using Args = Arguments<F, 0>;
  release_deferred();
  typename Args::Values values;
  if (!Args::bind_convert(args, nargs, kwnames, values)) return nullptr;
  return finish<typename Fn::Result>([&] { return std::apply([](auto&... v) { return F(std::move(v)...); }, values); });
}

template <auto F>
PyObject* call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] { return call_function_unguarded<F>(args, nargs, kwnames); });
}

// Assigns through S (receiver T&, exclusive borrow; the value converted by
// FromPython, errors naming the attribute).
template <auto S>
int call_setter_unguarded(PyObject* self, PyObject* value, void* closure) {
  using Params = typename Function<decltype(S)>::Params;
  using T = typename Receiver<std::tuple_element_t<0, Params>>::Class;
  using V = std::remove_cvref_t<std::tuple_element_t<1, Params>>;
  release_deferred();
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!receiver<T>(self)) return -1;
  V converted{};
  if (!FromPython<V>::convert(value, static_cast<const char*>(closure), converted)) return -1;
  auto b = Borrow<T>::take(self, Access::Exclusive);
  if (!b) return -1;
  S(**b, std::move(converted));
  own_references(**b);
  return 0;
}

template <auto S>
int call_setter(PyObject* self, PyObject* value, void* closure) {
  return guarded(-1, [&] { return call_setter_unguarded<S>(self, value, closure); });
}

template <class R>
struct Constructed {
  static PyObject* wrap_value(R v) { return wrap(std::move(v)); }
};
template <class R, class E>
struct Constructed<std::expected<R, E>> {
  static PyObject* wrap_value(std::expected<R, E> v) {
    if (!v) return raise(v.error());
    return wrap(std::move(*v));
  }
};

// The tp_new slot: binds the arguments as for a function, then wraps F's value.
template <auto F>
PyObject* call_constructor_unguarded(PyObject* args, PyObject* kwargs) {
  using Args = Arguments<F, 0>;
  release_deferred();
  std::vector<PyObject*> flat;
  Ref kwnames;
  if (!flatten_arguments(args, kwargs, flat, kwnames)) return nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  typename Args::Values values;
  if (!Args::bind_convert(flat.data(), nargs, kwnames.get(), values)) return nullptr;
  using R = typename Function<decltype(F)>::Result;
  return Constructed<R>::wrap_value(std::apply([](auto&... v) { return F(std::move(v)...); }, values));
}

template <auto F>
PyObject* call_constructor(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return call_constructor_unguarded<F>(args, kwargs); });
}

template <auto F, Access K>
PyObject* call_method_noargs(PyObject* self, PyObject*) {
  return call_method<F, K>(self, nullptr, 0, nullptr);
}

template <auto F>
PyObject* call_function_noargs(PyObject* self, PyObject*) {
  return call_function<F>(self, nullptr, 0, nullptr);
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(Fast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

}  // namespace detail

// A method of a class (see the top of this file).
template <auto F, Access K, std::size_t N>
PyMethodDef method(const char* name, const Param (&params)[N], const char* doc = nullptr) {
  return {name, detail::as_cfunction(detail::call_method<F, K>), METH_FASTCALL | METH_KEYWORDS,
          detail::declare_entry<F, 1, N>(name, params, true, doc)};
}
template <auto F, Access K>
PyMethodDef method(const char* name) {
  return {name, detail::call_method_noargs<F, K>, METH_NOARGS, detail::declare_entry<F, 1, 0>(name, {}, false)};
}

// The tp_repr slot: F takes the receiver (const T&, shared borrow) and returns text.
template <auto F>
void* repr_slot() {
  return reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* { return detail::call_shared<F>(self); });
}

// A read-only attribute: F takes the receiver (const T&, shared borrow).
// Without a setter, assigning or deleting raises the interpreter's AttributeError.
template <auto F>
PyGetSetDef getter(const char* name, const char* doc) {
  return {name, +[](PyObject* self, void*) -> PyObject* { return detail::call_shared<F>(self); }, nullptr, doc, nullptr};
}

// A writable attribute: G reads (const T&, shared borrow), S assigns (T&, V).
template <auto G, auto S>
PyGetSetDef attribute(const char* name, const char* doc = nullptr) {
  return {name, +[](PyObject* self, void*) -> PyObject* { return detail::call_shared<G>(self); },
          detail::call_setter<S>, doc, const_cast<char*>(name)};
}

// A static method of a class: all of F's parameters are arguments.
template <auto F, std::size_t N>
PyMethodDef static_method(const char* name, const Param (&params)[N]) {
  return {name, detail::as_cfunction(detail::call_function<F>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
          detail::declare_entry<F, 0, N>(name, params, true)};
}

// A class's constructor and its text signature, for the class's slot table.
struct ConstructorSlots {
  PyType_Slot new_slot;
  PyType_Slot doc_slot;
};

// F's parameters are the arguments; it returns the new object's value T, or
// std::expected<T, E> whose error is raised with `raise(e)`.
template <auto F, std::size_t N>
ConstructorSlots constructor(const char* class_name, const Param (&params)[N]) {
  const char* doc = detail::declare_entry<F, 0, N>(class_name, params, true);
  return {{Py_tp_new, reinterpret_cast<void*>(detail::call_constructor<F>)}, {Py_tp_doc, const_cast<char*>(doc)}};
}

// A module function: all of F's parameters are arguments.
template <auto F, std::size_t N>
PyMethodDef function(const char* name, const Param (&params)[N]) {
  return {name, detail::as_cfunction(detail::call_function<F>), METH_FASTCALL | METH_KEYWORDS,
          detail::declare_entry<F, 0, N>(name, params, true)};
}
template <auto F>
PyMethodDef function(const char* name) {
  return {name, detail::call_function_noargs<F>, METH_NOARGS, detail::declare_entry<F, 0, 0>(name, {}, false)};
}

}  // namespace velmora::py
