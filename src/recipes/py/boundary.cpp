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

// OSError(errno, text), or OSError(text) when the code is not an errno value.
void raise_os_error(int errno_value, bool is_errno, const char* text) {
  Ref args = is_errno ? Ref::steal(Py_BuildValue("(is)", errno_value, text)) : Ref::steal(Py_BuildValue("(s)", text));
  if (!args) return;
  // OSError(errno, ...) picks its subclass from the errno (BlockingIOError for EAGAIN, ...).
  Ref exc = Ref::steal(PyObject_Call(PyExc_OSError, args.get(), nullptr));
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

}  // namespace

void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::system_error& e) {
    const std::error_category& cat = e.code().category();
    raise_os_error(e.code().value(), cat == std::generic_category() || cat == std::system_category(), e.what());
  } catch (const boost::system::system_error& e) {
    const boost::system::error_category& cat = e.code().category();
    raise_os_error(e.code().value(), cat == boost::system::generic_category() || cat == boost::system::system_category(),
                   e.what());
  } catch (const std::exception& e) {
    panic(e.what());
  }
  // Anything else (the interpreter ending this thread) goes on unwinding.
}

}  // namespace velmora::py
