// Python values made from described wire values, so that a record that
// reaches Python as a dict is laid out once, by its description:
//   a record          a dict of its fields, in description order
//   a tagged enum     the payload record's dict, led by the tag member
//                     naming the variant ({"type": "Remote", "url": ...})
//   std::optional     None or the value; wire::Unit is None
//   std::vector       a list
//   wire::Uuid        its hyphenated text
// Scalars become bool, int, float and str. Every function returns a new
// reference, or an empty Ref with the interpreter's error set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "recipes/py/python.hpp"
#include "recipes/py/values.hpp"
#include "wire/debug.hpp"
#include "wire/describe.hpp"

namespace velmora::py {

template <class T>
Ref to_python(const T& v);

namespace detail {

// T is Template<...> for some arguments.
template <class T, template <class...> class Template>
concept SpecialisationOf = requires(const T& v) { []<class... A>(const Template<A...>&) {}(v); };

inline bool put(PyObject* dict, std::string_view key, Ref value) {
  if (!value) return false;
  Ref k = str(key);
  return k && PyDict_SetItem(dict, k.get(), value.get()) == 0;
}

template <wire::Record T>
bool put_fields(PyObject* dict, const T& v) {
  bool ok = true;
  wire::for_each_field<T>([&](const auto& f) { ok = ok && put(dict, f.name, to_python(f.get(v))); });
  return ok;
}

}  // namespace detail

template <class T>
Ref to_python(const T& v) {
  if constexpr (wire::Record<T>) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !detail::put_fields(dict.get(), v)) return {};
    return dict;
  } else if constexpr (wire::Enum<T>) {
    static_assert(requires { wire::Describe<T>::tag; }, "an enum reaches Python only with a tag member");
    return wire::visit_indexed(v, [&](auto idx, const auto& payload) -> Ref {
      static_assert(wire::Record<std::remove_cvref_t<decltype(payload)>>, "a tagged variant carries a record");
      Ref dict = Ref::steal(PyDict_New());
      if (!dict || !detail::put(dict.get(), wire::Describe<T>::tag, str(wire::Describe<T>::variants[idx].name)) ||
          !detail::put_fields(dict.get(), payload))
        return {};
      return dict;
    });
  } else if constexpr (std::is_same_v<T, wire::Unit>) {
    return Ref::borrow(Py_None);
  } else if constexpr (detail::SpecialisationOf<T, std::optional>) {
    return v ? to_python(*v) : Ref::borrow(Py_None);
  } else if constexpr (detail::SpecialisationOf<T, std::vector>) {
    return Ref::steal(list_of(v.size(), [&](std::size_t i) { return to_python(v[i]).release(); }));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ref::borrow(v ? Py_True : Py_False);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Ref::steal(PyLong_FromLongLong(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Ref::steal(PyLong_FromUnsignedLongLong(v));
  } else if constexpr (std::is_same_v<T, wire::f32>) {
    return Ref::steal(PyFloat_FromDouble(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return str(v);
  } else if constexpr (std::is_same_v<T, wire::Uuid>) {
    std::string text;
    wire::debug_append_uuid(text, v);
    return str(text);
  } else {
    static_assert(!sizeof(T), "no Python form for this type");
  }
}

}  // namespace velmora::py
