// Decoded images and the image field codec.
//
// Inside messages an image travels as the bytes of a QOI image: length-prefixed
// bytes in the binary encoding, an array of byte values in JSON. QOI holds only
// 8-bit RGB and RGBA, so other layouts are converted to 8-bit RGBA on the way
// out; what comes back in is always one of those two.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/wire.hpp"

namespace images {

enum class PixelLayout : std::uint8_t {
  L8,       // 8-bit gray
  La8,      // 8-bit gray with alpha
  Rgb8,
  Rgba8,
  L16,      // 16-bit gray
  La16,
  Rgb16,
  Rgba16,
  Rgb32F,   // 32-bit float
  Rgba32F,
};

constexpr unsigned channel_count(PixelLayout l) {
  switch (l) {
    case PixelLayout::L8:
    case PixelLayout::L16: return 1;
    case PixelLayout::La8:
    case PixelLayout::La16: return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F: return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F: return 4;
  }
  return 0;
}

std::string_view layout_name(PixelLayout l);

// The image field's bytes of an image, made by its decoder along with the
// samples: a decoder that writes rows in order has them encoded alongside its
// own work. They belong to the samples they were made from: a copy of the
// image starts without them, and they are never used once the samples are
// replaced. They are no part of the image's value.
class FieldBytes {
 public:
  FieldBytes() = default;
  FieldBytes(std::vector<std::uint8_t> bytes, const void* samples) : bytes_(std::move(bytes)), samples_(samples) {}
  FieldBytes(const FieldBytes&) noexcept {}
  FieldBytes& operator=(const FieldBytes&) noexcept {
    bytes_.clear();
    samples_ = nullptr;
    return *this;
  }
  FieldBytes(FieldBytes&& o) noexcept : bytes_(std::move(o.bytes_)), samples_(std::exchange(o.samples_, nullptr)) {}
  FieldBytes& operator=(FieldBytes&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    samples_ = std::exchange(o.samples_, nullptr);
    return *this;
  }

  // The bytes, when they were made from the samples that start at `samples`.
  const std::vector<std::uint8_t>* of(const void* samples) const {
    return samples_ != nullptr && samples_ == samples ? &bytes_ : nullptr;
  }

  friend bool operator==(const FieldBytes&, const FieldBytes&) { return true; }

 private:
  std::vector<std::uint8_t> bytes_;
  const void* samples_ = nullptr;
};

// A decoded raster, samples row by row, channels interleaved. The sample
// vector's element type follows the layout: 8-bit layouts hold uint8_t,
// 16-bit ones uint16_t, float ones float.
struct Image {
  using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  Samples samples;
  // Samples changed in place would leave these behind: only decoders set them.
  FieldBytes field = {};

  // Samples of the kind the layout needs, exactly width * height * channels of them.
  bool consistent() const;

  friend bool operator==(const Image&, const Image&) = default;
};

// Images inside messages are shared between copies of a message and never
// modified once decoded.
using ImageRef = std::shared_ptr<const Image>;

// The formats told apart by their leading bytes. Avif is recognised only to
// be refused by name; Tga has no signature and is never recognised.
enum class ImageFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Tga,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi,
};

std::string_view format_name(ImageFormat f);

// Why an image could not be loaded, decoded or encoded.
struct ImageError {
  enum class Kind : std::uint8_t {
    Decoding,     // the bytes are not a valid image of their format
    Encoding,     // an image or a data URL could not be encoded or taken apart
    Limits,       // decoding would need more memory than one decode may take
    Unsupported,  // a format, or a variant of one, that is not decoded
    Io,           // the file could not be read
    Network,      // the HTTP fetch failed
  };

  Kind kind = Kind::Decoding;
  // The format concerned; absent when it is unknown (a data URL that could not
  // be taken apart, bytes of no recognised format).
  std::optional<ImageFormat> format;
  std::string detail;

  // "Format error decoding Png: {detail}", "Format error encoding Png: {detail}",
  // "The image format Avif is not supported" (": {detail}" appended when there
  // is one), "Limits are exceeded: {detail}"; an I/O or network error, or one
  // without a known format, is its detail alone.
  std::string text() const;

  static ImageError decoding(ImageFormat f, std::string detail) { return {Kind::Decoding, f, std::move(detail)}; }
  static ImageError encoding(std::optional<ImageFormat> f, std::string detail) {
    return {Kind::Encoding, f, std::move(detail)};
  }
  static ImageError limits(std::string detail) { return {Kind::Limits, std::nullopt, std::move(detail)}; }
  static ImageError unsupported(std::optional<ImageFormat> f, std::string detail = {}) {
    return {Kind::Unsupported, f, std::move(detail)};
  }
  static ImageError io(std::string detail) { return {Kind::Io, std::nullopt, std::move(detail)}; }
  static ImageError network(std::string detail) { return {Kind::Network, std::nullopt, std::move(detail)}; }
};

// Most pixels a QOI image may hold, and most bytes one decode may allocate.
inline constexpr std::uint64_t kQoiMaxPixels = 400'000'000;
inline constexpr std::uint64_t kDecodeAllocLimit = 512ull * 1024 * 1024;

// An 8-bit RGBA copy: gray goes to red, green and blue, a missing alpha
// becomes opaque, 16-bit and float samples are scaled to 8 bits.
// Requires img.consistent().
Image to_rgba8(const Image& img);

// Whether encode_qoi would take the image, with the error it would give
// otherwise; answers without encoding anything.
std::expected<void, std::string> check_qoi_encodable(const Image& img);

// QOI bytes of an 8-bit RGB or RGBA image; any other layout is refused.
std::expected<std::vector<std::uint8_t>, std::string> encode_qoi(const Image& img);

// QOI bytes for an image field: layouts QOI cannot hold go through to_rgba8.
std::expected<std::vector<std::uint8_t>, std::string> encode_image_field(const Image& img);

// Decodes QOI bytes (nothing else is recognised) into 8-bit RGB or RGBA,
// refusing images that would need more than kDecodeAllocLimit bytes.
std::expected<Image, std::string> decode_qoi(std::span<const std::uint8_t> bytes);
// The same with the failure as an image error (kind Decoding or Limits).
std::expected<Image, ImageError> decode_qoi_image(std::span<const std::uint8_t> bytes);

}  // namespace images

template <>
struct wire::CustomCodec<images::ImageRef> {
  // The schema shows an image field as the byte list it is made of.
  using schema_as = std::vector<wire::u8>;

  static void write_bin(wire::BinWriter& w, const images::ImageRef& img);
  static bool read_bin(wire::BinReader& r, images::ImageRef& img);
  static void write_json(wire::JsonWriter& w, const images::ImageRef& img);
  static bool read_json(wire::JsonReader& r, images::ImageRef& img);
  // A fixed word: pixel data has no place in logs.
  static void debug(wire::DebugWriter& w, const images::ImageRef&) { w.out() += "Image"; }
};
