// OpenEXR through the OpenEXR library's RGBA interface: 32-bit float RGBA
// when the file has an alpha channel, else 32-bit float RGB. Luminance and
// chroma files are converted to RGB by the library.
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/Iex.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "images/image_decoders.hpp"

namespace images::image_detail {

namespace {

class MemoryStream final : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes b) : Imf::IStream("memory"), b_(b) {}

  bool read(char c[], int n) override {
    if (n < 0 || pos_ > b_.size() || b_.size() - pos_ < static_cast<std::size_t>(n))
      throw Iex::InputExc("unexpected end of data");
    std::memcpy(c, b_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return pos_ < b_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  Bytes b_;
  std::uint64_t pos_ = 0;
};

// Most pixels on one side that a header may declare. The library checks this
// while reading the header, before it sizes its own line buffers.
constexpr int kMaxSide = 1 << 20;

}  // namespace

Decoded decode_exr(Bytes b) {
  static std::once_flag limits_set;
  std::call_once(limits_set, [] {
    Imf::Header::setMaxImageSize(kMaxSide, kMaxSide);
    Imf::Header::setMaxTileSize(kMaxSide, kMaxSide);
  });
  try {
    MemoryStream stream(b);
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i dw = file.dataWindow();
    const std::int64_t w = std::int64_t{dw.max.x} - dw.min.x + 1;
    const std::int64_t h = std::int64_t{dw.max.y} - dw.min.y + 1;
    if (w <= 0 || h <= 0) return std::unexpected(ImageError::decoding(ImageFormat::OpenExr, "invalid data window"));
    const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
    const unsigned channels = alpha ? 4 : 3;
    // Half-float RGBA scratch (8 bytes a pixel) beside the float output.
    if (auto ok = check_alloc(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), channels * 4 + 8); !ok)
      return std::unexpected(ok.error());
    std::vector<Imf::Rgba> halves(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // The frame buffer is addressed by data-window coordinates, so its base
    // lies wherever pixel (0, 0) would be: computed on integers, since it may
    // be far outside the buffer.
    const std::uint64_t shift = static_cast<std::uint64_t>(std::int64_t{dw.min.x} + std::int64_t{dw.min.y} * w);
    auto* origin = reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(halves.data()) -
                                                static_cast<std::uintptr_t>(shift * sizeof(Imf::Rgba)));
    file.setFrameBuffer(origin, 1, static_cast<std::size_t>(w));
    file.readPixels(dw.min.y, dw.max.y);

    Image img = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                            alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F);
    float* out = f32_samples(img);
    for (const Imf::Rgba& p : halves) {
      *out++ = p.r;
      *out++ = p.g;
      *out++ = p.b;
      if (alpha) *out++ = p.a;
    }
    return img;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ImageError::decoding(ImageFormat::OpenExr, "out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(ImageError::decoding(ImageFormat::OpenExr, e.what()));
  }
}

}  // namespace images::image_detail
