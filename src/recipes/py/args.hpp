// Argument binding and conversion, with the interpreter's usual messages.
//
// A parameter's C++ type chooses its conversion (FromPython<T>); a failure
// sets TypeError (OverflowError for an integer out of range) "argument
// 'name': ..." and returns false; a KeyboardInterrupt or SystemExit that the
// object's own code raises goes on unchanged. The method table (methods.hpp)
// binds every method through here; nothing else converts arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "recipes/py/classes.hpp"
#include "recipes/py/python.hpp"

namespace velmora::py {

struct Signature {
  const char* function;             // for messages: "get_client"
  std::vector<const char*> names;   // in order
  std::size_t required = 0;         // the first `required` names
  bool var_keywords = false;        // a trailing **kwargs takes unknown keywords
};

// Binds positional and keyword arguments into `out` (one slot per name);
// slots of optional parameters that were not given stay nullptr. With
// var_keywords, the keywords that name no parameter go into a new dict in
// `extra` (left empty when there are none).
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out,
          Ref* extra = nullptr);

// Sets "argument 'name': message" as an exception of `type`.
void argument_error(PyObject* type, const char* name, const std::string& message);
// Replaces the pending conversion error by the same text naming the argument.
// Control flow (a KeyboardInterrupt out of a __float__, say) is no conversion
// error: it stays pending as it is (control_flow.hpp).
void name_pending_error(const char* name);

// A parameter that may be left out, told apart from one given as None.
template <class T>
struct Omittable {
  std::optional<T> given;
  T value_or(T fallback) && { return given ? std::move(*given) : std::move(fallback); }
};

// The **kwargs of a function: the dict of keywords that name no parameter,
// or nothing when there were none.
struct Kwargs {
  Ref dict;
};

template <class T>
struct FromPython;

template <>
struct FromPython<bool> {
  static bool convert(PyObject* o, const char* name, bool& out);
};

// A Python float (or anything with __float__ or __index__), rounded to the
// nearest 32-bit float; magnitudes beyond its range become infinite.
template <>
struct FromPython<float> {
  static bool convert(PyObject* o, const char* name, float& out);
};

template <>
struct FromPython<std::string> {
  static bool convert(PyObject* o, const char* name, std::string& out);
};

template <>
struct FromPython<unsigned long long> {
  static bool convert(PyObject* o, const char* name, unsigned long long& out);
};

template <>
struct FromPython<std::uint32_t> {
  static bool convert(PyObject* o, const char* name, std::uint32_t& out);
};

template <>
struct FromPython<std::int32_t> {
  static bool convert(PyObject* o, const char* name, std::int32_t& out);
};

template <>
struct FromPython<std::map<std::string, std::string>> {
  static bool convert(PyObject* o, const char* name, std::map<std::string, std::string>& out);
};

// Any object, borrowed for the call.
template <>
struct FromPython<PyObject*> {
  static bool convert(PyObject* o, const char*, PyObject*& out) {
    out = o;
    return true;
  }
};

// Any object, as a new reference: for values kept beyond the conversion
// (items of a list that Python code could change while the call runs).
template <>
struct FromPython<Ref> {
  static bool convert(PyObject* o, const char*, Ref& out) {
    out = Ref::borrow(o);
    return true;
  }
};

// The items of any sequence except a str ("Can't extract `str` to `Vec`"),
// as a new reference to a list or tuple; null with the error set otherwise.
Ref sequence_items(PyObject* o, const char* name);

// Items are converted from a list that may be a temporary copy of the
// sequence: borrowed PyObject* items would dangle, so they are Refs.
template <class T>
inline constexpr bool borrows_item = std::is_same_v<T, PyObject*>;
template <class A, class B>
inline constexpr bool borrows_item<std::pair<A, B>> = borrows_item<A> || borrows_item<B>;
template <class... Ts>
inline constexpr bool borrows_item<std::tuple<Ts...>> = (borrows_item<Ts> || ...);

template <class T>
struct FromPython<std::vector<T>> {
  static_assert(!borrows_item<T>, "take sequence items as Ref, not PyObject*");
  static bool convert(PyObject* o, const char* name, std::vector<T>& out) {
    Ref items = sequence_items(o, name);
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!FromPython<T>::convert(PySequence_Fast_GET_ITEM(items.get(), i), name, out.emplace_back())) return false;
    return true;
  }
};

// A tuple of exactly `size` items (a list is refused).
bool check_tuple(PyObject* o, const char* name, Py_ssize_t size);

template <class A, class B>
struct FromPython<std::pair<A, B>> {
  static bool convert(PyObject* o, const char* name, std::pair<A, B>& out) {
    return check_tuple(o, name, 2) && FromPython<A>::convert(PyTuple_GET_ITEM(o, 0), name, out.first) &&
           FromPython<B>::convert(PyTuple_GET_ITEM(o, 1), name, out.second);
  }
};

template <class... Ts>
struct FromPython<std::tuple<Ts...>> {
  static bool convert(PyObject* o, const char* name, std::tuple<Ts...>& out) {
    if (!check_tuple(o, name, sizeof...(Ts))) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (FromPython<Ts>::convert(PyTuple_GET_ITEM(o, I), name, std::get<I>(out)) && ...);
    }(std::index_sequence_for<Ts...>{});
  }
};

// None (or left out) is nothing.
template <class T>
struct FromPython<std::optional<T>> {
  static bool convert(PyObject* o, const char* name, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    return FromPython<T>::convert(o, name, out.emplace());
  }
};

template <class T>
struct FromPython<Omittable<T>> {
  static bool convert(PyObject* o, const char* name, Omittable<T>& out) {
    return FromPython<T>::convert(o, name, out.given.emplace());
  }
};

// Values of module classes that arguments hand over as copies: the object's
// value, copied under a shared borrow (so an object being assigned to is not
// read meanwhile). Another type fails with "'X' object cannot be converted to
// 'T'". A class opts in by setting this to true.
template <class T>
inline constexpr bool copied_argument = false;

template <class T>
  requires copied_argument<T>
struct FromPython<T> {
  static bool convert(PyObject* o, const char* name, T& out) {
    if (!PyObject_TypeCheck(o, type_object<T>())) {
      argument_error(PyExc_TypeError, name,
                     "'" + type_name(o) + "' object cannot be converted to '" + class_name<T>() + "'");
      return false;
    }
    auto borrow = Borrow<T>::take(o, Access::Shared);
    if (!borrow) return false;
    out = **borrow;
    return true;
  }
};

// Whether a parameter of type T may be left out (it then stays empty).
template <class T>
inline constexpr bool omittable = false;
template <class T>
inline constexpr bool omittable<std::optional<T>> = true;
template <class T>
inline constexpr bool omittable<Omittable<T>> = true;

// Reads an environment variable; a value that is not UTF-8 counts as unset.
std::optional<std::string> env(const char* name);

}  // namespace velmora::py
