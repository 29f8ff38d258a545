// BMP, Radiance HDR and binary PNM (P5, P6) through stb_image, built here with
// only those three loaders: stb's other formats (TGA, PSD, PIC, ...) are not
// wanted, and its PNG, JPEG and GIF loaders are left to the reference libraries.
#include <cstring>
#include <memory>
#include <string>

#include "http/thread_state.hpp"
#include "images/image_decoders.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_HDR
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
// Far above anything check_alloc lets through; stb's own default is larger.
#define STBI_MAX_DIMENSIONS (1 << 20)
#define STBI_THREAD_LOCAL VELMORA_THREAD_LOCAL

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wunused-parameter"
#pragma clang diagnostic ignored "-Wsign-compare"
#pragma clang diagnostic ignored "-Wimplicit-fallthrough"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace images::image_detail {

namespace {

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r ? r : "unknown error";
}

int stb_len(Bytes b) { return static_cast<int>(std::min<std::size_t>(b.size(), 0x7fffffff)); }

// Width, height and channel count from the header alone, checked against the
// limit before stb allocates anything.
std::expected<void, ImageError> stb_check(Bytes b, ImageFormat f, std::uint64_t bytes_per_sample, int& channels) {
  int w = 0, h = 0;
  if (!stbi_info_from_memory(b.data(), stb_len(b), &w, &h, &channels))
    return std::unexpected(ImageError::decoding(f, stb_reason()));
  if (w <= 0 || h <= 0 || channels < 1 || channels > 4)
    return std::unexpected(ImageError::decoding(f, "invalid image dimensions"));
  // stb's own buffer and the image it is copied into.
  return check_alloc(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), channels * bytes_per_sample * 2);
}

}  // namespace

namespace {

// stb reads zeros past the end of the data instead of failing, so the pixel
// array of an uncompressed bitmap is checked to be all there first.
std::expected<void, ImageError> bmp_check_length(Bytes b) {
  auto fail = [] { return std::unexpected(ImageError::decoding(ImageFormat::Bmp, "unexpected end of data")); };
  if (b.size() < 26) return fail();
  const std::uint64_t offset = le32(b.data() + 10);
  const std::uint32_t header = le32(b.data() + 14);
  std::uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  if (header == 12) {
    width = le16(b.data() + 18);
    height = le16(b.data() + 20);
    bpp = le16(b.data() + 24);
  } else {
    if (b.size() < 34) return fail();
    const auto w = static_cast<std::int32_t>(le32(b.data() + 18));
    const auto h = static_cast<std::int32_t>(le32(b.data() + 22));
    width = w < 0 ? 0 : static_cast<std::uint64_t>(w);
    height = h < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(h)) : static_cast<std::uint64_t>(h);
    bpp = le16(b.data() + 28);
    compression = le32(b.data() + 30);
  }
  // Run-length and embedded JPEG or PNG data have no fixed length.
  if (compression != 0 && compression != 3 && compression != 6) return {};
  if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || bpp > 64) return {};  // stb refuses these itself
  const std::uint64_t row = (width * bpp + 31) / 32 * 4;
  if (offset > b.size() || (row != 0 && (b.size() - offset) / row < height)) return fail();
  return {};
}

}  // namespace

Decoded decode_bmp(Bytes b) {
  if (auto ok = bmp_check_length(b); !ok) return std::unexpected(ok.error());
  int channels = 0;
  if (auto ok = stb_check(b, ImageFormat::Bmp, 1, channels); !ok) return std::unexpected(ok.error());
  // stb reports 3 channels for every BMP without alpha, paletted ones too.
  const int want = channels == 4 ? 4 : 3;
  int w = 0, h = 0, n = 0;
  std::unique_ptr<stbi_uc, StbFree> px(stbi_load_from_memory(b.data(), stb_len(b), &w, &h, &n, want));
  if (!px) return std::unexpected(ImageError::decoding(ImageFormat::Bmp, stb_reason()));
  Image img = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                          want == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  std::memcpy(u8_samples(img), px.get(), std::size_t(w) * std::size_t(h) * want);
  return img;
}

Decoded decode_hdr(Bytes b) {
  int channels = 0;
  if (auto ok = stb_check(b, ImageFormat::Hdr, 4, channels); !ok) return std::unexpected(ok.error());
  int w = 0, h = 0, n = 0;
  std::unique_ptr<float, StbFree> px(stbi_loadf_from_memory(b.data(), stb_len(b), &w, &h, &n, 3));
  if (!px) return std::unexpected(ImageError::decoding(ImageFormat::Hdr, stb_reason()));
  Image img = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), PixelLayout::Rgb32F);
  std::memcpy(f32_samples(img), px.get(), std::size_t(w) * std::size_t(h) * 3 * sizeof(float));
  return img;
}

Decoded decode_pnm_binary_stb(Bytes b, std::uint32_t maxval) {
  const bool wide = maxval > 255;
  int channels = 0;
  if (auto ok = stb_check(b, ImageFormat::Pnm, wide ? 2 : 1, channels); !ok) return std::unexpected(ok.error());
  int w = 0, h = 0, n = 0;
  const PixelLayout layout = channels == 1 ? (wide ? PixelLayout::L16 : PixelLayout::L8)
                                           : (wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8);
  if (wide) {
    std::unique_ptr<stbi_us, StbFree> px(stbi_load_16_from_memory(b.data(), stb_len(b), &w, &h, &n, channels));
    if (!px) return std::unexpected(ImageError::decoding(ImageFormat::Pnm, stb_reason()));
    Image img = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout);
    std::uint16_t* out = u16_samples(img);
    const std::size_t total = std::size_t(w) * std::size_t(h) * channels;
    // stb 2.27 copies 16-bit PNM samples as they are in the file, that is
    // big-endian, instead of converting them to native order.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(px.get());
    for (std::size_t i = 0; i < total; ++i) {
      const std::uint32_t v = be16(raw + 2 * i);
      if (v > maxval) return std::unexpected(ImageError::decoding(ImageFormat::Pnm, "sample value above the maximum"));
      out[i] = static_cast<std::uint16_t>(maxval == 65535 ? v : (v * 65535 + maxval / 2) / maxval);
    }
    return img;
  }
  std::unique_ptr<stbi_uc, StbFree> px(stbi_load_from_memory(b.data(), stb_len(b), &w, &h, &n, channels));
  if (!px) return std::unexpected(ImageError::decoding(ImageFormat::Pnm, stb_reason()));
  Image img = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout);
  std::uint8_t* out = u8_samples(img);
  const std::size_t total = std::size_t(w) * std::size_t(h) * channels;
  if (maxval == 255) {
    std::memcpy(out, px.get(), total);
    return img;
  }
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint32_t v = px.get()[i];
    if (v > maxval) return std::unexpected(ImageError::decoding(ImageFormat::Pnm, "sample value above the maximum"));
    out[i] = static_cast<std::uint8_t>((v * 255 + maxval / 2) / maxval);
  }
  return img;
}

}  // namespace images::image_detail
