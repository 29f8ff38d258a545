#include "http/os_error.hpp"

#include <cstring>

namespace http {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace http
