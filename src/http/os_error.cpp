/*
 * Turns an errno value or a captured exception into the text the client reports.
 */
#include "http/os_error.hpp"

#include <boost/system/system_error.hpp>

#include <cstring>
#include <new>

namespace http {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string failure_text(const std::exception_ptr& failure) {
  try {
    // Rethrown so the catches below sort it by type; the narrower types come first, since both are
    // also std::exception.
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const boost::system::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace http
