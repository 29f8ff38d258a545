// WebP through libwebp: 8-bit RGBA when the image has alpha, else 8-bit RGB.
// An animation gives its first frame, composed on its canvas, as RGBA.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <string>

#include "images/image_decoders.hpp"

namespace images::image_detail {

namespace {

// Maps a libwebp status code to the short text that follows the WebP decoding error. A value
// outside the switch gives "unknown error".
const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of data";
  }
  return "unknown error";
}

auto webp_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::WebP, std::move(d))); }

// Decodes only the first frame: one WebPAnimDecoderGetNext call yields the whole canvas with that
// frame composed onto it. The guard deletes the decoder on every return path.
Decoded decode_animation(Bytes b) {
  WebPData data{b.data(), b.size()};
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return webp_fail("decoder version mismatch");
  opts.color_mode = MODE_RGBA;
  // Zero keeps decoding on the calling thread.
  opts.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
  if (dec == nullptr) return webp_fail("invalid animation");
  struct Guard {
    WebPAnimDecoder* d;
    ~Guard() { WebPAnimDecoderDelete(d); }
  } guard{dec};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info)) return webp_fail("invalid animation");
  if (info.frame_count == 0) return webp_fail("the animation holds no frame");
  // The decoder keeps the current and the previous canvas beside ours.
  const std::uint64_t canvas = std::uint64_t{info.canvas_width} * info.canvas_height * 4;
  // The fourth argument adds the decoder's own two canvases. For example, a 100×50 canvas is
  // 20,000 bytes, so 40,000 more are counted.
  if (auto ok = check_alloc(info.canvas_width, info.canvas_height, 4, canvas * 2); !ok)
    return std::unexpected(ok.error());
  std::uint8_t* buf = nullptr;
  int timestamp = 0;
  // buf points into memory owned by the decoder, which the guard frees on return, so the frame is
  // copied out below.
  if (!WebPAnimDecoderGetNext(dec, &buf, &timestamp) || buf == nullptr) return webp_fail("invalid animation frame");
  Image img = blank_image(info.canvas_width, info.canvas_height, PixelLayout::Rgba8);
  // canvas is width × height × 4 bytes, exactly one Rgba8 image of the canvas size.
  std::memcpy(u8_samples(img), buf, canvas);
  return img;
}

}  // namespace

// Reads the header features first, so dimensions are checked before any pixel memory is allocated.
// Animations go to decode_animation; still images are decoded straight into a blank image of the
// right layout.
Decoded decode_webp(Bytes b) {
  WebPBitstreamFeatures f;
  const VP8StatusCode status = WebPGetFeatures(b.data(), b.size(), &f);
  if (status != VP8_STATUS_OK) return webp_fail(status_text(status));
  if (f.width <= 0 || f.height <= 0) return webp_fail("invalid image dimensions");
  if (f.has_animation) {
    // The size reported for an animation is its canvas, which the animation
    // decoder allocates twice over on creation: check before creating it.
    const std::uint64_t canvas = std::uint64_t(f.width) * std::uint64_t(f.height) * 4;
    if (auto ok = check_alloc(std::uint64_t(f.width), std::uint64_t(f.height), 4, canvas * 2); !ok)
      return std::unexpected(ok.error());
    return decode_animation(b);
  }
  // Alpha decides the layout: with alpha the image is 4-channel RGBA, without it 3-channel RGB.
  const unsigned channels = f.has_alpha ? 4 : 3;
  if (auto ok = check_alloc(static_cast<std::uint64_t>(f.width), static_cast<std::uint64_t>(f.height), channels); !ok)
    return std::unexpected(ok.error());
  Image img = blank_image(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                          f.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  auto& px = std::get<0>(img.samples);
  // Rows are packed with no padding. For example, an RGB image 640 wide has 1920 bytes per row,
  // and px.size() is height times that.
  const int stride = f.width * static_cast<int>(channels);
  const std::uint8_t* done = f.has_alpha ? WebPDecodeRGBAInto(b.data(), b.size(), px.data(), px.size(), stride)
                                         : WebPDecodeRGBInto(b.data(), b.size(), px.data(), px.size(), stride);
  // libwebp returns null when the bitstream is bad or the output buffer is too small.
  if (done == nullptr) return webp_fail("invalid image data");
  return img;
}

}  // namespace images::image_detail
