/*
 * Turns images into QOI bytes and back, and carries them through the wire codec for image fields.
 * Outgoing images go through encode_image_field. 8-bit RGB and RGBA are encoded as they are,
 * reusing decoder-made bytes when FieldBytes still belongs to the same sample buffer, and every
 * other layout is first copied to 8-bit RGBA by to_rgba8. Incoming bytes pass decode_qoi_image,
 * which checks the header, the pixel and allocation limits, and the whole chunk stream with its
 * end marker before the QOI library decodes them. The binary codec writes the bytes
 * length-prefixed, the JSON codec as an array of decimal numbers, and both read back through
 * decode_qoi.
 */
#include "images/image.hpp"

#include "images/image_decoders.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace images {

// A value outside the enum falls through the switch to "unknown".
std::string_view layout_name(PixelLayout l) {
  switch (l) {
    case PixelLayout::L8: return "L8";
    case PixelLayout::La8: return "La8";
    case PixelLayout::Rgb8: return "Rgb8";
    case PixelLayout::Rgba8: return "Rgba8";
    case PixelLayout::L16: return "L16";
    case PixelLayout::La16: return "La16";
    case PixelLayout::Rgb16: return "Rgb16";
    case PixelLayout::Rgba16: return "Rgba16";
    case PixelLayout::Rgb32F: return "Rgb32F";
    case PixelLayout::Rgba32F: return "Rgba32F";
  }
  return "unknown";
}

namespace {

// Index of the sample vector kind a layout needs in Image::Samples.
std::size_t sample_kind(PixelLayout l) {
  // The results 0, 1 and 2 follow the order of the variant's alternatives (uint8_t, uint16_t,
  // float), so consistent() can compare them with samples.index().
  switch (l) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8: return 0;
    case PixelLayout::L16:
    case PixelLayout::La16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: return 1;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: return 2;
  }
  return 0;
}

std::uint8_t to8(std::uint8_t v) { return v; }
// Rounds to nearest: 65535 gives 255, and 32768 gives (32768 * 255 + 32767) / 65535 = 128. The
// product stays below 2^32, so the 32-bit arithmetic cannot wrap.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535); }
std::uint8_t to8(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  // Only values strictly between 0 and 1 reach here, so the rounded product lies in 0..255; 0.5
  // gives lround(127.5) = 128.
  return static_cast<std::uint8_t>(std::lround(v * 255.0f));
}

// Expands 1- to 4-channel samples to RGBA one pixel per step; any channel count other than 1 to 3
// is read as four channels.
template <class S>
void convert_to_rgba8(const std::vector<S>& in, unsigned channels, std::vector<std::uint8_t>& out) {
  // Integer division would drop a trailing partial pixel; samples that pass consistent() have
  // none.
  const std::size_t pixels = in.size() / channels;
  out.resize(pixels * 4);
  const S* p = in.data();
  std::uint8_t* q = out.data();
  for (std::size_t i = 0; i < pixels; ++i, p += channels, q += 4) {
    switch (channels) {
      case 1: q[0] = q[1] = q[2] = to8(p[0]); q[3] = 255; break;
      case 2: q[0] = q[1] = q[2] = to8(p[0]); q[3] = to8(p[1]); break;
      case 3: q[0] = to8(p[0]); q[1] = to8(p[1]); q[2] = to8(p[2]); q[3] = 255; break;
      default: q[0] = to8(p[0]); q[1] = to8(p[1]); q[2] = to8(p[2]); q[3] = to8(p[3]); break;
    }
  }
}

ImageError decode_error(std::string_view detail) { return ImageError::decoding(ImageFormat::Qoi, std::string(detail)); }

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Four magic bytes, width, height, one channel byte and one color space byte: 4 + 4 + 4 + 1 + 1 =
// 14.
constexpr std::size_t kHeaderSize = 14;
constexpr std::uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

// Walks the chunk stream without decoding it: the pixels must all be there and
// the end marker must follow them. The decoding library itself would fill a
// short stream with copies of its last pixel instead of failing.
std::expected<std::size_t, ImageError> stream_end(std::span<const std::uint8_t> b, std::uint64_t pixels) {
  std::size_t p = kHeaderSize;
  const std::size_t end = b.size();
  std::uint64_t done = 0;
  // Counts pixels, not bytes: each op covers one pixel except a run, which covers its low six bits
  // plus one.
  while (done < pixels) {
    if (p >= end) return std::unexpected(decode_error("unexpected end of data"));
    const std::uint8_t op = b[p];
    std::size_t len = 1;
    std::uint64_t count = 1;
    // 0xFE and 0xFF also have their top two bits set, so they are tested before the run case;
    // otherwise they would count as runs of 63 and 64 pixels.
    if (op == 0xFE) {
      len = 4;
    } else if (op == 0xFF) {
      len = 5;
    } else if ((op >> 6) == 2) {
      len = 2;
    } else if ((op >> 6) == 3) {
      // For example, 0xC3 is a run of 3 + 1 = 4 pixels that takes one byte.
      count = (op & 0x3F) + 1u;
    }
    if (end - p < len) return std::unexpected(decode_error("unexpected end of data"));
    p += len;
    done += count;
  }
  if (end - p < sizeof kEndMarker) return std::unexpected(decode_error("unexpected end of data"));
  if (std::memcmp(b.data() + p, kEndMarker, sizeof kEndMarker) != 0)
    return std::unexpected(decode_error("invalid end marker"));
  // The result is the offset just past the marker, so bytes after it are never handed to the
  // decoder.
  return p + sizeof kEndMarker;
}

}  // namespace

std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Tga: return "Tga";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Qoi: return "Qoi";
  }
  return "Unknown";
}

std::string ImageError::text() const {
  switch (kind) {
    case Kind::Decoding:
    case Kind::Encoding: {
      // With no format there is no name to put in the prefix, so the detail stands alone.
      if (!format) return detail;
      std::string out = kind == Kind::Decoding ? "Format error decoding " : "Format error encoding ";
      out += format_name(*format);
      out += ": ";
      out += detail;
      return out;
    }
    case Kind::Limits: return "Limits are exceeded: " + detail;
    case Kind::Unsupported: {
      // An Unsupported error with neither format nor detail is what decode_image gives for bytes
      // of no recognised format.
      if (!format) return detail.empty() ? std::string("The image format could not be determined") : detail;
      std::string out = "The image format " + std::string(format_name(*format)) + " is not supported";
      if (!detail.empty()) out += ": " + detail;
      return out;
    }
    case Kind::Io:
    case Kind::Network: return detail;
  }
  return detail;
}

bool Image::consistent() const {
  // The variant alternative is checked first, so the size comparison always concerns the element
  // type the layout expects; the expected count is built in 64 bits.
  if (samples.index() != sample_kind(layout)) return false;
  const std::uint64_t want = std::uint64_t{width} * height * channel_count(layout);
  return std::visit([&](const auto& v) { return v.size() == want; }, samples);
}

// Works on any sample kind through std::visit. The copy gets a default FieldBytes, so encoding it
// never reuses decoder-made bytes.
Image to_rgba8(const Image& img) {
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> rgba;
  const unsigned channels = channel_count(img.layout);
  std::visit([&](const auto& v) { convert_to_rgba8(v, channels, rgba); }, img.samples);
  out.samples = std::move(rgba);
  return out;
}

std::expected<void, std::string> check_qoi_encodable(const Image& img) {
  // Checks run in the order layout, consistency, size, so a wrong layout is reported even when the
  // samples are also inconsistent. Both zero pixels and more than kQoiMaxPixels are refused.
  if (img.layout != PixelLayout::Rgb8 && img.layout != PixelLayout::Rgba8)
    return std::unexpected("QOI cannot hold the pixel layout " + std::string(layout_name(img.layout)));
  if (!img.consistent()) return std::unexpected(std::string("image samples do not match its size and layout"));
  const std::uint64_t pixels = std::uint64_t{img.width} * img.height;
  if (pixels == 0 || pixels > kQoiMaxPixels)
    return std::unexpected("QOI cannot hold an image of " + std::to_string(img.width) + "x" +
                           std::to_string(img.height) + " pixels");
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_qoi(const Image& img) {
  if (auto ok = check_qoi_encodable(img); !ok) return std::unexpected(std::move(ok.error()));
  // std::get<0> cannot throw here: the checks above guarantee a uint8_t vector.
  const std::uint8_t* px = std::get<0>(img.samples).data();
  // The decoder-made bytes are used only when they were made from this very buffer, compared by
  // address; a copied image starts without them.
  if (const auto* made = img.field.of(px)) return *made;
  return image_detail::qoi_encode_rgb(px, img.width, img.height, channel_count(img.layout));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_image_field(const Image& img) {
  if (img.layout == PixelLayout::Rgb8 || img.layout == PixelLayout::Rgba8) return encode_qoi(img);
  // to_rgba8 requires consistent samples, so they are checked before it; the converted copy is
  // checked again inside encode_qoi.
  if (!img.consistent()) return std::unexpected(std::string("image samples do not match its size and layout"));
  return encode_qoi(to_rgba8(img));
}

std::expected<Image, std::string> decode_qoi(std::span<const std::uint8_t> b) {
  auto img = decode_qoi_image(b);
  // Flattens the image error into its text for callers that take a string, such as the codec
  // readers below.
  if (!img) return std::unexpected(img.error().text());
  return std::move(*img);
}

std::expected<Image, ImageError> decode_qoi_image(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return std::unexpected(decode_error("unexpected end of data"));
  if (std::memcmp(b.data(), "qoif", 4) != 0) return std::unexpected(decode_error("invalid magic"));
  const std::uint32_t width = read_be32(b.data() + 4);
  const std::uint32_t height = read_be32(b.data() + 8);
  const unsigned channels = b[12];
  const unsigned colorspace = b[13];
  // Multiplied in 64 bits, so two 32-bit sides cannot wrap.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels > kQoiMaxPixels)
    return std::unexpected(decode_error("invalid image dimensions " + std::to_string(width) + "x" +
                                        std::to_string(height)));
  if (channels != 3 && channels != 4)
    return std::unexpected(decode_error("invalid channel count " + std::to_string(channels)));
  if (colorspace > 1) return std::unexpected(decode_error("invalid color space " + std::to_string(colorspace)));
  const std::uint64_t need = pixels * channels;
  // Example: 16384 x 16384 RGBA is 268435456 pixels, within kQoiMaxPixels, but needs 1073741824
  // bytes, twice kDecodeAllocLimit. It is refused with a limits error before anything is
  // allocated.
  if (need > kDecodeAllocLimit)
    return std::unexpected(ImageError::limits("decoding needs " + std::to_string(need) + " bytes, at most " +
                                              std::to_string(kDecodeAllocLimit) + " are allowed"));
  // With this walk a truncated stream is refused instead of being padded, and the decoder gets
  // only the bytes up to the end marker.
  auto end = stream_end(b, pixels);
  if (!end) return std::unexpected(end.error());

  qoi_desc desc{};
  // A channel count of 0 keeps the file's own count, which matches channels and therefore need.
  void* px = qoi_decode(b.data(), static_cast<int>(*end), &desc, 0);
  if (px == nullptr) return std::unexpected(decode_error("the image could not be decoded"));
  const auto* p = static_cast<const std::uint8_t*>(px);
  Image img;
  img.width = width;
  img.height = height;
  img.layout = channels == 3 ? PixelLayout::Rgb8 : PixelLayout::Rgba8;
  // Copied into a vector so that the library's buffer can be released with its own QOI_FREE.
  img.samples = std::vector<std::uint8_t>(p, p + need);
  QOI_FREE(px);
  return img;
}

}  // namespace images

// ---------------------------------------------------------------------------
// Image field codec

using images::ImageRef;

namespace {
// The JSON writer's failure for an image field that cannot be written: the
// binary writer has only its generic error, the JSON writer carries a text.
constexpr std::string_view kJsonWriteError = "Failed writing image to buffer";
}  // namespace

void wire::CustomCodec<ImageRef>::write_bin(wire::BinWriter& w, const ImageRef& img) {
  // A null image, or one that cannot be encoded, fails the writer before anything is written.
  if (!img) return w.fail();
  auto bytes = images::encode_image_field(*img);
  if (!bytes) return w.fail();
  // The length comes first so the reader can take exactly that many bytes with length() and
  // take().
  w.varint(bytes->size());
  w.raw(bytes->data(), bytes->size());
}

bool wire::CustomCodec<ImageRef>::read_bin(wire::BinReader& r, ImageRef& img) {
  std::size_t n;
  const std::uint8_t* p;
  if (!r.length(n) || !r.take(n, p)) return false;
  auto decoded = images::decode_qoi({p, n});
  // Any decode failure becomes a Rejected error on the reader, and the decoder's message is
  // dropped.
  if (!decoded) return r.fail(wire::BinaryError::Rejected);
  img = std::make_shared<const images::Image>(std::move(*decoded));
  return true;
}

void wire::CustomCodec<ImageRef>::write_json(wire::JsonWriter& w, const ImageRef& img) {
  std::expected<std::vector<std::uint8_t>, std::string> bytes =
      img ? images::encode_image_field(*img) : std::unexpected(std::string());
  std::string& out = w.out();
  if (!bytes) {
    w.fail(std::string(kJsonWriteError));
    // After the failure is recorded, null still fills the field's place in the output.
    out += "null";
    return;
  }
  // Each byte takes at most three digits and a comma, plus two brackets overall, so 4 per byte +
  // 2. Example: bytes 113 and 0 become [113,0].
  out.reserve(out.size() + bytes->size() * 4 + 2);
  out += '[';
  // Three characters hold the largest value, 255, so to_chars never runs out of room.
  char num[4];
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i) out += ',';
    auto res = std::to_chars(num, num + sizeof num, (*bytes)[i]);
    out.append(num, res.ptr);
  }
  out += ']';
}

bool wire::CustomCodec<ImageRef>::read_json(wire::JsonReader& r, ImageRef& img) {
  std::vector<wire::u8> bytes;
  if (!wire::read_json(r, bytes)) return false;
  auto decoded = images::decode_qoi(bytes);
  if (!decoded) {
    // Unlike read_bin, the JSON reader keeps the decoder's message as its error text.
    r.fail_unplaced(decoded.error());
    r.place_error();
    return false;
  }
  img = std::make_shared<const images::Image>(std::move(*decoded));
  return true;
}
