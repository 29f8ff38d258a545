// Shared by the per-format decoders; not for use outside the image code.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "images/image.hpp"

namespace images::image_detail {

using Bytes = std::span<const std::uint8_t>;
using Decoded = std::expected<Image, ImageError>;

// Fails with a limits error when width x height pixels of bytes_per_pixel
// bytes, plus extra bytes of scratch space, exceed kDecodeAllocLimit. The sums
// cannot overflow: every factor is checked first.
std::expected<void, ImageError> check_alloc(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                            std::uint64_t extra = 0);

// An image of the given size and layout with zeroed samples. The caller has
// already passed check_alloc for it.
Image blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

inline std::uint8_t* u8_samples(Image& img) { return std::get<0>(img.samples).data(); }
inline std::uint16_t* u16_samples(Image& img) { return std::get<1>(img.samples).data(); }
inline float* f32_samples(Image& img) { return std::get<2>(img.samples).data(); }

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Decoded decode_png(Bytes b);
Decoded decode_jpeg(Bytes b);
Decoded decode_gif(Bytes b);
Decoded decode_webp(Bytes b);
Decoded decode_tiff(Bytes b);
Decoded decode_exr(Bytes b);
Decoded decode_bmp(Bytes b);    // stb_image
Decoded decode_hdr(Bytes b);    // stb_image
Decoded decode_pnm(Bytes b);    // binary gray and color through stb_image, the rest here
Decoded decode_ico(Bytes b);
Decoded decode_dds(Bytes b);
Decoded decode_farbfeld(Bytes b);

// Standard QOI bytes of 8-bit RGB (channels 3) or RGBA (4) samples; the
// caller has checked the size.
std::vector<std::uint8_t> qoi_encode_rgb(const std::uint8_t* px, std::uint32_t width, std::uint32_t height,
                                         unsigned channels);

// The same bytes for samples whose rows are still being written, top to
// bottom: other threads encode rows as soon as they are declared written, so
// that the encoding runs alongside the work that writes them. The samples must
// stay in place until finish() or the destructor has returned.
class QoiRowEncoder {
 public:
  // Whether an image of this size is encoded on several threads; only then
  // does encoding rows as they come save any time.
  static bool runs_in_parallel(std::uint32_t width, std::uint32_t height);

  QoiRowEncoder(const std::uint8_t* px, std::uint32_t width, std::uint32_t height, unsigned channels);
  QoiRowEncoder(const QoiRowEncoder&) = delete;
  QoiRowEncoder& operator=(const QoiRowEncoder&) = delete;
  // Without finish(): starts nothing more, and returns once what other
  // threads have started on the samples is done.
  ~QoiRowEncoder();

  // Rows [0, rows) hold their final samples.
  void rows_done(std::uint32_t rows);
  // The bytes, once every row holds its final samples. This thread encodes
  // whatever is left.
  std::vector<std::uint8_t> finish();

 private:
  class Pieces;

  std::uint32_t width_, height_;
  std::shared_ptr<Pieces> pieces_;
  std::unique_ptr<std::uint8_t[]> own_scratch_;
  bool uses_kept_ = false;
  bool finished_ = false;
};

// Binary P5/P6 samples through stb_image, given the header already parsed.
Decoded decode_pnm_binary_stb(Bytes b, std::uint32_t maxval);

}  // namespace images::image_detail
