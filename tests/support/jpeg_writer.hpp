// JPEG bytes written by libjpeg from samples, for tests and benchmarks that
// need a JPEG of a given picture: quality 90, baseline or progressive.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace velmora_test {

// `px` holds `height` rows of `width` pixels with the components `space`
// has (1 for gray, 4 for CMYK, else 3), interleaved.
inline std::vector<std::uint8_t> write_jpeg(const std::uint8_t* px, std::uint32_t width, std::uint32_t height,
                                            J_COLOR_SPACE space = JCS_RGB, bool progressive = false) {
  const int comps = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = comps;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(px) + std::size_t{cinfo.next_scanline} * width * comps;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

}  // namespace velmora_test
