#include "recipes/py/boundary.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "recipes/py/panic.hpp"

namespace velmora::py {

namespace {

PyObject* system_error_class = nullptr;

// The module's error with the text "[Errno N] what failed: the system's
// message" (OSError's own form), or just the text when the code is not an
// errno value.
void raise_system_error(int errno_value, bool is_errno, const char* text) {
  PyObject* type = system_error_class ? system_error_class : PyExc_RuntimeError;
  if (is_errno)
    PyErr_Format(type, "[Errno %d] %s", errno_value, text);
  else
    PyErr_SetString(type, text);
}

}  // namespace

void set_system_error_class(PyObject* type) { system_error_class = type; }

void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::system_error& e) {
    const std::error_category& cat = e.code().category();
    raise_system_error(e.code().value(), cat == std::generic_category() || cat == std::system_category(), e.what());
  } catch (const boost::system::system_error& e) {
    const boost::system::error_category& cat = e.code().category();
    raise_system_error(e.code().value(), cat == boost::system::generic_category() || cat == boost::system::system_category(),
                   e.what());
  } catch (const std::exception& e) {
    panic(e.what());
  }
  // Anything else (the interpreter ending this thread) goes on unwinding.
}

}  // namespace velmora::py
