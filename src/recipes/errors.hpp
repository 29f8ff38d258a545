// RecipeError, the one error of the Python-facing code, and its conversion
// into the module's exception VelmoraError at the Python boundary.
#pragma once

#include <string>
#include <variant>

#include "recipes/py/coroutine.hpp"
#include "recipes/py/panic.hpp"
#include "recipes/py/python.hpp"
#include "tolvasen_shared/client.hpp"
#include "url/url.hpp"
#include "wire/json_reader.hpp"

namespace velmora_client {

struct EmptyThreadError {};
struct NonStringFragmentError {};
struct HttpError {
  std::string text;
};
struct InvalidDatasetFormatError {
  std::string message;
};
// A captured Python exception: its qualified type name and str() text.
struct PythonError {
  std::string type_name;
  std::string text;
};
struct JsonErrorValue {
  wire::JsonError error;
};
struct UrlParseError {
  url::ParseError kind;
};

struct RecipeError
    : std::variant<tolvasen_shared::client::Error, tolvasen_shared::client::BuildClientError, EmptyThreadError,
                   NonStringFragmentError, HttpError, InvalidDatasetFormatError, PythonError, JsonErrorValue,
                   UrlParseError> {
  using variant::variant;
};

std::string to_string(const RecipeError& e);
std::string debug_string(const RecipeError& e);

// Captures the pending Python exception (there must be one).
PythonError capture_python_error();

// The exception class, created once per process.
PyObject* velmora_error_type();

// Raises VelmoraError with the error's display text; returns nullptr for the caller to return.
PyObject* raise(const RecipeError& e);
PyObject* raise_text(std::string_view text);

// The same VelmoraError, for an await expression to raise.
velmora::py::Raised raised(const RecipeError& e);
velmora::py::Raised raised_text(std::string_view text);

using velmora::py::panic;

}  // namespace velmora_client
