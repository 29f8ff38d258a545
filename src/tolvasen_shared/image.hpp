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
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/wire.hpp"

namespace tolvasen_shared {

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

// A decoded raster, samples row by row, channels interleaved. The sample
// vector's element type follows the layout: 8-bit layouts hold uint8_t,
// 16-bit ones uint16_t, float ones float.
struct Image {
  using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  Samples samples;

  // Samples of the kind the layout needs, exactly width * height * channels of them.
  bool consistent() const;

  friend bool operator==(const Image&, const Image&) = default;
};

// Images inside messages are shared between copies of a message and never
// modified once decoded.
using ImageRef = std::shared_ptr<const Image>;

// Most pixels a QOI image may hold, and most bytes one decode may allocate.
inline constexpr std::uint64_t kQoiMaxPixels = 400'000'000;
inline constexpr std::uint64_t kDecodeAllocLimit = 512ull * 1024 * 1024;

// An 8-bit RGBA copy: gray goes to red, green and blue, a missing alpha
// becomes opaque, 16-bit and float samples are scaled to 8 bits.
// Requires img.consistent().
Image to_rgba8(const Image& img);

// QOI bytes of an 8-bit RGB or RGBA image; any other layout is refused.
std::expected<std::vector<std::uint8_t>, std::string> encode_qoi(const Image& img);

// QOI bytes for an image field: layouts QOI cannot hold go through to_rgba8.
std::expected<std::vector<std::uint8_t>, std::string> encode_image_field(const Image& img);

// Decodes QOI bytes (nothing else is recognised) into 8-bit RGB or RGBA,
// refusing images that would need more than kDecodeAllocLimit bytes.
std::expected<Image, std::string> decode_qoi(std::span<const std::uint8_t> bytes);

}  // namespace tolvasen_shared

template <>
struct wire::CustomCodec<tolvasen_shared::ImageRef> {
  // The schema shows an image field as the byte list it is made of.
  using schema_as = std::vector<wire::u8>;

  static void write_bin(wire::BinWriter& w, const tolvasen_shared::ImageRef& img);
  static bool read_bin(wire::BinReader& r, tolvasen_shared::ImageRef& img);
  static void write_json(wire::JsonWriter& w, const tolvasen_shared::ImageRef& img);
  static bool read_json(wire::JsonReader& r, tolvasen_shared::ImageRef& img);
  // A fixed word: pixel data has no place in logs.
  static void debug(wire::DebugWriter& w, const tolvasen_shared::ImageRef&) { w.out() += "Image"; }
};
