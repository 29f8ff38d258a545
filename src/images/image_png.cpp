// PNG through libpng: decoding that keeps 16-bit samples, and the encoder
// behind inlined images.
//
// libpng reports errors by longjmp. Every object with a destructor is created
// before the setjmp in each function, so the jump skips no destructor.
#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <string>

#include "images/image_decoders.hpp"
#include "images/image_formats.hpp"

namespace images {

namespace image_detail {

namespace {

struct PngIo {
  Bytes in;
  std::size_t pos = 0;
  std::vector<std::uint8_t>* out = nullptr;
  char message[256] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_fn(png_structp png, png_bytep data, png_size_t len) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->in.size() - io->pos < len) png_error(png, "unexpected end of data");
  std::memcpy(data, io->in.data() + io->pos, len);
  io->pos += len;
}

void write_fn(png_structp png, png_bytep data, png_size_t len) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  io->out->insert(io->out->end(), data, data + len);
}

void flush_fn(png_structp) {}

PixelLayout png_layout(unsigned channels, unsigned depth) {
  const bool wide = depth == 16;
  switch (channels) {
    case 1: return wide ? PixelLayout::L16 : PixelLayout::L8;
    case 2: return wide ? PixelLayout::La16 : PixelLayout::La8;
    case 3: return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
}

// Most bytes one ancillary chunk (text, ICC profile) may take once
// decompressed; they are skipped, not kept.
constexpr png_alloc_size_t kChunkMax = 16u << 20;

}  // namespace

Decoded decode_png(Bytes b) {
  PngIo io;
  io.in = b;
  Image img;
  std::vector<png_bytep> rows;
  ImageError limit_error;
  volatile bool over_limit = false;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (png == nullptr) return std::unexpected(ImageError::decoding(ImageFormat::Png, "out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(ImageError::decoding(ImageFormat::Png, "out of memory"));
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (over_limit) return std::unexpected(limit_error);
    return std::unexpected(ImageError::decoding(ImageFormat::Png, io.message));
  }
  png_set_read_fn(png, &io, read_fn);
  // The size check below is ours; libpng's own would stop wide images early.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, kChunkMax);
  png_set_chunk_cache_max(png, 1000);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);

  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);

  // The size is checked before png_read_update_info, which already allocates
  // (and clears) row buffers for the declared width.
  const unsigned expect_channels = (color & PNG_COLOR_MASK_PALETTE)  ? 3u + trns
                                   : (color & PNG_COLOR_MASK_COLOR) ? 3u + ((color & PNG_COLOR_MASK_ALPHA) || trns)
                                                                    : 1u + ((color & PNG_COLOR_MASK_ALPHA) || trns);
  const unsigned bytes = depth == 16 ? 2 : 1;
  {
    // Besides the image, libpng keeps two rows of its own.
    const std::uint64_t row = std::uint64_t{width} * expect_channels * bytes;
    auto ok = check_alloc(width, height, std::uint64_t{expect_channels} * bytes, 2 * row + 64);
    if (!ok) {
      limit_error = ok.error();
      over_limit = true;
    }
  }  // nothing with a destructor may be alive across png_error
  if (over_limit) png_error(png, "limits");
  png_read_update_info(png, info);

  const unsigned channels = png_get_channels(png, info);
  const unsigned out_depth = png_get_bit_depth(png, info);
  if (channels != expect_channels || (out_depth == 16) != (bytes == 2)) png_error(png, "unexpected pixel layout");
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  if (rowbytes != std::size_t{width} * channels * bytes) png_error(png, "unexpected row size");

  img = blank_image(width, height, png_layout(channels, out_depth));
  auto* base = static_cast<std::uint8_t*>(std::visit([](auto& v) { return static_cast<void*>(v.data()); }, img.samples));
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = base + std::size_t{y} * rowbytes;
  png_read_image(png, rows.data());
  // What follows the pixels (text chunks, the end chunk) is not needed.
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace image_detail

namespace {

using namespace image_detail;

int png_color_type(PixelLayout l) {
  switch (channel_count(l)) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ImageError> encode_png(const Image& img) {
  if (img.layout == PixelLayout::Rgb32F || img.layout == PixelLayout::Rgba32F)
    return std::unexpected(ImageError::encoding(
        ImageFormat::Png, "PNG cannot hold the pixel layout " + std::string(layout_name(img.layout))));
  if (!img.consistent())
    return std::unexpected(ImageError::encoding(ImageFormat::Png, "image samples do not match its size and layout"));
  if (img.width == 0 || img.height == 0 || img.width > 0x7fffffff || img.height > 0x7fffffff)
    return std::unexpected(ImageError::encoding(ImageFormat::Png, "PNG cannot hold an image of " +
                                                                      std::to_string(img.width) + "x" +
                                                                      std::to_string(img.height) + " pixels"));
  const bool wide = img.samples.index() == 1;
  const std::size_t rowbytes = std::size_t{img.width} * channel_count(img.layout) * (wide ? 2 : 1);

  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows;
  PngIo io;
  io.out = &out;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, on_error, on_warning);
  if (png == nullptr) return std::unexpected(ImageError::encoding(ImageFormat::Png, "out of memory"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(ImageError::encoding(ImageFormat::Png, "out of memory"));
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(ImageError::encoding(ImageFormat::Png, io.message));
  }
  png_set_write_fn(png, &io, write_fn, flush_fn);
  png_set_IHDR(png, info, img.width, img.height, wide ? 16 : 8, png_color_type(img.layout), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Inlined images are handed straight back to the caller, so speed matters
  // more than the last few percent of size. One filter and run-length
  // matching measured several times faster than zlib's defaults with every
  // filter tried, and on photographs even smaller.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  if (wide && std::endian::native == std::endian::little) png_set_swap(png);
  out.reserve(rowbytes * img.height / 2 + 1024);
  const auto* base = static_cast<const std::uint8_t*>(
      std::visit([](const auto& v) { return static_cast<const void*>(v.data()); }, img.samples));
  rows.resize(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = const_cast<png_bytep>(base + std::size_t{y} * rowbytes);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace images
