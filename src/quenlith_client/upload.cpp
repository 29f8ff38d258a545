/*
 * Uploads a local file through a chunked upload session, one part at a time. upload_plan picks the
 * part size and count from the size stat reports, read_part fills one part from the descriptor's
 * current offset, and upload_file stats, opens, inits the session with the part count, then reads
 * and sends parts 1 to N. Each read_part call continues where the previous one stopped, so parts
 * must be read in order.
 */
#include "quenlith_client/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace quenlith_client {

namespace {

// An open file, closed with its owner.
struct FileDescriptor {
  // -1 means no file; the destructor closes only a non-negative descriptor, on every return path
  // of upload_file.
  int fd = -1;
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

}  // namespace

UploadPlan upload_plan(std::uint64_t file_size) {
  constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  // A 12 MiB file gets 5 MiB parts, 3 of them, the last part_length(3, 12 MiB) = 12 - 5*2 = 2 MiB;
  // an empty file gets size 1, one part, length 0.
  std::uint64_t part = file_size < 5 * MiB     ? std::max<std::uint64_t>(file_size, 1)
                       : file_size < 500 * MiB ? 5 * MiB
                       : file_size < 10 * GiB  ? 10 * MiB
                                               : 100 * MiB;
  // Ceiling division, held at 1 or more so an empty file still sends one part.
  return {part, std::max<std::uint64_t>(file_size / part + (file_size % part != 0 ? 1 : 0), 1)};
}

std::expected<std::string, std::string> read_part(int fd, std::uint64_t length) {
  std::string part(length, '\0');
  std::uint64_t got = 0;
  bool read_once = false;
  char probe = 0;
  while (!read_once || got < length) {
    const bool probing = got >= length;  // an empty part: one read of nothing kept
    char* into = probing ? &probe : part.data() + got;
    // Each read asks for at most 1 GiB of what remains; the loop goes on until the part is full.
    const std::size_t want = probing ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(length - got, 1u << 30));
    const ssize_t n = ::read(fd, into, want);
    if (n < 0) {
      // An interrupted read is retried and does not count as the required read.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    read_once = true;
    // End of file stops the loop with got short; a probe stops after its single read, whatever it
    // returned.
    if (n == 0 || probing) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (got < length)
    return std::unexpected("unexpected end of file (" + std::to_string(got) + " of " + std::to_string(length) +
                           " bytes)");
  return part;
}

boost::asio::awaitable<std::expected<std::string, std::string>> upload_file(QuenlithClient client, std::string path,
                                                                            std::string content_type) {
  // The C library would stop at a NUL and name another file.
  const bool has_nul = path.find('\0') != std::string::npos;
  struct stat info {};
  // The NUL check runs first, so stat never sees a truncated path and errno is read only after a
  // failed stat.
  if (has_nul || ::stat(path.c_str(), &info) != 0)
    co_return std::unexpected("Failed to get file metadata '" + path +
                              "': " + (has_nul ? std::string(kNulInPath) : os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const UploadPlan plan = upload_plan(size);
  FileDescriptor file;
  // Not blocking: opening a FIFO would otherwise wait for a writer forever.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) co_return std::unexpected("Failed to open file '" + path + "': " + os_error_text(errno));
  auto session = co_await client.init_chunked_upload_with_content_type(std::move(content_type), plan.parts);
  if (!session) co_return std::unexpected("Failed to init chunked upload: " + to_string(session.error()));
  // Parts are numbered from 1; the same n picks the part's length and is passed to
  // upload_part_simple.
  for (std::uint64_t n = 1; n <= plan.parts; ++n) {
    auto part = read_part(file.fd, plan.part_length(n, size));
    // The session stays open on the control plane: only a refused part aborts it.
    if (!part) co_return std::unexpected("Failed to read file chunk: " + part.error());
    auto sent = co_await client.upload_part_simple(*session, n, std::move(*part));
    if (!sent) {
      // Whatever becomes of the abort, the part's failure is what is reported.
      co_await client.abort_chunked_upload(*session);
      co_return std::unexpected("Failed to upload part " + std::to_string(n) + ": " + to_string(sent.error()));
    }
  }
  co_return std::move(*session);
}

}  // namespace quenlith_client
