// Loading images from the text users write (a web address, a data URL or a
// file path) and handing images back as PNG data URLs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/http_fetch.hpp"
#include "images/image.hpp"

namespace images::image_utils {

// Which loader image_from_string picks for a text, by its first bytes
// (case-sensitive): "http://" or "https://" fetch, "data:image" (10 bytes at
// least) a data URL, anything else a file path.
enum class ImageSource { Web, DataUrl, File };
ImageSource classify_image_text(std::string_view text);

// Loads the image a text names, by classify_image_text.
//
// A web address is fetched with a GET; the status is not looked at, so an
// error page is decoded like any body (and normally fails as an unrecognised
// format). A fetched image must moreover be one an image field can carry
// unchanged: 8-bit RGB or RGBA with 1 to 400,000,000 pixels; anything else
// fails with the QOI encoder's error.
//
// Blocks while it fetches: a caller on an event loop runs it on a worker
// thread. The file and data-URL branches never wait.
std::expected<Image, ImageError> image_from_string(std::string_view text, const http::FetchOptions& fetch = {});

// Reads the whole file at path (relative to the working directory) and decodes
// it by its leading bytes. Anything but a readable regular file (a directory,
// a FIFO, a device) fails at once with an I/O error, as does a file larger
// than kDecodeAllocLimit.
std::expected<Image, ImageError> image_from_file(std::string_view path);

// Decodes "data:<anything>,<base64>[,<ignored>]": the header before the first
// comma is not examined, the Base64 text runs to the second comma or the end.
// A text without a comma fails with "Invalid data URL format: missing comma
// separator."; bad Base64 with the Base64 decoder's error.
std::expected<Image, ImageError> image_from_inlined_image(std::string_view url);

// "data:image/png;base64," and the Base64 of the image as PNG, in its own
// layout; float images, which PNG cannot hold, as 8-bit RGBA (to_rgba8).
std::expected<std::string, ImageError> image_to_inlined_string(const Image& img);

}  // namespace images::image_utils
