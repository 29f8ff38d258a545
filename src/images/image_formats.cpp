// Format recognition, the decoder dispatch, and the readers small enough to
// keep here: ICO, farbfeld, the text forms of PNM and PAM, and the DDS header
// (its compressed blocks go to libsquish).
#include "images/image_formats.hpp"

#include <squish.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "images/image_decoders.hpp"

namespace images {

namespace {

// Returns false when the data is shorter than the signature, so callers need no size check of
// their own.
bool starts_with(std::span<const std::uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

}  // namespace

// The first matching signature wins, so the order of the tests matters. Tga is never returned, and
// unknown bytes give nullopt.
std::optional<ImageFormat> guess_format(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  // The sv literals keep embedded zero bytes in their length, which the TIFF and ICO signatures
  // below depend on. A plain string argument would stop at its first zero.
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return ImageFormat::Gif;
  // WebP is recognised by bytes 0..3 and 8..11, so the size is checked before the second
  // comparison.
  if (b.size() >= 12 && starts_with(b, "RIFF"sv) && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::WebP;
  if (starts_with(b, "II*\0"sv) || starts_with(b, "MM\0*"sv) || starts_with(b, "II+\0"sv) ||
      starts_with(b, "MM\0+"sv))
    return ImageFormat::Tiff;
  if (starts_with(b, "qoif"sv)) return ImageFormat::Qoi;
  if (starts_with(b, "farbfeld"sv)) return ImageFormat::Farbfeld;
  if (starts_with(b, "DDS "sv)) return ImageFormat::Dds;
  if (starts_with(b, "v/1\x01"sv)) return ImageFormat::OpenExr;
  if (starts_with(b, "#?RADIANCE"sv) || starts_with(b, "#?RGBE"sv)) return ImageFormat::Hdr;
  // Before ICO: an AVIF file whose first box is 256 bytes long starts with
  // the icon signature.
  if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0 &&
      (std::memcmp(b.data() + 8, "avif", 4) == 0 || std::memcmp(b.data() + 8, "avis", 4) == 0))
    return ImageFormat::Avif;
  if (starts_with(b, "\0\0\1\0"sv)) return ImageFormat::Ico;
  if (starts_with(b, "BM"sv)) return ImageFormat::Bmp;
  // Any 'P' followed by a digit from 1 to 7 counts as PNM; decode_pnm decides which form it is,
  // PAM included.
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

// Unknown bytes give an Unsupported error with no format. Avif and Tga have no decoder, so they
// leave the switch and are refused with their format named.
std::expected<Image, ImageError> decode_image(std::span<const std::uint8_t> b) {
  using namespace image_detail;
  const auto format = guess_format(b);
  if (!format) return std::unexpected(ImageError::unsupported(std::nullopt));
  switch (*format) {
    case ImageFormat::Png: return decode_png(b);
    case ImageFormat::Jpeg: return decode_jpeg(b);
    case ImageFormat::Gif: return decode_gif(b);
    case ImageFormat::WebP: return decode_webp(b);
    case ImageFormat::Pnm: return decode_pnm(b);
    case ImageFormat::Tiff: return decode_tiff(b);
    case ImageFormat::Dds: return decode_dds(b);
    case ImageFormat::Bmp: return decode_bmp(b);
    case ImageFormat::Ico: return decode_ico(b);
    case ImageFormat::Hdr: return decode_hdr(b);
    case ImageFormat::OpenExr: return decode_exr(b);
    case ImageFormat::Farbfeld: return decode_farbfeld(b);
    case ImageFormat::Qoi: return decode_qoi_image(b);
    case ImageFormat::Avif:
    case ImageFormat::Tga: break;
  }
  return std::unexpected(ImageError::unsupported(*format));
}

namespace image_detail {

// Example: 20000 x 20000 at 4 bytes passes the pixel test (400000000 is below 536870912) but needs
// 1600000000 bytes, so it fails. A zero width or height passes, with need equal to extra.
std::expected<void, ImageError> check_alloc(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                            std::uint64_t extra) {
  // Each factor below 2^32 keeps the products below 2^64 until compared.
  const std::uint64_t cap = kDecodeAllocLimit;
  bool over = width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || bytes_per_pixel > 64 || extra > cap;
  std::uint64_t need = 0;
  if (!over) {
    const std::uint64_t pixels = width * height;
    over = pixels > cap;
    if (!over) {
      need = pixels * bytes_per_pixel + extra;
      over = need > cap;
    }
  }
  if (!over) return {};
  // need stays 0 when a factor or the pixel count is already over, so the message names the size
  // instead of a byte count.
  std::string detail = need ? "decoding needs " + std::to_string(need) + " bytes"
                            : "decoding an image of " + std::to_string(width) + "x" + std::to_string(height) +
                                  " pixels needs more bytes";
  return std::unexpected(ImageError::limits(detail + ", at most " + std::to_string(cap) + " are allowed"));
}

// Samples are value-initialised to zero, and their element type follows the same grouping as
// sample_kind, so the result passes consistent().
Image blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = layout;
  const std::size_t n = std::size_t{width} * height * channel_count(layout);
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: img.samples = std::vector<std::uint8_t>(n); break;
    case PixelLayout::L16:
    case PixelLayout::La16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: img.samples = std::vector<std::uint16_t>(n); break;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: img.samples = std::vector<float>(n); break;
  }
  return img;
}

// ---------------------------------------------------------------------------
// farbfeld: "farbfeld", width and height as big-endian u32, then 16-bit
// big-endian RGBA samples.

Decoded decode_farbfeld(Bytes b) {
  // Eight signature bytes come first, then the width at offset 8 and the height at 12, 16 bytes in
  // all.
  auto fail = [](std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Farbfeld, std::move(d))); };
  if (b.size() < 16) return fail("unexpected end of data");
  const std::uint32_t w = be32(b.data() + 8), h = be32(b.data() + 12);
  // Checked before need is computed, so need is at most kDecodeAllocLimit and its comparison with
  // the bytes left is meaningful.
  if (auto ok = check_alloc(w, h, 8); !ok) return std::unexpected(ok.error());
  const std::uint64_t need = std::uint64_t{w} * h * 8;
  // b.size() is at least 16 here, so the subtraction cannot wrap; bytes after the raster are
  // ignored.
  if (b.size() - 16 < need) return fail("unexpected end of data");
  Image img = blank_image(w, h, PixelLayout::Rgba16);
  std::uint16_t* out = u16_samples(img);
  const std::uint8_t* p = b.data() + 16;
  // need / 2 samples of two bytes each: a 2 x 1 image has 16 raster bytes and 8 samples.
  for (std::uint64_t i = 0; i < need / 2; ++i) out[i] = be16(p + 2 * i);
  return img;
}

// ---------------------------------------------------------------------------
// PNM family. The binary gray and color forms (P5, P6) go through stb_image;
// the text forms (P1 to P3), packed bitmaps (P4) and PAM (P7) are read here.

namespace {

class PnmHeader {
 public:
  // Position 2 skips the 'P' and its digit; every read below moves this one cursor over the whole
  // file.
  explicit PnmHeader(Bytes b) : b_(b), pos_(2) {}

  // Skips whitespace and comments, then reads an unsigned decimal number.
  bool number(std::uint32_t& out) {
    // Leading whitespace and comments are skipped. Digits are then read up to the first non-digit,
    // which stays unread.
    skip_space();
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
      v = v * 10 + (b_[pos_++] - '0');
      // Fails as soon as the value passes 2^32 - 1, so a long run of digits cannot wrap v.
      if (v > 0xFFFFFFFFu) return false;
      ++digits;
    }
    out = static_cast<std::uint32_t>(v);
    // No digits at all, as at the end of the data or on a letter, counts as failure.
    return digits > 0;
  }

  void skip_space() {
    while (pos_ < b_.size()) {
      const std::uint8_t c = b_[pos_];
      // A comment runs to the line end; the newline itself is then consumed as whitespace on the
      // next pass.
      if (c == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n' && b_[pos_] != '\r') ++pos_;
      } else if (is_space(c)) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // The raster of a binary form starts after exactly one whitespace byte.
  bool single_space() {
    // Exactly one byte is consumed; a second whitespace byte would be read as raster data.
    if (pos_ >= b_.size() || !is_space(b_[pos_])) return false;
    ++pos_;
    return true;
  }

  static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  bool at_end() const { return pos_ >= b_.size(); }
  std::uint8_t peek() const { return b_[pos_]; }
  void advance() { ++pos_; }
  Bytes rest() const { return b_.subspan(pos_); }

 private:
  Bytes b_;
  std::size_t pos_;
};

auto pnm_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Pnm, std::move(d))); }

// Any count above 3 falls to the RGBA layouts; callers pass 1 to 4.
PixelLayout pnm_layout(unsigned channels, bool wide) {
  switch (channels) {
    case 1: return wide ? PixelLayout::L16 : PixelLayout::L8;
    case 2: return wide ? PixelLayout::La16 : PixelLayout::La8;
    case 3: return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
}

// Stretches 0..maxval over the full range of the output sample.
std::uint32_t pnm_scale(std::uint32_t v, std::uint32_t maxval, bool wide) {
  const std::uint32_t full = wide ? 65535 : 255;
  if (maxval == full) return v;
  // Rounded to nearest: with maxval 15, 7 maps to (7 * 255 + 7) / 15 = 119 and 15 maps to 255.
  // Callers reject v > maxval first, which keeps the sum below 2^32.
  return (v * full + maxval / 2) / maxval;
}

void put_sample(Image& img, std::size_t i, std::uint32_t v) {
  // The layout from pnm_layout decides: 8-bit layouts hold uint8_t samples, the others uint16_t.
  if (img.samples.index() == 0)
    u8_samples(img)[i] = static_cast<std::uint8_t>(v);
  else
    u16_samples(img)[i] = static_cast<std::uint16_t>(v);
}

// PAM headers are line-based keyword pairs, so they are read line by line here instead of through
// PnmHeader.
Decoded decode_pam(Bytes b) {
  // Header lines "KEYWORD value" up to ENDHDR, comments allowed.
  std::size_t pos = 2;
  std::uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  bool have_w = false, have_h = false, have_d = false, have_m = false, ended = false;
  auto line_end = [&](std::size_t from) {
    std::size_t e = from;
    while (e < b.size() && b[e] != '\n') ++e;
    return e;
  };
  // Whatever follows "P7" on its line is ignored.
  pos = line_end(pos);  // rest of the "P7" line
  if (pos < b.size()) ++pos;
  while (pos < b.size() && !ended) {
    const std::size_t e = line_end(pos);
    std::string_view line(reinterpret_cast<const char*>(b.data() + pos), e - pos);
    // pos moves past the newline before the line is parsed, so after ENDHDR it points at the first
    // raster byte.
    pos = e < b.size() ? e + 1 : e;
    while (!line.empty() && PnmHeader::is_space(static_cast<std::uint8_t>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && PnmHeader::is_space(static_cast<std::uint8_t>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t sp = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto parse = [&](std::uint32_t& out, bool& seen) {
      std::uint64_t v = 0;
      // At most ten digits keep v below 2^64. A sign, an inner space or any other character is
      // rejected.
      if (value.empty() || value.size() > 10) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      if (v > 0xFFFFFFFFu) return false;
      out = static_cast<std::uint32_t>(v);
      seen = true;
      return true;
    };
    bool ok = true;
    // A repeated keyword overwrites the earlier value. TUPLTYPE is accepted and ignored, and any
    // other keyword fails.
    if (key == "ENDHDR")
      ended = true;
    else if (key == "WIDTH")
      ok = parse(width, have_w);
    else if (key == "HEIGHT")
      ok = parse(height, have_h);
    else if (key == "DEPTH")
      ok = parse(depth, have_d);
    else if (key == "MAXVAL")
      ok = parse(maxval, have_m);
    else if (key != "TUPLTYPE")
      return pnm_fail("unknown PAM header line " + std::string(key.substr(0, 32)));
    if (!ok) return pnm_fail("invalid PAM header value for " + std::string(key));
  }
  // All four numbers and ENDHDR are required.
  if (!ended || !have_w || !have_h || !have_d || !have_m) return pnm_fail("incomplete PAM header");
  if (depth < 1 || depth > 4) return pnm_fail("unsupported PAM depth " + std::to_string(depth));
  if (maxval < 1 || maxval > 65535) return pnm_fail("invalid maximum sample value " + std::to_string(maxval));
  // A maxval above 255 means two big-endian bytes per sample, kept as 16-bit.
  const bool wide = maxval > 255;
  const unsigned bytes = wide ? 2 : 1;
  if (auto ok = check_alloc(width, height, std::uint64_t{depth} * bytes); !ok) return std::unexpected(ok.error());
  const std::uint64_t n = std::uint64_t{width} * height * depth;
  // check_alloc has bounded n * bytes, and pos never exceeds b.size(), so this comparison cannot
  // wrap.
  if (b.size() - pos < n * bytes) return pnm_fail("unexpected end of data");
  Image img = blank_image(width, height, pnm_layout(depth, wide));
  const std::uint8_t* p = b.data() + pos;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t v = wide ? be16(p + 2 * i) : p[i];
    // Checked before scaling, which pnm_scale needs to stay within 32 bits.
    if (v > maxval) return pnm_fail("sample value above the maximum");
    put_sample(img, i, pnm_scale(v, maxval, wide));
  }
  return img;
}

}  // namespace

Decoded decode_pnm(Bytes b) {
  // b[1] is read unchecked, so at least two bytes are required; decode_image ensures this through
  // guess_format.
  const char kind = static_cast<char>(b[1]);
  if (kind == '7') return decode_pam(b);

  PnmHeader hdr(b);
  // Bitmaps have no maxval in their header; the value 1 lets the range check below pass.
  std::uint32_t width = 0, height = 0, maxval = 1;
  if (!hdr.number(width) || !hdr.number(height)) return pnm_fail("invalid header");
  const bool bitmap = kind == '1' || kind == '4';
  if (!bitmap && !hdr.number(maxval)) return pnm_fail("invalid header");
  if (maxval < 1 || maxval > 65535) return pnm_fail("invalid maximum sample value " + std::to_string(maxval));
  const unsigned channels = (kind == '3' || kind == '6') ? 3 : 1;
  const bool wide = maxval > 255;
  const unsigned bytes = wide ? 2 : 1;
  if (auto ok = check_alloc(width, height, std::uint64_t{channels} * bytes); !ok) return std::unexpected(ok.error());
  const std::uint64_t n = std::uint64_t{width} * height * channels;

  // The header is parsed here only to check the single separator and the raster size; stb_image
  // then gets the whole buffer along with maxval.
  if (kind == '5' || kind == '6') {
    if (!hdr.single_space()) return pnm_fail("invalid header");
    if (hdr.rest().size() < n * bytes) return pnm_fail("unexpected end of data");
    return decode_pnm_binary_stb(b, maxval);
  }

  if (kind == '4') {
    if (!hdr.single_space()) return pnm_fail("invalid header");
    // Rows are padded to whole bytes: width 10 takes 2 bytes, and pixel 9 is bit 7 - 9 % 8 = 6 of
    // the second byte.
    const std::uint64_t row = (std::uint64_t{width} + 7) / 8;
    // The division avoids overflow in the size check, and an empty image, with row or height zero,
    // skips it.
    if (hdr.rest().size() / (row ? row : 1) < height && row * height > 0) return pnm_fail("unexpected end of data");
    Image img = blank_image(width, height, PixelLayout::L8);
    std::uint8_t* out = u8_samples(img);
    const std::uint8_t* p = hdr.rest().data();
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        // A set bit is black and is stored as 0; a clear bit becomes 255.
        const bool black = (p[y * row + x / 8] >> (7 - x % 8)) & 1;
        out[std::size_t{y} * width + x] = black ? 0 : 255;
      }
    return img;
  }

  // Text forms: every sample takes at least one byte, so the bytes left bound
  // the count before anything is allocated.
  if (hdr.rest().size() < n) return pnm_fail("unexpected end of data");
  // Text bitmaps are stored as 8-bit gray, like P4.
  Image img = blank_image(width, height, bitmap ? PixelLayout::L8 : pnm_layout(channels, wide));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (bitmap) {
      // Bits may be written without separators.
      while (!hdr.at_end() && PnmHeader::is_space(hdr.peek())) hdr.advance();
      if (hdr.at_end()) return pnm_fail("unexpected end of data");
      const std::uint8_t c = hdr.peek();
      // '1' means black, so it is stored as 0, the same as a set bit in P4.
      if (c != '0' && c != '1') return pnm_fail("invalid bit in bitmap");
      hdr.advance();
      put_sample(img, i, c == '1' ? 0 : 255);
      continue;
    }
    std::uint32_t v = 0;
    // A failed number at the end of the data is reported as truncation, anything else as a bad
    // sample.
    if (!hdr.number(v)) return pnm_fail(hdr.at_end() ? "unexpected end of data" : "invalid sample");
    if (v > maxval) return pnm_fail("sample value above the maximum");
    put_sample(img, i, pnm_scale(v, maxval, wide));
  }
  return img;
}

// ---------------------------------------------------------------------------
// ICO: a directory of images, each a PNG or a headerless BMP (DIB) whose
// height counts the colour bitmap and the 1-bit transparency mask below it.
// The largest entry is decoded, to 8-bit RGBA.

namespace {

auto ico_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Ico, std::move(d))); }

// Reads a headerless BMP entry. All fields are little-endian: header size at offset 0, width at 4,
// doubled height at 8, bits per pixel at 14, compression at 16 and colours used at 32.
Decoded decode_ico_dib(Bytes d) {
  if (d.size() < 40) return ico_fail("unexpected end of data");
  const std::uint32_t header_size = le32(d.data());
  const std::int32_t w = static_cast<std::int32_t>(le32(d.data() + 4));
  const std::int32_t h2 = static_cast<std::int32_t>(le32(d.data() + 8));
  const unsigned bpp = le16(d.data() + 14);
  const std::uint32_t compression = le32(d.data() + 16);
  std::uint32_t colors_used = le32(d.data() + 32);
  if (header_size < 40 || header_size > d.size()) return ico_fail("invalid bitmap header");
  // h2 counts the colour rows and the mask rows together, so it must be even, and half of it is
  // the image height.
  if (w <= 0 || h2 <= 0 || h2 % 2 != 0) return ico_fail("invalid bitmap size");
  if (compression != 0) return std::unexpected(ImageError::unsupported(ImageFormat::Ico, "compressed bitmap entry"));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return std::unexpected(ImageError::unsupported(ImageFormat::Ico, std::to_string(bpp) + " bits per pixel"));
  const std::uint32_t width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h2 / 2);
  if (auto ok = check_alloc(width, height, 4); !ok) return std::unexpected(ok.error());

  std::size_t pos = header_size;
  std::uint32_t palette_size = 0;
  if (bpp <= 8) {
    // A colours-used count of 0 means the full 1 << bpp palette; more than 256 entries is refused.
    palette_size = colors_used == 0 ? (1u << bpp) : colors_used;
    if (palette_size > 256) return ico_fail("invalid palette size");
  }
  // Each palette entry takes four bytes stored blue, green, red, with the fourth ignored, which is
  // why the copy below reverses them.
  if ((d.size() - pos) / 4 < palette_size) return ico_fail("unexpected end of data");
  const std::uint8_t* palette = d.data() + pos;
  pos += std::size_t{palette_size} * 4;

  // Rows are padded to four bytes: width 5 at 24 bits takes (120 + 31) / 32 * 4 = 16 bytes, and
  // its mask row takes (5 + 31) / 32 * 4 = 4 bytes.
  const std::uint64_t row = (std::uint64_t{width} * bpp + 31) / 32 * 4;
  const std::uint64_t mask_row = (std::uint64_t{width} + 31) / 32 * 4;
  // row is never zero because width and bpp are positive, and dividing avoids overflow in row *
  // height.
  if ((d.size() - pos) / row < height) return ico_fail("unexpected end of data");
  const std::uint8_t* pixels = d.data() + pos;
  pos += row * height;
  // Icons of 32 bits sometimes leave the mask out; their alpha is enough.
  const bool have_mask = (d.size() - pos) / mask_row >= height;
  // Only 32-bit entries may lack the mask; every other depth needs it.
  if (!have_mask && bpp != 32) return ico_fail("unexpected end of data");
  const std::uint8_t* mask = d.data() + pos;

  Image img = blank_image(width, height, PixelLayout::Rgba8);
  std::uint8_t* out = u8_samples(img);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels + (height - 1 - y) * row;  // rows are stored bottom-up
    std::uint8_t* dst = out + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      if (bpp <= 8) {
        // Example at 4 bits: two pixels per byte, x = 0 takes the high nibble (shift 4) and x = 1
        // the low one (shift 0).
        const unsigned per_byte = 8 / bpp;
        const unsigned shift = (per_byte - 1 - x % per_byte) * bpp;
        const unsigned idx = (src[x / per_byte] >> shift) & ((1u << bpp) - 1);
        // colors_used may give fewer entries than the index width allows, so an index past the
        // palette fails the decode.
        if (idx >= palette_size) return ico_fail("palette index out of range");
        dst[0] = palette[idx * 4 + 2];
        dst[1] = palette[idx * 4 + 1];
        dst[2] = palette[idx * 4 + 0];
        dst[3] = 255;
      } else {
        const std::uint8_t* s = src + std::size_t{x} * (bpp / 8);
        dst[0] = s[2];
        dst[1] = s[1];
        dst[2] = s[0];
        dst[3] = bpp == 32 ? s[3] : 255;
        // Records whether any pixel has non-zero alpha; without this, an all-zero alpha channel
        // would make the whole icon transparent.
        if (bpp == 32 && s[3] != 0) any_alpha = true;
      }
    }
  }
  // The mask decides transparency unless a 32-bit image carries real alpha.
  if (have_mask && !(bpp == 32 && any_alpha)) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* m = mask + (height - 1 - y) * mask_row;
      std::uint8_t* dst = out + std::size_t{y} * width * 4;
      // A set mask bit makes the pixel transparent and a clear one makes it opaque; mask rows are
      // bottom-up like the colour rows.
      for (std::uint32_t x = 0; x < width; ++x) dst[x * 4 + 3] = ((m[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
    }
  }
  return img;
}

}  // namespace

Decoded decode_ico(Bytes b) {
  if (b.size() < 6) return ico_fail("unexpected end of data");
  // A six-byte header holds the entry count at offset 4, followed by 16-byte directory entries.
  const unsigned count = le16(b.data() + 4);
  if (count == 0) return ico_fail("the icon holds no image");
  if ((b.size() - 6) / 16 < count) return ico_fail("unexpected end of data");
  // The largest entry wins, then the deepest; sizes of 0 mean 256.
  std::size_t best = 0;
  std::uint64_t best_key = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* e = b.data() + 6 + i * 16;
    const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // The area sits above bit 16 and the bit depth (entry offset 6) below it, so area decides and
    // depth only breaks ties: 256 x 256 at 32 bits gives 65536 << 16 | 32. The strict > keeps the
    // first of equal entries.
    const std::uint64_t key = (w * h) << 16 | le16(e + 6);
    if (i == 0 || key > best_key) {
      best = i;
      best_key = key;
    }
  }
  const std::uint8_t* e = b.data() + 6 + best * 16;
  const std::uint32_t size = le32(e + 8), offset = le32(e + 12);
  // offset is tested first so that b.size() - offset cannot wrap.
  if (offset > b.size() || size > b.size() - offset) return ico_fail("image entry out of bounds");
  const Bytes entry = b.subspan(offset, size);
  if (entry.size() >= 8 && std::memcmp(entry.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    auto png = decode_png(entry);
    if (!png) {
      ImageError err = png.error();
      // Only Decoding errors are relabelled as Ico; limits and unsupported errors keep their own
      // kind and format.
      if (err.kind == ImageError::Kind::Decoding) err.format = ImageFormat::Ico;
      return std::unexpected(std::move(err));
    }
    if (png->layout == PixelLayout::Rgba8) return png;
    // RGBA can need more bytes than the decoded layout (four times as many from L8), so the limit
    // is checked again for the copy.
    if (auto ok = check_alloc(png->width, png->height, 4); !ok) return std::unexpected(ok.error());
    return to_rgba8(*png);
  }
  return decode_ico_dib(entry);
}

// ---------------------------------------------------------------------------
// DDS: the header is read here; BC1 to BC3 (DXT1, DXT3, DXT5) blocks are
// expanded by libsquish. Only the first surface of the top mipmap level is
// decoded, to 8-bit RGBA.

namespace {

auto dds_fail(std::string d) { return std::unexpected(ImageError::decoding(ImageFormat::Dds, std::move(d))); }

}  // namespace

Decoded decode_dds(Bytes b) {
  // Four magic bytes plus a 124-byte header, with the height at offset 12, width at 16, pixel
  // format flags at 80 and its four-character code at 84.
  constexpr std::size_t kHeader = 4 + 124;
  if (b.size() < kHeader) return dds_fail("unexpected end of data");
  const std::uint8_t* h = b.data();
  if (le32(h + 4) != 124) return dds_fail("invalid header size");
  if (le32(h + 76) != 32) return dds_fail("invalid pixel format size");
  const std::uint32_t height = le32(h + 12), width = le32(h + 16);
  const std::uint32_t pf_flags = le32(h + 80);
  constexpr std::uint32_t kFourCC = 0x4;
  if (!(pf_flags & kFourCC)) return std::unexpected(ImageError::unsupported(ImageFormat::Dds, "uncompressed pixel data"));
  std::size_t data = kHeader;
  int flags = 0;
  const std::string_view fourcc(reinterpret_cast<const char*>(h + 84), 4);
  if (fourcc == "DXT1") {
    flags = squish::kDxt1;
  } else if (fourcc == "DXT2" || fourcc == "DXT3") {
    flags = squish::kDxt3;
  } else if (fourcc == "DXT4" || fourcc == "DXT5") {
    flags = squish::kDxt5;
  } else if (fourcc == "DX10") {
    // The DX10 form adds a 20-byte header after the main one. Its first field selects the block
    // format, and the blocks start after it.
    if (b.size() < kHeader + 20) return dds_fail("unexpected end of data");
    const std::uint32_t dxgi = le32(h + kHeader);
    data += 20;
    switch (dxgi) {
      case 70: case 71: case 72: flags = squish::kDxt1; break;  // BC1
      case 73: case 74: case 75: flags = squish::kDxt3; break;  // BC2
      case 76: case 77: case 78: flags = squish::kDxt5; break;  // BC3
      default:
        return std::unexpected(ImageError::unsupported(ImageFormat::Dds, "DXGI format " + std::to_string(dxgi)));
    }
  } else {
    std::string shown;
    // Non-printable bytes are shown as '?' so the message stays readable text.
    for (char c : fourcc) shown += (c >= 32 && c < 127) ? c : '?';
    return std::unexpected(ImageError::unsupported(ImageFormat::Dds, "compression " + shown));
  }
  if (width == 0 || height == 0) return dds_fail("invalid image dimensions");
  // squish takes int sizes.
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return dds_fail("invalid image dimensions");
  if (auto ok = check_alloc(width, height, 4); !ok) return std::unexpected(ok.error());
  // Each block covers 4 x 4 pixels, with partial blocks at the right and bottom edges: 10 x 6
  // pixels take 3 x 2 = 6 blocks, which is 48 bytes in BC1 at 8 bytes a block.
  const std::uint64_t blocks = (std::uint64_t{width} + 3) / 4 * ((std::uint64_t{height} + 3) / 4);
  const std::uint64_t block_bytes = flags == squish::kDxt1 ? 8 : 16;
  // Only the first surface's top level is read, so later data is ignored; the division keeps the
  // check from overflowing.
  if ((b.size() - data) / block_bytes < blocks) return dds_fail("unexpected end of data");
  Image img = blank_image(width, height, PixelLayout::Rgba8);
  // Block by block: libsquish's whole-image call runs an OpenMP team, whose
  // start-up costs milliseconds even for a tiny image.
  std::uint8_t* out = u8_samples(img);
  const std::uint8_t* block = b.data() + data;
  // One block expands to 16 RGBA pixels: 4 rows of 16 bytes.
  std::uint8_t rgba[16 * 4];
  for (std::uint32_t by = 0; by < height; by += 4) {
    for (std::uint32_t bx = 0; bx < width; bx += 4, block += block_bytes) {
      squish::Decompress(rgba, block, flags);
      // Edge blocks are clipped: at width 10 the block at bx = 8 copies only 2 columns.
      const std::uint32_t rows = std::min(4u, height - by), cols = std::min(4u, width - bx);
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(out + ((std::size_t{by} + r) * width + bx) * 4, rgba + r * 16, cols * 4);
    }
  }
  return img;
}

}  // namespace image_detail

}  // namespace images
