// What may stand in a request header, for every client that writes one (the
// WebSocket upgrade and the control plane's HTTP requests alike). A value that
// holds CR or LF would end the header, or the request, where the caller did not
// mean it to: such a request is refused before any byte of it is sent.
#pragma once

#include <string_view>

namespace http {

// A token (RFC 9110): visible ASCII except the separators.
bool valid_header_name(std::string_view name);

// Visible ASCII, blanks, tabs and bytes from 0x80 up; no other control byte
// (CR, LF and NUL among them) and no DEL.
bool valid_header_value(std::string_view value);

}  // namespace http
