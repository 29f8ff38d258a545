// Python's control flow is never the failure of a conversion.
//
// KeyboardInterrupt, SystemExit and GeneratorExit (every exception that does
// not derive from Exception) can come out of any Python code a conversion
// runs: the __float__, __index__, __str__ or __iter__ of a caller's object,
// where Ctrl-C lands whenever it is pressed. The interpreter's own conversions
// let such an exception through unchanged, and so does this module. Code that
// catches the failure of a conversion (to try the next form, to name the
// argument, to drop or report it in its own way) handles an Exception only,
// through the calls below; anything else goes on to the caller as it is.
#pragma once

#include <optional>

#include "recipes/py/python.hpp"

namespace velmora::py {

// Whether the pending exception is control flow (false when none is pending).
inline bool control_flow_pending() {
  PyObject* type = PyErr_Occurred();
  return type && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

// Clears the pending exception when it is an ordinary one; control flow stays
// pending, and the answer is then false.
inline bool clear_unless_control_flow() {
  if (control_flow_pending()) return false;
  PyErr_Clear();
  return true;
}

// Control flow taken from the interpreter, for code that reports failures as
// values, to be raised again unchanged.
struct ControlFlow {
  Ref exception;
};

// The pending exception when it is control flow; nothing otherwise, and the
// exception stays pending.
inline std::optional<ControlFlow> take_control_flow() {
  if (!control_flow_pending()) return std::nullopt;
  return ControlFlow{Ref::steal(take_raised_exception())};
}

// Raises it again; nullptr for the caller to return.
inline PyObject* raise(ControlFlow flow) {
  restore_raised_exception(flow.exception.release());
  return nullptr;
}

}  // namespace velmora::py
