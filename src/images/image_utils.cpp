#include "images/image_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "http/os_error.hpp"
#include "images/base64.hpp"
#include "images/image_formats.hpp"
#include "url/url.hpp"

namespace images::image_utils {

namespace {

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

std::string os_error_text(std::string_view path, int err) {
  return "cannot read image file " + std::string(path) + ": " + http::os_error_text(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::vector<std::uint8_t>, ImageError> read_whole_file(std::string_view path) {
  const std::string p(path);
  // Opening a FIFO for reading would wait for a writer; O_NONBLOCK returns at
  // once, and the type check below refuses it before any read.
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(ImageError::io(os_error_text(path, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ImageError::io(os_error_text(path, errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(ImageError::io(os_error_text(path, EISDIR)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ImageError::io("cannot read image file " + p + ": not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kDecodeAllocLimit)
    return std::unexpected(ImageError::limits("the file holds " + std::to_string(st.st_size) + " bytes, at most " +
                                              std::to_string(kDecodeAllocLimit) + " are allowed"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  // The size is only a hint: the file may change while it is read, and some
  // (in /proc) report 0.
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ImageError::io(os_error_text(path, errno)));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > kDecodeAllocLimit - bytes.size())
      return std::unexpected(ImageError::limits("the file holds more than " + std::to_string(kDecodeAllocLimit) +
                                                " bytes, at most that many are allowed"));
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::expected<Image, ImageError> fetch(std::string_view address, const http::FetchOptions& opts) {
  auto resp = http::get(address, opts);
  if (!resp)
    return std::unexpected(ImageError::network("HTTP GET " + url::redacted_uri(address) + " failed: " + resp.error()));
  auto img = decode_image(resp->body);
  if (!img) return img;
  // Images from the network must fit an image field as they are: refuse
  // exactly what the QOI encoder would, without paying for an encoding.
  if (auto ok = check_qoi_encodable(*img); !ok)
    return std::unexpected(ImageError::encoding(ImageFormat::Qoi, std::move(ok.error())));
  return img;
}

}  // namespace

ImageSource classify_image_text(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return ImageSource::Web;
  if (text.size() >= 10 && text.starts_with("data:image")) return ImageSource::DataUrl;
  return ImageSource::File;
}

std::expected<Image, ImageError> image_from_string(std::string_view text, const http::FetchOptions& fetch_opts) {
  switch (classify_image_text(text)) {
    case ImageSource::Web: return fetch(text, fetch_opts);
    case ImageSource::DataUrl: return image_from_inlined_image(text);
    case ImageSource::File: break;
  }
  return image_from_file(text);
}

std::expected<Image, ImageError> image_from_file(std::string_view path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_image(*bytes);
}

std::expected<Image, ImageError> image_from_inlined_image(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos)
    return std::unexpected(ImageError::encoding(std::nullopt, "Invalid data URL format: missing comma separator."));
  std::string_view payload = url.substr(comma + 1);
  if (const std::size_t second = payload.find(','); second != std::string_view::npos)
    payload = payload.substr(0, second);
  if (payload.size() / 4 * 3 > kDecodeAllocLimit)
    return std::unexpected(ImageError::limits("the data URL holds more than " + std::to_string(kDecodeAllocLimit) +
                                              " bytes, at most that many are allowed"));
  auto bytes = base64::decode(payload);
  if (!bytes) return std::unexpected(ImageError::encoding(std::nullopt, std::move(bytes.error())));
  return decode_image(*bytes);
}

std::expected<std::string, ImageError> image_to_inlined_string(const Image& img) {
  // PNG has no float samples. Callers that show images (a thread's fragments,
  // evaluation records) have no way to fail, so float images go the way the
  // image field sends them: scaled to 8-bit RGBA.
  const bool is_float = img.layout == PixelLayout::Rgb32F || img.layout == PixelLayout::Rgba32F;
  auto png = is_float && img.consistent() ? encode_png(to_rgba8(img)) : encode_png(img);
  if (!png) return std::unexpected(std::move(png.error()));
  std::string out;
  out.reserve(kPngDataUrlPrefix.size() + (png->size() + 2) / 3 * 4);
  out += kPngDataUrlPrefix;
  out += base64::encode(*png);
  return out;
}

}  // namespace images::image_utils
