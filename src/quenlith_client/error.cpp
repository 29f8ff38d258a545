/*
 * Builds the texts of QuenlithError. to_string gives each variant its own message, and the GraphQL
 * variant's message embeds debug_string, which renders each error from small appenders for
 * locations, path fragments, lists, optionals and objects. debug_append_value renders a dynamic
 * JSON value recursively, each array element and object member through itself again. preview cuts
 * a UTF-8 text after a count of scalar values, for the body shown with a JsonParse error.
 */
#include "quenlith_client/error.hpp"

#include <fmt/format.h>

#include "http/status.hpp"
#include "wire/debug.hpp"
#include "wire/overload.hpp"
#include "wire/numbers.hpp"

namespace quenlith_client {

namespace {

void debug_append_location(std::string& out, const Location& l) {
  out += fmt::format("Location {{ line: {}, column: {} }}", l.line, l.column);
}

void debug_append_fragment(std::string& out, const PathFragment& f) {
  if (const auto* key = std::get_if<std::string>(&f)) {
    out += "Key(";
    wire::debug_append_str(out, *key);
  } else {
    // A fragment that is not a key can only be the variant's other alternative, so std::get cannot
    // fail here.
    out += "Index(" + std::to_string(std::get<wire::isize>(f));
  }
  out += ')';
}

// Items are joined by ", " with no trailing separator; an empty vector gives "[]".
template <class T, class F>
void debug_append_list(std::string& out, const std::vector<T>& items, F&& one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    one(out, items[i]);
  }
  out += ']';
}

// An absent value prints as None, a present one inside Some(...), with `some` rendering the value
// itself.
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

// Members come out in std::map key order, sorted by key; each value goes back through
// debug_append_value, so nested objects recurse.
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
  std::visit(wire::Overload{
                 [&](wire::Value::Null) { out += "Null"; },
                 [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
                 [&](std::uint64_t u) { out += "Number(" + std::to_string(u) + ")"; },
                 [&](std::int64_t i) { out += "Number(" + std::to_string(i) + ")"; },
                 [&](double d) {
                   // fmt's "{}" gives the shortest text that reads back as the same double, which
                   // drops the point from whole values: 2.0 prints "2".
                   std::string text = fmt::format("{}", d);
                   // Only a text with no point, no exponent and no letter n (as in "nan" or "inf")
                   // gets ".0": "2" becomes Number(2.0), while "1.5" and "1e+20" stay as they are.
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
  // Every error shows all four fields in this fixed order, with None for each absent optional.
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

// The header notes that a code with no standard phrase still gets a text, e.g. "599 <unknown
// status code>".
std::string status_text(long code) { return http::status_text(static_cast<unsigned>(code)); }

std::string preview(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  // Each pass counts one scalar value: i steps past its lead byte, then past every continuation
  // byte (10xxxxxx). For "é" (C3 A9) with max_chars 1, i ends at 2, so the cut never splits a
  // sequence; max_chars 0 gives an empty text.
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
      wire::Overload{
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
            // The status and body are already texts here, joined with " - ".
            return "Failed to initialize chunked upload: " + x.status + " - " + x.body;
          },
          [](const error::ChunkedUploadPart& x) {
            // The part number goes first, then the status and body joined as in the init failure.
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
