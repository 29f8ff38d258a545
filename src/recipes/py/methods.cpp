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

}  // namespace velmora::py::detail
