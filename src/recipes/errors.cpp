/*
 * Turns a RecipeError into text and into a raised Python VelmoraError. to_string gives the display
 * text that raise and raise_text put on the exception, while debug_string gives a debug form with
 * its string fields quoted. capture_python_error goes the other way and turns the pending Python
 * exception into a PythonError. raised and raised_text first raise, then take the raised exception
 * back as a py::Raised for an await expression to throw.
 */
#include "recipes/errors.hpp"

#include <fmt/format.h>

#include "wire/overload.hpp"

namespace velmora_client {

namespace py = velmora::py;

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  wire::debug_append_str(out, s);
  return out;
}

}  // namespace

std::string to_string(const RecipeError& e) {
  // The cast hands std::visit the variant base. Each alternative has its own lambda, so an
  // alternative added to RecipeError without one here stops this from compiling.
  return std::visit(wire::Overload{
                        [](const tolvasen_shared::client::Error& x) { return tolvasen_shared::client::to_string(x); },
                        [](const tolvasen_shared::client::BuildClientError& x) {
                          return tolvasen_shared::client::to_string(x);
                        },
                        [](const EmptyThreadError&) { return std::string("Empty thread error"); },
                        [](const NonStringFragmentError&) { return std::string("Non-string fragment error"); },
                        [](const HttpError& x) { return x.text; },
                        [](const InvalidDatasetFormatError& x) { return "Invalid dataset format: " + x.message; },
                        [](const PythonError& x) { return "Python error: " + x.type_name + ": " + x.text; },
                        [](const JsonErrorValue& x) { return "JSON error: " + x.error.text(); },
                        [](const UrlParseError& x) { return "URL parse error: " + std::string(url::message(x.kind)); },
                    },
                    static_cast<const RecipeError::variant&>(e));
}

std::string debug_string(const RecipeError& e) {
  return std::visit(
      wire::Overload{
          [](const tolvasen_shared::client::Error& x) { return "ClientError(" + tolvasen_shared::client::debug_string(x) + ")"; },
          [](const tolvasen_shared::client::BuildClientError& x) {
            return "BuildClientError(" + tolvasen_shared::client::debug_string(x) + ")";
          },
          [](const EmptyThreadError&) { return std::string("EmptyThread(EmptyThreadError)"); },
          [](const NonStringFragmentError&) { return std::string("NonStringFragment(NonStringFragmentError)"); },
          [](const HttpError& x) { return "HttpError(" + quoted(x.text) + ")"; },
          [](const InvalidDatasetFormatError& x) {
            return "InvalidDatasetFormat(InvalidDatasetFormatError { message: " + quoted(x.message) + " })";
          },
          [](const PythonError& x) { return "PythonError(PyErr { type: " + quoted(x.type_name) + ", value: " + quoted(x.text) + " })"; },
          [](const JsonErrorValue& x) { return "JsonError(Error(" + quoted(x.error.message) + fmt::format(", line: {}, column: {}))", x.error.line, x.error.column); },
          [](const UrlParseError& x) { return "UrlParseError(" + std::string(url::kind_name(x.kind)) + ")"; },
      },
      static_cast<const RecipeError::variant&>(e));
}

PythonError capture_python_error() {
  py::Ref exc = py::Ref::steal(py::take_raised_exception());
  PythonError out;
  // With no pending exception the result has both strings empty.
  if (!exc) return out;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  py::Ref qual = py::Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
  // A __qualname__ that is missing or not a str leaves type_name empty.
  if (qual && PyUnicode_Check(qual.get())) out.type_name = PyUnicode_AsUTF8(qual.get());
  // Clears any error left by the attribute lookup, so PyObject_Str starts with no exception
  // pending.
  PyErr_Clear();
  py::Ref s = py::Ref::steal(PyObject_Str(exc.get()));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (text) {
    out.text = text;
  } else {
    // A failing str() is cleared and replaced by placeholder text, so capturing never leaves a new
    // exception pending.
    PyErr_Clear();
    out.text = "<exception str() failed>";
  }
  return out;
}

PyObject* velmora_error_type() {
  // A function-local static: the lambda runs on the first call only, and every later call returns
  // the same type object.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewException("velmora_client.VelmoraError", PyExc_Exception, nullptr);
    if (!t) {
      // The failure's exception is taken off before the panic.
      py::Ref exc = py::Ref::steal(py::take_raised_exception());
      panic("Failed to initialize new exception type.");
    }
    return t;
  }();
  return type;
}

PyObject* raise_text(std::string_view text) {
  py::Ref s = py::str(text);
  // If the message string cannot be made, no VelmoraError is set; nullptr is returned either way.
  if (s) PyErr_SetObject(velmora_error_type(), s.get());
  return nullptr;
}

PyObject* raise(const RecipeError& e) { return raise_text(to_string(e)); }

py::Raised raised(const RecipeError& e) {
  // raise's nullptr is dropped; take_raised picks up the exception it just set.
  raise(e);
  return py::take_raised();
}

py::Raised raised_text(std::string_view text) {
  raise_text(text);
  return py::take_raised();
}

}  // namespace velmora_client
