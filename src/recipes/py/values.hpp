// Python values made from C++ ones: new references, or nullptr with the
// interpreter's error set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "recipes/py/python.hpp"

namespace velmora::py {

// A list of n items made by item(i) (new references); nullptr when one fails.
template <class Item>
PyObject* list_of(std::size_t n, Item item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* x = item(i);
    if (!x) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
  }
  return list.release();
}

inline PyObject* list_of(std::span<const std::uint32_t> v) {
  return list_of(v.size(), [&](std::size_t i) { return PyLong_FromUnsignedLong(v[i]); });
}

// 32-bit floats, widened exactly.
inline PyObject* list_of(std::span<const float> v) {
  return list_of(v.size(), [&](std::size_t i) { return PyFloat_FromDouble(v[i]); });
}

}  // namespace velmora::py
