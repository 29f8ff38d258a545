#include "recipes/py/methods.hpp"

#include "recipes/py/panic.hpp"

namespace velmora::py::detail {

Declared& declare(Declared& d, const char* name, std::initializer_list<Param> params, bool is_method,
                  const char* doc) {
  d.signature.function = name;
  d.signature.names.clear();
  d.signature.required = 0;
  std::string text = std::string(name) + "(";
  bool first = true;
  if (is_method) {
    text += "$self";
    first = false;
  }
  for (const Param& p : params) {
    if (std::string_view(p.name).starts_with("**")) {
      // Takes the unknown keywords; a C++ parameter of type Kwargs, last.
      d.signature.var_keywords = true;
      if (!first) text += ", ";
      first = false;
      text += p.name;
      continue;
    }
    d.signature.names.push_back(p.name);
    if (!p.default_text) {
      // The binder takes the first `required` names as the required ones.
      if (d.signature.required != d.signature.names.size() - 1)
        panic(std::string(name) + ": a required parameter follows an optional one");
      ++d.signature.required;
    }
    if (!first) text += ", ";
    first = false;
    text += p.name;
    if (p.default_text) text += std::string("=") + p.default_text;
  }
  d.doc = text + ")\n--\n\n" + (doc ? doc : "");
  return d;
}

bool flatten_arguments(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, Ref& kwnames) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  flat.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  if (nkw == 0) return true;
  kwnames = Ref::steal(PyTuple_New(nkw));
  if (!kwnames) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0, k = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
    flat.push_back(value);
  }
  return true;
}

}  // namespace velmora::py::detail
