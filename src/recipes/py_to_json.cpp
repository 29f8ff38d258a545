#include "recipes/py_to_json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "recipes/py/control_flow.hpp"
#include "wire/overload.hpp"

namespace velmora_client {

namespace py = velmora::py;

namespace {

// numpy.bool_ (numpy.bool from numpy 2 on), recognised without importing
// numpy: 1 or 0, or -1 with control flow pending.
int is_numpy_bool(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  // tp_name is dotted for static types ("numpy.bool"): a cheap first filter
  // that spares nearly every object the __module__ lookup.
  std::string_view name = tp->tp_name;
  name.remove_prefix(name.rfind('.') + 1);
  if (name != "bool_" && name != "bool") return 0;
  py::Ref module = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
  const char* text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (!text && PyErr_Occurred()) return py::clear_unless_control_flow() ? 0 : -1;
  return text && std::strcmp(text, "numpy") == 0;
}

// The object's own text as UTF-8; nullopt with the encoding error pending.
std::optional<std::string> utf8(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> str_text(PyObject* o) {
  py::Ref s = py::Ref::steal(PyObject_Str(o));
  if (!s) return std::nullopt;
  return utf8(s.get());
}

// Whether the interpreter's float conversion has anything to try; asking it
// anyway would only raise a TypeError to clear.
bool offers_float(PyObject* o) {
  if (PyFloat_Check(o)) return true;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_float || nb->nb_index);
}

// Every step returns false with a Python exception pending, or with
// `dict_changed` set and no exception. The numeric attempts fail silently, but
// never by swallowing control flow (control_flow.hpp): a KeyboardInterrupt out
// of an __index__ ends the conversion as it is. The conversion runs Python
// code (__str__, __index__, __float__) that may drop the last other reference
// to a container or its items, so whoever passes an object to `convert` keeps
// a strong reference to it for the call: the caller at the top, then the
// entry's own reference (dict, list) or the enclosing tuple, which cannot
// lose its items.
class Converter {
 public:
  std::optional<std::string> dict_changed;

  bool convert(PyObject* o, wire::Value& out) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    if (const int numpy_bool = is_numpy_bool(o)) {
      if (numpy_bool < 0) return false;
      int truth = PyObject_IsTrue(o);
      if (truth < 0) return false;
      out = truth == 1;
      return true;
    }
    // The integer conversions take ints and __index__ objects, never floats.
    if (PyIndex_Check(o)) {
      long long i = PyLong_AsLongLong(o);
      if (!(i == -1 && PyErr_Occurred())) {
        out = i;
        return true;
      }
      if (!py::clear_unless_control_flow()) return false;
      py::Ref index = py::Ref::steal(PyNumber_Index(o));
      if (index) {
        unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          out = u;
          return true;
        }
      }
      if (!py::clear_unless_control_flow()) return false;
    }
    if (offers_float(o)) {
      double d = PyFloat_AsDouble(o);
      if (!(d == -1.0 && PyErr_Occurred())) {
        if (!std::isfinite(d)) {
          PyErr_SetString(PyExc_ValueError, "NaN/Inf not valid in JSON");
          return false;
        }
        out = d;
        return true;
      }
      if (!py::clear_unless_control_flow()) return false;
    }
    if (PyUnicode_Check(o)) {
      if (auto text = utf8(o)) {
        out = std::move(*text);
        return true;
      }
      // Falls through to str(), which fails the same way unless a subclass's
      // __str__ says otherwise.
      if (!py::clear_unless_control_flow()) return false;
    }
    if (PyDict_Check(o)) return nested(o, [&] { return convert_dict(o, out); });
    if (PyList_Check(o)) return nested(o, [&] { return convert_list(o, out); });
    if (PyTuple_Check(o)) return nested(o, [&] { return convert_tuple(o, out); });
    auto text = str_text(o);
    if (!text) return false;
    out = std::move(*text);
    return true;
  }

 private:
  // Nesting is bounded by a fixed depth, not by the interpreter's recursion
  // limit: a recipe may raise that far past what the C stack holds, and each
  // level here is a few C frames. The bound is the interpreter's default
  // limit, so what converted before still does. A container met again inside
  // itself is refused at once, as the standard json module refuses it.
  static constexpr std::size_t kMaxDepth = 1000;

  template <class F>
  bool nested(PyObject* container, F&& f) {
    if (std::find(path_.begin(), path_.end(), container) != path_.end()) {
      PyErr_SetString(PyExc_ValueError, "Circular reference detected");
      return false;
    }
    if (path_.size() == kMaxDepth) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting a Python object to JSON");
      return false;
    }
    path_.push_back(container);
    bool ok = f();
    path_.pop_back();
    return ok;
  }

  // Walks the entries with PyDict_Next and checks after each entry, as the
  // interpreter's own dict iterator does at each step, that the dict kept its
  // size; more entries than it had at the start means that keys were
  // replaced. PyDict_Next stays within the live table whatever happened to
  // it, so the walk itself is safe.
  bool convert_dict(PyObject* d, wire::Value& out) {
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    wire::Object members;
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (++seen > size) return changed("dictionary keys changed during iteration");
      py::Ref key = py::Ref::borrow(k), value = py::Ref::borrow(v);
      std::optional<std::string> name = PyUnicode_Check(key.get()) ? utf8(key.get()) : str_text(key.get());
      if (!name) return false;
      wire::Value member;
      if (!convert(value.get(), member)) return false;
      if (PyDict_GET_SIZE(d) != size) return changed("dictionary changed size during iteration");
      members.insert_or_assign(std::move(*name), std::move(member));
    }
    out = std::move(members);
    return true;
  }

  // Re-reads the length at every step, as list iteration does, in case the
  // list shrinks under a __str__.
  bool convert_list(PyObject* list, wire::Value& out) {
    wire::Array items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list, i));
      if (!convert(item.get(), items.emplace_back())) return false;
    }
    out = std::move(items);
    return true;
  }

  bool convert_tuple(PyObject* tuple, wire::Value& out) {
    wire::Array items;
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!convert(PyTuple_GET_ITEM(tuple, i), items.emplace_back())) return false;
    out = std::move(items);
    return true;
  }

  bool changed(const char* text) {
    dict_changed = text;
    return false;
  }

  // The containers being converted, outermost first.
  std::vector<PyObject*> path_;
};

}  // namespace

std::string to_string(const PyToJsonError& e) {
  return std::visit(wire::Overload{
                        [](const PythonError& x) { return to_string(RecipeError(x)); },
                        [](const DictChangedError& x) { return x.text; },
                        [](const py::ControlFlow& x) { return py::type_name(x.exception.get()); },
                    },
                    static_cast<const PyToJsonError::variant&>(e));
}

PyObject* raise(const PyToJsonError& e) {
  if (const auto* flow = std::get_if<py::ControlFlow>(&e)) return py::raise(*flow);
  return raise_text(to_string(e));
}

std::expected<wire::Value, PyToJsonError> py_to_json(PyObject* obj) {
  Converter c;
  wire::Value out;
  if (c.convert(obj, out)) return out;
  if (c.dict_changed) return std::unexpected(DictChangedError{std::move(*c.dict_changed)});
  if (auto flow = py::take_control_flow()) return std::unexpected(std::move(*flow));
  return std::unexpected(capture_python_error());
}

}  // namespace velmora_client
