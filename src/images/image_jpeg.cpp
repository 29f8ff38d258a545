// JPEG through libjpeg-turbo, to 8-bit gray or RGB (CMYK is converted to RGB).
//
// libjpeg reports errors by longjmp; every object with a destructor is created
// before the setjmp, so the jump skips no destructor.
//
// Rows come out in order, so an RGB image large enough to be encoded on
// several threads has its image field encoded while it is decoded.
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

#include "images/image_decoders.hpp"

namespace images::image_detail {

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Progressive files may hold any number of scans, each a pass over the whole
// image; real ones have a handful. Hostile ones would cost minutes.
constexpr int kMaxScans = 500;

[[noreturn]] void fail_with_message(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

[[noreturn]] void on_error_exit(j_common_ptr c) { fail_with_message(c); }

// Warnings are ignored except running out of data: libjpeg would fill the
// rest of the image with gray, and a truncated file is an error here.
void on_message(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) fail_with_message(c);
}

void on_progress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxScans);
    std::longjmp(e->jump, 1);
  }
}

}  // namespace

Decoded decode_jpeg(Bytes b) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  Image img;
  std::vector<std::uint8_t> cmyk_row;
  ImageError limit_error;
  volatile bool over_limit = false;
  // Reads the samples of img: goes before img does.
  std::optional<QoiRowEncoder> field;

  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error_exit;
  err.mgr.emit_message = on_message;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    field.reset();
    jpeg_destroy_decompress(&cinfo);
    if (over_limit) return std::unexpected(limit_error);
    return std::unexpected(ImageError::decoding(ImageFormat::Jpeg, err.message));
  }
  jpeg_create_decompress(&cinfo);
  err.progress.progress_monitor = on_progress;
  cinfo.progress = &err.progress;
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeAllocLimit);
  jpeg_mem_src(&cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&cinfo, TRUE);

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  const unsigned out_channels = gray ? 1 : 3;
  {
    // A progressive image keeps all its coefficients (2 bytes per sample)
    // until the last scan.
    const std::uint64_t coeffs =
        cinfo.progressive_mode ? std::uint64_t{cinfo.image_width} * cinfo.image_height * cinfo.num_components * 2 : 0;
    const std::uint64_t extra = coeffs > kDecodeAllocLimit ? kDecodeAllocLimit + 1 : coeffs;
    auto ok = check_alloc(cinfo.image_width, cinfo.image_height, out_channels, extra);
    if (!ok) {
      limit_error = ok.error();
      over_limit = true;
    }
  }
  if (over_limit) std::longjmp(err.jump, 1);

  jpeg_start_decompress(&cinfo);
  const std::uint32_t width = cinfo.output_width, height = cinfo.output_height;
  img = blank_image(width, height, gray ? PixelLayout::L8 : PixelLayout::Rgb8);
  std::uint8_t* out = u8_samples(img);
  const std::size_t stride = std::size_t{width} * out_channels;
  if (!gray && QoiRowEncoder::runs_in_parallel(width, height)) field.emplace(out, width, height, 3);
  if (!cmyk) {
    while (cinfo.output_scanline < height) {
      JSAMPROW rows[8];
      const unsigned first = cinfo.output_scanline;
      const unsigned n = std::min(8u, height - first);
      for (unsigned i = 0; i < n; ++i) rows[i] = out + (first + i) * stride;
      jpeg_read_scanlines(&cinfo, rows, n);
      if (field) field->rows_done(cinfo.output_scanline);
    }
  } else {
    // Adobe writes CMYK inverted (0 = full ink); nearly every CMYK JPEG is one.
    const bool inverted = cinfo.saw_Adobe_marker;
    cmyk_row.resize(std::size_t{width} * 4);
    while (cinfo.output_scanline < height) {
      const unsigned y = cinfo.output_scanline;
      JSAMPROW row = cmyk_row.data();
      jpeg_read_scanlines(&cinfo, &row, 1);
      std::uint8_t* dst = out + y * stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        unsigned c = cmyk_row[x * 4], m = cmyk_row[x * 4 + 1], yy = cmyk_row[x * 4 + 2], k = cmyk_row[x * 4 + 3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        dst[x * 3] = static_cast<std::uint8_t>((c * k + 127) / 255);
        dst[x * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        dst[x * 3 + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
      }
      if (field) field->rows_done(y + 1);
    }
  }
  // What follows the last scanline is not needed.
  jpeg_destroy_decompress(&cinfo);
  if (field) img.field = FieldBytes(field->finish(), out);
  return img;
}

}  // namespace images::image_detail
