// An operating-system error as the client reports it:
// "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace http {

std::string os_error_text(int err);

}  // namespace http
