// Helpers for tests that run Python code in the embedded interpreter.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "recipes/py/python.hpp"

namespace velmora::embedded {

// A fresh namespace with the builtins, for one test's code.
inline py::Ref new_namespace() {
  py::Ref ns = py::Ref::steal(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  return ns;
}

// "TypeError: message" for the pending exception, which it clears; "" when none.
inline std::string take_error() {
  py::Ref exc = py::Ref::steal(py::take_raised_exception());
  if (!exc) return "";
  std::string out = py::type_name(exc.get());
  py::Ref text = py::Ref::steal(PyObject_Str(exc.get()));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!s) PyErr_Clear();
  return out + ": " + (s ? s : "?");
}

// Runs statements in `ns`; fails the test with the Python error if they raise.
inline void exec(const char* code, PyObject* ns) {
  py::Ref r = py::Ref::steal(PyRun_String(code, Py_file_input, ns, ns));
  EXPECT_TRUE(r) << code << "\n" << take_error();
}

// The value of an expression in `ns`, or null with the error left pending.
inline py::Ref eval(const char* expr, PyObject* ns) {
  return py::Ref::steal(PyRun_String(expr, Py_eval_input, ns, ns));
}

inline std::string repr(PyObject* o) {
  py::Ref r = py::Ref::steal(PyObject_Repr(o));
  const char* s = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (!s) return "<repr failed: " + take_error() + ">";
  return s;
}

// repr() of an expression's value, or "raises " and the error.
inline std::string eval_repr(const char* expr, PyObject* ns) {
  py::Ref v = eval(expr, ns);
  if (!v) return "raises " + take_error();
  return repr(v.get());
}

}  // namespace velmora::embedded
