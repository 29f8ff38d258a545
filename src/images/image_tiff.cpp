// TIFF through libtiff. Gray, gray with alpha, RGB and RGBA images of 8 or 16
// bits per sample (and 32-bit float RGB and RGBA) keep their layout; every
// other kind libtiff can turn into RGBA (palettes, bilevel, CMYK, YCbCr, ...)
// becomes 8-bit RGBA. Only the first image of the file is decoded.
#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "images/image_decoders.hpp"

namespace images::image_detail {

namespace {

// The in-memory file that libtiff reads through the callbacks below: pos is the read offset and
// may lie past the end after a seek, and error keeps the latest message from on_error so that
// failures can report it.
struct TiffSource {
  Bytes b;
  toff_t pos = 0;
  std::string error;
};

// Copies at most n bytes from pos, fewer near the end, and returns 0 at or past the end. For
// example, with 100 bytes, pos 90 and n 32, it copies 10 and leaves pos at 100.
tsize_t read_fn(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n <= 0 || s->pos >= s->b.size()) return 0;
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->b.size() - s->pos);
  std::memcpy(buf, s->b.data() + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
// The file is opened read-only, so any write reports failure.
tsize_t write_fn(thandle_t, tdata_t, tsize_t) { return -1; }
// Moves pos relative to the start, the current offset or the end, and returns -1 for any other
// whence. For example, SEEK_END with off 10 on a 100-byte file gives pos 110.
toff_t seek_fn(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR)
    base = s->pos;
  else if (whence == SEEK_END)
    base = s->b.size();
  else if (whence != SEEK_SET)
    return static_cast<toff_t>(-1);
  // Offsets come from the file and may be anything; past the end is allowed
  // (reads there return nothing), wrapping around is not.
  if (off > ~base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}
// Closing does nothing, since the bytes belong to the caller.
int close_fn(thandle_t) { return 0; }
toff_t size_fn(thandle_t h) { return static_cast<TiffSource*>(h)->b.size(); }
int map_fn(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_fn(thandle_t, tdata_t, toff_t) {}

// Formats the message into a 512-byte buffer, cutting longer ones short, and keeps only the latest
// one, prefixed by its module when there is one.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  s->error = module ? std::string(module) + ": " + buf : std::string(buf);
  return 1;
}
// Warnings are dropped, so decoding goes on.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// All decoding failures of this file go through here, tagged as TIFF.
auto tiff_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Tiff, std::move(d))); }

// Prefers libtiff's own message, when one was recorded, over the generic text.
std::string or_default(const std::string& s, const char* fallback) { return s.empty() ? std::string(fallback) : s; }

// The layout kept as is, when the image is one of the plain kinds.
std::optional<PixelLayout> plain_layout(std::uint16_t photometric, std::uint16_t spp, std::uint16_t bps,
                                        std::uint16_t format, std::uint16_t planar) {
  // Separate planes per sample are not copied as is and go to the RGBA conversion.
  if (planar != PLANARCONFIG_CONTIG) return std::nullopt;
  if (format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) {
    const bool wide = bps == 16;
    if (photometric == PHOTOMETRIC_MINISBLACK && spp == 1) return wide ? PixelLayout::L16 : PixelLayout::L8;
    if (photometric == PHOTOMETRIC_MINISBLACK && spp == 2) return wide ? PixelLayout::La16 : PixelLayout::La8;
    if (photometric == PHOTOMETRIC_RGB && spp == 3) return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    if (photometric == PHOTOMETRIC_RGB && spp == 4) return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
  // Only float RGB and RGBA are kept; any other float image goes to the RGBA conversion.
  if (format == SAMPLEFORMAT_IEEEFP && bps == 32 && photometric == PHOTOMETRIC_RGB) {
    if (spp == 3) return PixelLayout::Rgb32F;
    if (spp == 4) return PixelLayout::Rgba32F;
  }
  return std::nullopt;
}

}  // namespace

// Tries the plain layouts first, copying tiles or scanlines straight into the image, and otherwise
// lets libtiff convert the first image to 8-bit RGBA.
Decoded decode_tiff(Bytes b) {
  TiffSource src;
  src.b = b;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return tiff_fail("out of memory");
  // Caps libtiff's single allocations, and routes its errors and warnings into src.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(kDecodeAllocLimit));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &src);
  // "m": never map the handle into memory; the bytes are already there.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &src, read_fn, write_fn, seek_fn, close_fn,
                                                          size_fn, map_fn, unmap_fn, opts.get()));
  if (!tif) return tiff_fail(or_default(src.error, "invalid file"));

  std::uint32_t width = 0, height = 0;
  // If the photometric tag is missing it stays 0xFFFF, which matches none of the photometric
  // values plain_layout accepts, so the image takes the RGBA path.
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0xFFFF;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
    return tiff_fail("missing image dimensions");
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (width == 0 || height == 0) return tiff_fail("invalid image dimensions");

  if (const auto layout = plain_layout(photometric, spp, bps, format, planar)) {
    // For example, RGBA16 gives 4 * 2 = 8 bytes per pixel, and a width of 1000 gives a 8000-byte
    // row.
    const std::uint64_t px_bytes = std::uint64_t{spp} * (bps / 8);
    const std::uint64_t row_bytes = width * px_bytes;
    if (TIFFIsTiled(tif.get())) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
      const tmsize_t tile_size = TIFFTileSize(tif.get());
      // A tile must hold exactly tw * th packed pixels, so that row r of the tile starts at r * tw
      // * px_bytes in the copy below.
      if (tw == 0 || th == 0 || tile_size <= 0 || static_cast<std::uint64_t>(tile_size) != std::uint64_t{tw} * th * px_bytes)
        return tiff_fail(or_default(src.error, "invalid tile size"));
      // The tile buffer counts too, which also keeps tile sizes (and so the
      // loop steps below) far from wrapping around.
      if (auto ok = check_alloc(width, height, px_bytes, static_cast<std::uint64_t>(tile_size)); !ok)
        return std::unexpected(ok.error());
      Image img = blank_image(width, height, *layout);
      auto* out = static_cast<std::uint8_t*>(std::visit([](auto& v) { return static_cast<void*>(v.data()); }, img.samples));
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
      // Edge tiles are clipped. For example, with a width of 1000 and tw 256, the tile at tx 768
      // copies 232 columns.
      for (std::uint32_t ty = 0; ty < height; ty += th) {
        for (std::uint32_t tx = 0; tx < width; tx += tw) {
          if (TIFFReadTile(tif.get(), tile.data(), tx, ty, 0, 0) < 0) return tiff_fail(or_default(src.error, "read error"));
          const std::uint32_t rows = std::min(th, height - ty), cols = std::min(tw, width - tx);
          for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(out + (std::uint64_t{ty} + r) * row_bytes + tx * px_bytes, tile.data() + std::uint64_t{r} * tw * px_bytes,
                        cols * px_bytes);
        }
      }
      return img;
    }
    // Each scanline is read straight into the image, so its size must equal a row of the layout.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif.get())) != row_bytes)
      return tiff_fail(or_default(src.error, "unexpected row size"));
    if (auto ok = check_alloc(width, height, px_bytes); !ok) return std::unexpected(ok.error());
    Image img = blank_image(width, height, *layout);
    auto* out = static_cast<std::uint8_t*>(std::visit([](auto& v) { return static_cast<void*>(v.data()); }, img.samples));
    for (std::uint32_t y = 0; y < height; ++y)
      if (TIFFReadScanline(tif.get(), out + y * row_bytes, y, 0) < 0) return tiff_fail(or_default(src.error, "read error"));
    return img;
  }

  // The message buffer has the size TIFFRGBAImageOK writes into; its reason becomes an unsupported
  // error.
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), why)) return std::unexpected(ImageError::unsupported(ImageFormat::Tiff, why));
  if (auto ok = check_alloc(width, height, 4); !ok) return std::unexpected(ok.error());
  Image img = blank_image(width, height, PixelLayout::Rgba8);
  auto* raster = reinterpret_cast<std::uint32_t*>(u8_samples(img));
  // Asks for rows top to bottom, and stops at the first error.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1))
    return tiff_fail(or_default(src.error, "read error"));
  // Each pixel arrives as one word with red in the low byte.
  if constexpr (std::endian::native == std::endian::big) {
    // Swapping each word puts the bytes in R, G, B, A order in memory, as Rgba8 expects.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) raster[i] = std::byteswap(raster[i]);
  }
  return img;
}

}  // namespace images::image_detail
