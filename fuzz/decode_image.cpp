// Decodes arbitrary bytes as an image file of any recognised format. Whatever
// decodes must be a consistent raster that the image-field and PNG encoders
// accept (PNG only for integer layouts), and whose image field decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "images/image.hpp"
#include "images/image_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto img = images::decode_image(std::span<const std::uint8_t>(data, size));
  if (!img) {
    if (img.error().text().empty()) std::abort();
    return 0;
  }
  if (!img->consistent()) std::abort();
  const std::uint64_t pixels = std::uint64_t{img->width} * img->height;
  // Re-encoding is checked on small images only, to keep the runs quick.
  if (pixels == 0 || pixels > (1u << 16)) return 0;

  auto field = images::encode_image_field(*img);
  if (!field) std::abort();
  auto back = images::decode_qoi(*field);
  if (!back || back->width != img->width || back->height != img->height) std::abort();

  const bool is_float = img->layout == images::PixelLayout::Rgb32F ||
                        img->layout == images::PixelLayout::Rgba32F;
  auto png = images::encode_png(*img);
  if (png.has_value() == is_float) std::abort();
  if (png) {
    auto again = images::decode_image(*png);
    if (!again || !(*again == *img)) std::abort();
  }
  return 0;
}
