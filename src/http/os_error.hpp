// Errors as the client reports them.
#pragma once

#include <exception>
#include <string>

namespace http {

// An operating-system error: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A failure in words, for a log line or an error that ends some work:
// "out of memory" for an allocation that failed, a system error's own
// message (not where it was raised), any other failure its own text.
// (Anything that is no std::exception is a broken invariant: it goes on up.)
std::string failure_text(const std::exception_ptr& failure);

}  // namespace http
