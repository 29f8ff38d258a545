// HTTP status codes as messages show them.
#pragma once

#include <string>

namespace http {

// The code and its standard reason phrase, "404 Not Found"; a code without a
// standard phrase reads "599 <unknown status code>".
std::string status_text(unsigned status);

// 200 to 299.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace http
