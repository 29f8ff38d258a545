// Any Python object as a dynamic JSON value: scalars, strings, dicts, lists
// and tuples map onto JSON; everything else travels as its str() text.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "recipes/errors.hpp"
#include "recipes/py/control_flow.hpp"
#include "recipes/py/python.hpp"
#include "wire/value.hpp"

namespace velmora_client {

// A dict that Python code run by the conversion (a key's __str__, say)
// resized or rekeyed while it was being read. Reported as VelmoraError with
// `text` alone: "dictionary changed size during iteration" or "dictionary
// keys changed during iteration".
struct DictChangedError {
  std::string text;
};

// Why a conversion failed: the Python exception it raised (ValueError "NaN/Inf
// not valid in JSON" for a non-finite float, or whatever a __str__ raised),
// captured, or a dict changed under it. Control flow that the object's own
// code raised (a KeyboardInterrupt out of a __str__) is no such failure: it
// comes back as it is, for the caller to raise again whatever it does with
// the others.
struct PyToJsonError : std::variant<PythonError, DictChangedError, velmora::py::ControlFlow> {
  using variant::variant;
};

// The VelmoraError text: "Python error: <type>: <message>", or the bare
// dict-changed text (control flow: its type's name).
std::string to_string(const PyToJsonError& e);
// Raises VelmoraError with that text, or the control flow again.
PyObject* raise(const PyToJsonError& e);

// Converts `obj` (borrowed; interpreter lock held). Dict keys come out in
// byte order whatever the insertion order; a non-str key is its str() text,
// and of two keys with the same text the later entry wins. A container that
// contains itself fails with ValueError "Circular reference detected", and
// nesting deeper than 1000 containers with RecursionError, whatever the
// interpreter's recursion limit.
std::expected<wire::Value, PyToJsonError> py_to_json(PyObject* obj);

}  // namespace velmora_client
