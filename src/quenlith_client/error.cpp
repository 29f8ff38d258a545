#include "quenlith_client/error.hpp"

#include <fmt/format.h>

#include "wire/debug.hpp"
#include "wire/numbers.hpp"

namespace quenlith_client {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

void debug_append_location(std::string& out, const Location& l) {
  out += fmt::format("Location {{ line: {}, column: {} }}", l.line, l.column);
}

void debug_append_fragment(std::string& out, const PathFragment& f) {
  if (const auto* key = std::get_if<std::string>(&f)) {
    out += "Key(";
    wire::debug_append_str(out, *key);
  } else {
    out += "Index(" + std::to_string(std::get<wire::isize>(f));
  }
  out += ')';
}

template <class T, class F>
void debug_append_list(std::string& out, const std::vector<T>& items, F&& one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    one(out, items[i]);
  }
  out += ']';
}

template <class T, class F>
void debug_append_option(std::string& out, const std::optional<T>& v, F&& some) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  some(out, *v);
  out += ')';
}

void debug_append_object(std::string& out, const std::map<std::string, wire::Value>& members) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ", ";
    first = false;
    wire::debug_append_str(out, k);
    out += ": ";
    debug_append_value(out, v);
  }
  out += '}';
}

}  // namespace

void debug_append_value(std::string& out, const wire::Value& v) {
  std::visit(Overload{
                 [&](wire::Value::Null) { out += "Null"; },
                 [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
                 [&](std::uint64_t u) { out += "Number(" + std::to_string(u) + ")"; },
                 [&](std::int64_t i) { out += "Number(" + std::to_string(i) + ")"; },
                 [&](double d) {
                   std::string text = fmt::format("{}", d);
                   if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
                   out += "Number(" + text + ")";
                 },
                 [&](const std::string& s) {
                   out += "String(";
                   wire::debug_append_str(out, s);
                   out += ')';
                 },
                 [&](const wire::Array& a) {
                   out += "Array ";
                   debug_append_list(out, a, [](std::string& o, const wire::Value& x) { debug_append_value(o, x); });
                 },
                 [&](const wire::Object& o) {
                   out += "Object ";
                   debug_append_object(out, o);
                 },
             },
             v.storage());
}

std::string debug_string(const std::vector<GraphQLError>& errors) {
  std::string out;
  debug_append_list(out, errors, [](std::string& o, const GraphQLError& e) {
    o += "Error { message: ";
    wire::debug_append_str(o, e.message);
    o += ", locations: ";
    debug_append_option(o, e.locations, [](std::string& s, const auto& ls) {
      debug_append_list(s, ls, debug_append_location);
    });
    o += ", path: ";
    debug_append_option(o, e.path, [](std::string& s, const auto& p) { debug_append_list(s, p, debug_append_fragment); });
    o += ", extensions: ";
    debug_append_option(o, e.extensions, debug_append_object);
    o += " }";
  });
  return out;
}

std::optional<std::string_view> reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(long code) {
  return fmt::format("{:03} {}", code, reason_phrase(code).value_or("<unknown status code>"));
}

std::string preview(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    ++i;
    // Continuation bytes belong to the scalar value already counted.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::string to_string(const QuenlithError& e) {
  return std::visit(
      Overload{
          [](const error::Http& x) { return "HTTP error: " + x.text; },
          [](const error::Json& x) { return "JSON error: " + x.text; },
          [](const error::Io& x) { return "IO error: " + x.text; },
          [](const error::UrlParse& x) { return "URL parse error: " + std::string(url::message(x.kind)); },
          [](const error::FileTooSmall& x) {
            return fmt::format("File too small for chunked upload: {} bytes (minimum: {} bytes)", x.size, x.minimum);
          },
          [](const error::FileTooLarge& x) {
            return fmt::format("File too large: {} bytes exceeds maximum {} bytes", x.size, x.maximum);
          },
          [](const error::GraphQL& x) { return "GraphQL errors: " + debug_string(x.errors); },
          [](const error::NoData&) { return std::string("No data returned from GraphQL"); },
          [](const error::JobNotFound& x) { return "Job not found: " + x.job_id; },
          [](const error::ChunkedUploadInit& x) {
            return "Failed to initialize chunked upload: " + x.status + " - " + x.body;
          },
          [](const error::ChunkedUploadPart& x) {
            return fmt::format("Failed to upload part {}: {} - {}", x.part, x.status, x.body);
          },
          [](const error::DatasetCreation& x) { return "Failed to create dataset: " + x.text; },
          [](const error::HttpStatus& x) { return "HTTP status error: " + x.status + " - " + x.body; },
          [](const error::JsonParse& x) {
            return "Failed to parse JSON response: " + x.error + ". Body preview: " + x.preview;
          },
      },
      e);
}

}  // namespace quenlith_client
