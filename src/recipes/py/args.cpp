/*
 * Turns the arguments of a vector call into C++ values. bind places positional and keyword
 * arguments into one slot per Signature name and raises the interpreter's own TypeError texts. The
 * FromPython conversions then read each slot. On a failure, name_pending_error rewrites the
 * pending exception as "argument 'name': ...", keeping OverflowError and chaining the original as
 * its cause. sequence_items and check_tuple back the container conversions in the header, and env
 * reads environment variables.
 */
#include "recipes/py/args.hpp"

#include <cstdlib>
#include <cstring>

#include "recipes/py/control_flow.hpp"
#include "wire/numbers.hpp"
#include "wire/utf8.hpp"

namespace velmora::py {

// Keyword values follow the positional ones in `args`, so keyword k is args[nargs + k]. `out`
// needs at least one slot per name; it is cleared first, so a slot left nullptr means the argument
// was not given.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out,
          Ref* extra) {
  const std::size_t n = sig.names.size();
  std::fill(out.begin(), out.end(), nullptr);
  // With names a, b, c, required 1 and four positional arguments, this gives "takes from 1 to 3
  // positional arguments but 4 were given".
  if (static_cast<std::size_t>(nargs) > n) {
    if (sig.required == n)
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", sig.function, n, nargs);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given",
                   sig.function, sig.required, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* kname = PyUnicode_AsUTF8(key);
      if (!kname) return false;
      // idx stays n when no name matches; if names repeat, the last match wins.
      std::size_t idx = n;
      for (std::size_t j = 0; j < n; ++j)
        if (std::strcmp(sig.names[j], kname) == 0) idx = j;
      // An unknown keyword is only collected when both var_keywords is set and `extra` is given;
      // otherwise it falls through to the error below. The dict is made on first use, so `extra`
      // stays empty when every keyword names a parameter.
      if (idx == n && sig.var_keywords && extra) {
        if (!*extra) *extra = Ref::steal(PyDict_New());
        if (!*extra || PyDict_SetItem(extra->get(), key, args[nargs + k]) < 0) return false;
        continue;
      }
      if (idx == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.function, kname);
        return false;
      }
      // The slot was already filled by a positional argument.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, kname);
        return false;
      }
      out[idx] = args[nargs + k];
    }
  }
  // Only the first `required` slots are checked; later ones may stay nullptr.
  std::vector<const char*> missing;
  for (std::size_t j = 0; j < sig.required; ++j)
    if (!out[j]) missing.push_back(sig.names[j]);
  if (!missing.empty()) {
    std::string list;
    for (std::size_t j = 0; j < missing.size(); ++j) {
      // Two missing names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
      if (j) list += j + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += "'" + std::string(missing[j]) + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.function,
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

void argument_error(PyObject* type, const char* name, const std::string& message) {
  PyErr_Format(type, "argument '%s': %s", name, message.c_str());
}

void name_pending_error(const char* name) {
  // A KeyboardInterrupt or SystemExit stays pending untouched.
  if (control_flow_pending()) return;
  Ref original = Ref::steal(take_raised_exception());
  Ref text = Ref::steal(original ? PyObject_Str(original.get()) : nullptr);
  const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If the original exception's str() itself fails, the generic text is used, and PyErr_Clear
  // drops that secondary error.
  std::string message = t ? t : "conversion failed";
  PyErr_Clear();
  // An integer out of range stays an OverflowError; every other conversion
  // failure is a TypeError. Exceptions with structured arguments (a
  // UnicodeEncodeError from a lone surrogate) cannot be rebuilt from a text, so
  // the original rides along as the cause.
  PyObject* type = original && PyErr_GivenExceptionMatches(original.get(), PyExc_OverflowError) ? PyExc_OverflowError
                                                                                                : PyExc_TypeError;
  argument_error(type, name, message);
  // The exception argument_error just set is taken out so the original can be attached as its
  // cause, then restored. PyException_SetCause steals the reference that release hands it.
  if (original) {
    Ref raised = Ref::steal(take_raised_exception());
    PyException_SetCause(raised.get(), original.release());
    restore_raised_exception(raised.release());
  }
}

bool FromPython<std::string>::convert(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'PyString'");
    return false;
  }
  Py_ssize_t size;
  // This fails on a lone surrogate. The explicit size keeps embedded NUL characters in `out`.
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (!s) {
    name_pending_error(name);
    return false;
  }
  out.assign(s, static_cast<std::size_t>(size));
  return true;
}

bool FromPython<unsigned long long>::convert(PyObject* o, const char* name, unsigned long long& out) {
  // Accepts int or anything with __index__; a float is refused with TypeError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    name_pending_error(name);
    return false;
  }
  out = PyLong_AsUnsignedLongLong(index.get());
  // -1 is the error sentinel. A negative int makes PyLong_AsUnsignedLongLong raise OverflowError,
  // which name_pending_error keeps as OverflowError.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    name_pending_error(name);
    return false;
  }
  return true;
}

bool FromPython<std::uint32_t>::convert(PyObject* o, const char* name, std::uint32_t& out) {
  unsigned long long v;
  if (!FromPython<unsigned long long>::convert(o, name, v)) return false;
  // For example, 2**32 fits in 64 bits but not in 32, so it is refused here.
  if (v > 0xFFFFFFFFull) {
    argument_error(PyExc_OverflowError, name, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool FromPython<std::int32_t>::convert(PyObject* o, const char* name, std::int32_t& out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    name_pending_error(name);
    return false;
  }
  int overflow = 0;
  // Beyond long long, `overflow` is set instead of an exception, so it is checked together with
  // the 32-bit bounds below; 2**31 fails that bound check.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    name_pending_error(name);
    return false;
  }
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    argument_error(PyExc_OverflowError, name, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool FromPython<std::map<std::string, std::string>>::convert(PyObject* o, const char* name,
                                                             std::map<std::string, std::string>& out) {
  if (!PyDict_Check(o)) {
    argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'PyDict'");
    return false;
  }
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // The first key or value that is not a str stops the loop, leaving `out` holding the pairs
  // converted so far.
  while (PyDict_Next(o, &pos, &k, &v)) {
    std::string ks, vs;
    if (!FromPython<std::string>::convert(k, name, ks) || !FromPython<std::string>::convert(v, name, vs)) return false;
    out.insert_or_assign(std::move(ks), std::move(vs));
  }
  return true;
}

bool FromPython<bool>::convert(PyObject* o, const char* name, bool& out) {
  // Only True and False pass; the ints 0 and 1 are refused.
  if (!PyBool_Check(o)) {
    argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'PyBool'");
    return false;
  }
  out = o == Py_True;
  return true;
}

bool FromPython<float>::convert(PyObject* o, const char* name, float& out) {
  // PyFloat_AsDouble also accepts objects with __float__ or __index__, so -1.0 is a valid result
  // unless an error is pending.
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    name_pending_error(name);
    return false;
  }
  out = wire::f32_from_f64(d);
  return true;
}

Ref sequence_items(PyObject* o, const char* name) {
  // A str is a sequence too; it is refused here rather than split into characters.
  if (PyUnicode_Check(o)) {
    argument_error(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    return {};
  }
  if (!PySequence_Check(o)) {
    argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
    return {};
  }
  // A list or tuple comes back itself as a new reference, and any other sequence is copied into a
  // list. The empty message is never shown, because name_pending_error replaces it.
  Ref items = Ref::steal(PySequence_Fast(o, ""));
  if (!items) name_pending_error(name);
  return items;
}

bool check_tuple(PyObject* o, const char* name, Py_ssize_t size) {
  if (!PyTuple_Check(o)) {
    argument_error(PyExc_TypeError, name, "'" + type_name(o) + "' object cannot be converted to 'PyTuple'");
    return false;
  }
  if (PyTuple_GET_SIZE(o) != size) {
    argument_error(PyExc_TypeError, name,
                   "expected tuple of length " + std::to_string(size) + ", but got tuple of length " +
                       std::to_string(PyTuple_GET_SIZE(o)));
    return false;
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // Validated on the copy; a value with invalid UTF-8 reads as unset, just like a missing
  // variable.
  if (!wire::utf8_valid(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) return std::nullopt;
  return s;
}

}  // namespace velmora::py
