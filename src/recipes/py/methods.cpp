/*
 * Turns each declared entry into the signature its arguments bind against and the docstring the
 * interpreter shows, and lays out a tp_new call's tuple and dict as vectorcall arguments. declare
 * builds a Signature and the text "name($self, a, b=None)\n--\n\n" followed by the doc, and panics
 * on declarations that cannot bind. flatten_arguments feeds the same binder constructors use.
 */
#include "recipes/py/methods.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "recipes/py/panic.hpp"

namespace velmora::py::detail {

namespace {

// Compares names by content, along with the required count and whether unknown keywords are taken;
// the function names are not compared here.
bool binds_alike(const Signature& a, const Signature& b) {
  if (a.names.size() != b.names.size() || a.required != b.required || a.var_keywords != b.var_keywords) return false;
  for (std::size_t i = 0; i < a.names.size(); ++i)
    if (std::string_view(a.names[i]) != b.names[i]) return false;
  return true;
}

}  // namespace

const char* declare(Declared& d, const char* name, std::span<const Param> params, bool is_method, bool binds,
                    bool kwargs, const char* doc) {
  Signature sig;
  sig.function = name;
  std::string text = std::string(name) + "(";
  bool first = true;
  if (is_method) {
    text += "$self";
    first = false;
  }
  for (const Param& p : params) {
    if (std::string_view(p.name).starts_with("**")) {
      // Takes the unknown keywords; a C++ parameter of type Kwargs, last.
      sig.var_keywords = true;
      if (!first) text += ", ";
      first = false;
      text += p.name;
      continue;
    }
    sig.names.push_back(p.name);
    // For example, with a, b=None, c: at c there are three names but one required, so the check
    // panics.
    if (!p.default_text) {
      // The binder takes the first `required` names as the required ones.
      if (sig.required != sig.names.size() - 1)
        panic(std::string(name) + ": a required parameter follows an optional one");
      ++sig.required;
    }
    if (!first) text += ", ";
    first = false;
    text += p.name;
    if (p.default_text) text += std::string("=") + p.default_text;
  }
  if (sig.var_keywords != kwargs)
    panic(std::string(name) + ": **keywords must be declared for a last Kwargs argument, and only for one");
  // docs stays empty until the first entry of this function, so only later entries are checked
  // against the one before them.
  if (!d.docs.empty()) {
    // Another entry of the same function set up the binder: this one must
    // bind alike, and where the binder's messages show, under the same name.
    const bool named_alike = std::string_view(d.signature.function) == name;
    if (!binds_alike(d.signature, sig) || ((binds || d.binds) && !named_alike))
      panic(std::string(name) + ": declared differently from " + d.signature.function + ", which shares its function");
  }
  d.signature = std::move(sig);
  d.binds = d.binds || binds;
  // A deque keeps earlier strings in place as more are added, so each returned pointer stays
  // valid.
  return d.docs.emplace_back(text + ")\n--\n\n" + (doc ? doc : "")).c_str();
}

bool flatten_arguments(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, Ref& kwnames) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  flat.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  // With no keywords, kwnames stays empty, as an empty keyword list.
  if (nkw == 0) return true;
  kwnames = Ref::steal(PyTuple_New(nkw));
  if (!kwnames) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0, k = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // SET_ITEM steals a reference, so each key gets a new one; the values pushed into flat are
    // borrowed from kwargs.
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
    flat.push_back(value);
  }
  return true;
}

}  // namespace velmora::py::detail
