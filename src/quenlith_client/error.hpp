// QuenlithError, the one error of the control-plane client, and the pieces of
// its texts: HTTP status texts and the debug form of GraphQL errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "url/url.hpp"
#include "wire/value.hpp"

namespace quenlith_client {

struct Location {
  wire::isize line = 0;
  wire::isize column = 0;
};

// A step of an error's path: a field name or a list index.
struct PathFragment : std::variant<std::string, wire::isize> {
  using variant::variant;
};

struct GraphQLError {
  std::string message;
  std::optional<std::vector<Location>> locations;
  std::optional<std::vector<PathFragment>> path;
  std::optional<std::map<std::string, wire::Value>> extensions;
};

namespace error {

struct Http {
  std::string text;  // the HTTP layer's description, e.g. "error sending request for url (...)"
};
struct Json {
  std::string text;
};
struct Io {
  std::string text;
};
struct UrlParse {
  url::ParseError kind;
};
struct FileTooSmall {
  std::uint64_t size, minimum;
};
struct FileTooLarge {
  std::uint64_t size, maximum;
};
struct GraphQL {
  std::vector<GraphQLError> errors;
};
struct NoData {};
struct JobNotFound {
  std::string job_id;
};
struct ChunkedUploadInit {
  std::string status, body;
};
struct ChunkedUploadPart {
  std::uint64_t part;
  std::string status, body;
};
struct DatasetCreation {
  std::string text;
};
struct HttpStatus {
  std::string status, body;
};
struct JsonParse {
  std::string error, preview;
};

}  // namespace error

struct QuenlithError
    : std::variant<error::Http, error::Json, error::Io, error::UrlParse, error::FileTooSmall, error::FileTooLarge,
                   error::GraphQL, error::NoData, error::JobNotFound, error::ChunkedUploadInit,
                   error::ChunkedUploadPart, error::DatasetCreation, error::HttpStatus, error::JsonParse> {
  using variant::variant;
};

std::string to_string(const QuenlithError& e);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// [Error { message: "...", locations: None, path: Some([Key("a"), Index(0)]), extensions: None }]
std::string debug_string(const std::vector<GraphQLError>& errors);
// A dynamic JSON value in its diagnostic form: Null, Bool(true), Number(1), String("x"),
// Array [...], Object {"k": ...}.
void debug_append_value(std::string& out, const wire::Value& v);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string preview(std::string_view text, std::size_t max_chars = 500);

}  // namespace quenlith_client
