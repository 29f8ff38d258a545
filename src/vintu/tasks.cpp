/*
 * Renders debug text: bytes as a b"..." literal with escapes, and a task result as Ok(()) or
 * Err(...) wrapping its error's debug text.
 */
#include "vintu/manager.hpp"

#include <cstdio>

namespace vintu::client {

std::string escaped_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          // Other bytes outside printable ASCII become two lowercase hex digits: 0x07 is written
          // \x07.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  return out + "\"";
}

std::string debug_result(const TaskResult& r) {
  if (r) return "Ok(())";
  return "Err(" + error::debug_string(r.error()) + ")";
}

}  // namespace vintu::client
