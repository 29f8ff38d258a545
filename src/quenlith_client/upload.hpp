// Uploading a local file through the chunked upload API: how the file is cut
// into parts, the reading of each part, and the init / part / abort sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "quenlith_client/client.hpp"

namespace quenlith_client {

// How a file of `file_size` bytes is cut into parts: parts of `part_size`
// bytes, the last one holding what is left. A file below 5 MiB, the empty one
// included, is one part.
struct UploadPlan {
  std::uint64_t part_size = 1;
  std::uint64_t parts = 1;
  // The length of part `n` (counted from 1).
  std::uint64_t part_length(std::uint64_t n, std::uint64_t file_size) const {
    return n < parts ? part_size : file_size - part_size * (parts - 1);
  }
};
UploadPlan upload_plan(std::uint64_t file_size);

// Fills a part of `length` bytes from the file's position. Short reads are
// carried on from, so that every part has exactly its length and later parts
// do not shift: a file that ends early (it shrank since its size was read) is
// a failure, not a corrupted upload. There is always at least one read, so a
// directory fails here even when its size reads 0.
std::expected<std::string, std::string> read_part(int fd, std::uint64_t length);

// Uploads the file at `path` part by part and returns the upload session's id,
// or the message that says which step failed ("Failed to open file '...': ...").
// The parts are read with blocking calls on the executor this runs on, which
// must therefore not be the HTTP client's.
boost::asio::awaitable<std::expected<std::string, std::string>> upload_file(QuenlithClient client, std::string path,
                                                                            std::string content_type);

}  // namespace quenlith_client
