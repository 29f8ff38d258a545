// Python values made from C++ ones: new references, or nullptr with the
// interpreter's error set.
#pragma once

#include <cstdint>
#include <span>

#include "recipes/py/python.hpp"

namespace velmora::py {

inline PyObject* list_of(std::span<const std::uint32_t> v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// 32-bit floats, widened exactly.
inline PyObject* list_of(std::span<const float> v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(v[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace velmora::py
