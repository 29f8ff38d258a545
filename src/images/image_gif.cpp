// GIF through giflib: the first frame, placed on the logical screen, as 8-bit
// RGBA (pixels outside the frame and the transparent colour are transparent).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "images/image_decoders.hpp"

namespace images::image_detail {

namespace {

// The input bytes and a read cursor, handed to giflib as UserData so read_fn can pull from memory.
struct GifInput {
  Bytes b;
  std::size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // Copies at most what is left and nothing for a negative request: with 10 bytes left and n = 16,
  // 10 are copied and returned, and giflib sees the short read.
  const std::size_t k = std::min<std::size_t>(n < 0 ? 0 : static_cast<std::size_t>(n), in->b.size() - in->pos);
  std::memcpy(buf, in->b.data() + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

// Deleter so that every return path closes the handle; the close status is dropped.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  }
};

// Turns a giflib error code into text, with a fallback when the library has none.
auto gif_fail(int code) {
  const char* text = GifErrorString(code);
  return std::unexpected(ImageError::decoding(ImageFormat::Gif, text ? text : "unknown error"));
}
auto gif_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Gif, std::move(d))); }

}  // namespace

Decoded decode_gif(Bytes b) {
  GifInput in{b};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, read_fn, &err));
  if (!gif) return gif_fail(err);

  // -1 means no transparent index. A graphics control extension seen before the image sets it, and
  // a later one replaces an earlier one.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_fail(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return gif_fail("the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return gif_fail(gif->Error);
      // ext[0] is the block length, and a graphics control block needs 4 bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // Every remaining sub-block must be read before the next record type can be fetched.
      while (ext != nullptr)
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return gif_fail(gif->Error);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_fail(gif->Error);
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0) return gif_fail("invalid frame size");
    // The canvas is the logical screen when the file declares one, otherwise the frame.
    std::uint32_t width = gif->SWidth > 0 ? gif->SWidth : d.Width;
    std::uint32_t height = gif->SHeight > 0 ? gif->SHeight : d.Height;
    // The extra d.Width bytes cover the line buffer.
    if (auto ok = check_alloc(width, height, 4, std::uint64_t(d.Width)); !ok) return std::unexpected(ok.error());
    // The frame is decoded in full even where it lies off the screen.
    if (auto ok = check_alloc(d.Width, d.Height, 1); !ok) return std::unexpected(ok.error());
    // A local colour map takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return gif_fail("no colour map");

    Image img = blank_image(width, height, PixelLayout::Rgba8);
    std::uint8_t* out = u8_samples(img);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    // Places one decoded frame row on the screen. Pixels off the screen, with the transparent
    // index, or with an index past ColorCount are left as blank_image made them, so Colors is
    // never read out of range.
    auto put_row = [&](int row) {
      const long long y = static_cast<long long>(d.Top) + row;
      if (y < 0 || y >= height) return;
      for (int x = 0; x < d.Width; ++x) {
        const long long cx = static_cast<long long>(d.Left) + x;
        if (cx < 0 || cx >= width) continue;
        const int idx = line[static_cast<std::size_t>(x)];
        if (idx == transparent || idx >= map->ColorCount) continue;
        std::uint8_t* px = out + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx)) * 4;
        px[0] = map->Colors[idx].Red;
        px[1] = map->Colors[idx].Green;
        px[2] = map->Colors[idx].Blue;
        px[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 5, the rows come as 0, 4, 2, 1, 3.
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
          if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return gif_fail(gif->Error);
          put_row(row);
        }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return gif_fail(gif->Error);
        put_row(row);
      }
    }
    // Only the first image is returned, and the records after it are never read.
    return img;
  }
}

}  // namespace images::image_detail
