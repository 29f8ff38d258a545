// Image loading: classification of image texts, data URLs and Base64, format
// recognition, one decode per format from committed fixtures, the layout
// conversions of image fields, PNG inlining, files, and fetching over HTTP
// from a loopback server.
//
// The fixtures in tests/fixtures/images/ were written by real encoders from
// the pixel tables of make_fixtures.py beside them; the same tables are
// written out again here by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/jpeg_writer.hpp"
#include "../support/temp_dir.hpp"
#include "images/base64.hpp"
#include "images/image.hpp"
#include "images/image_formats.hpp"
#include "images/image_utils.hpp"
#include "tolvasen_shared/turns.hpp"
#include "wire/wire.hpp"

namespace {

using images::Image;
using images::ImageError;
using images::ImageFormat;
using images::ImageRef;
using images::PixelLayout;
namespace image_utils = images::image_utils;
using Kind = ImageError::Kind;
using Bytes = std::vector<std::uint8_t>;
using velmora_test::TempDir;

const std::filesystem::path kFixtures = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/fixtures/images";

Bytes read_fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string data_url(std::string_view header, const Bytes& payload) {
  return std::string(header) + "," + images::base64::encode(payload);
}

const std::vector<std::uint8_t>& u8(const Image& img) { return std::get<0>(img.samples); }
const std::vector<std::uint16_t>& u16(const Image& img) { return std::get<1>(img.samples); }
const std::vector<float>& f32(const Image& img) { return std::get<2>(img.samples); }

// The pixel tables of make_fixtures.py: a 4 x 3 pattern, rows top to bottom.
const Bytes kRgb = {
    255, 0,   0,   0,   255, 0,   0,   0,   255, 255, 255, 255,  //
    0,   0,   0,   128, 64,  32,  10,  200, 100, 250, 250, 0,    //
    17,  34,  51,  68,  85,  102, 119, 136, 153, 170, 187, 204,  //
};
const Bytes kAlpha = {255, 0, 128, 64, 255, 255, 0, 10, 200, 100, 50, 25};
const Bytes kGray = {0, 50, 100, 150, 200, 250, 255, 1, 2, 3, 4, 5};
const std::vector<std::uint16_t> kGray16 = {0,      0x1234, 0xFFFF, 0x8000, 1,      256,
                                            4660,   65534,  0x0102, 0x0304, 0x0506, 0x0708};

Bytes rgb_with(const Bytes& alpha) {
  Bytes out;
  for (std::size_t i = 0; i < 12; ++i) {
    out.insert(out.end(), {kRgb[i * 3], kRgb[i * 3 + 1], kRgb[i * 3 + 2]});
    out.push_back(alpha[i]);
  }
  return out;
}
Bytes rgba_pattern() { return rgb_with(kAlpha); }
Bytes opaque_pattern() { return rgb_with(Bytes(12, 255)); }

// 16-bit colour pattern: each 8-bit sample times 256, plus the column, plus 1.
std::vector<std::uint16_t> rgb16_pattern(bool with_alpha) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < 12; ++i) {
    const unsigned x = i % 4;
    for (int c = 0; c < 3; ++c) out.push_back(static_cast<std::uint16_t>(kRgb[i * 3 + c] * 256 + x + 1));
    if (with_alpha) out.push_back(static_cast<std::uint16_t>(kAlpha[i] * 257));
  }
  return out;
}

// Quadrants of a size x size image: top-left red, top-right green,
// bottom-left blue, bottom-right white.
const std::uint8_t kQuad[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
int quadrant(unsigned x, unsigned y, unsigned size) { return (y >= size / 2) * 2 + (x >= size / 2); }

// Every pixel of an 8-bit image within tol of its quadrant's colour (alpha
// 255 when there is an alpha channel); pixels closer than margin to the
// quadrant borders are left out.
void expect_quadrants(const Image& img, unsigned size, int tol, unsigned margin = 0) {
  ASSERT_EQ(img.width, size);
  ASSERT_EQ(img.height, size);
  const unsigned ch = images::channel_count(img.layout);
  ASSERT_GE(ch, 3u);
  for (unsigned y = 0; y < size; ++y)
    for (unsigned x = 0; x < size; ++x) {
      auto near_border = [&](unsigned v) { return v + margin >= size / 2 && v < size / 2 + margin; };
      if (near_border(x) || near_border(y)) continue;
      const std::uint8_t* p = &u8(img)[(y * size + x) * ch];
      const auto* want = kQuad[quadrant(x, y, size)];
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], want[c], tol) << "pixel " << x << "," << y << " channel " << c;
      if (ch == 4) {
        ASSERT_EQ(p[3], 255) << "pixel " << x << "," << y;
      }
    }
}

Image decode_fixture(const std::string& name) {
  auto img = images::decode_image(read_fixture(name));
  EXPECT_TRUE(img.has_value()) << name << ": " << (img ? "" : img.error().text());
  return img ? std::move(*img) : Image{};
}

// JPEG bytes written by libjpeg from a picture of one of these kinds, large
// enough (from 2^19 pixels) for the field to be encoded while decoding.
enum class Picture { Noise, FlatStripes, Flat };

Bytes jpeg_of(std::uint32_t w, std::uint32_t h, Picture kind, J_COLOR_SPACE space = JCS_RGB,
              bool progressive = false) {
  const int comps = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  std::vector<std::uint8_t> px(std::size_t{w} * h * comps);
  std::uint32_t seed = 99;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) {
        seed = seed * 1103515245u + 12345u;
        const unsigned noise = seed >> 16 & 7;
        unsigned v = (x * 3 + y * 2 + c * 50 + noise) & 255;
        // Flat stripes of rows: runs that cross many band and piece borders.
        if (kind == Picture::FlatStripes && (y / 37) % 3 == 0) v = 80 + c;
        if (kind == Picture::Flat) v = 128;
        px[(std::size_t{y} * w + x) * comps + c] = static_cast<std::uint8_t>(v);
      }
  return velmora_test::write_jpeg(px.data(), w, h, space, progressive);
}

// The field bytes of a decoded image, and those of a copy of it, which
// encodes its samples afresh after the decode.
std::pair<Bytes, Bytes> field_and_fresh(const Image& img) {
  auto field = images::encode_image_field(img);
  const Image copy = img;
  EXPECT_EQ(copy.field.of(u8(copy).data()), nullptr) << "a copy keeps no field bytes";
  auto fresh = images::encode_image_field(copy);
  EXPECT_TRUE(field.has_value() && fresh.has_value());
  return {field.value_or(Bytes{}), fresh.value_or(Bytes{})};
}

// ---------------------------------------------------------------------------
// Which loader a text goes to

TEST(ImageClassification, ByExactCaseSensitivePrefix) {
  using image_utils::ImageSource;
  const struct {
    std::string text;
    ImageSource want;
  } cases[] = {
      {"http://", ImageSource::Web},
      {"http://example.com/a.png", ImageSource::Web},
      {"https://", ImageSource::Web},
      {"https://example.com/a.png", ImageSource::Web},
      {"HTTP://example.com/a.png", ImageSource::File},
      {"Https://example.com/a.png", ImageSource::File},
      {"http:/", ImageSource::File},
      {"https:/x", ImageSource::File},
      {"ftp://example.com/a.png", ImageSource::File},
      {" http://example.com", ImageSource::File},
      {"data:image", ImageSource::DataUrl},
      {"data:imageX,AAAA", ImageSource::DataUrl},
      {"data:image/png;base64,iVBORw0KGgo=", ImageSource::DataUrl},
      {"data:imag", ImageSource::File},
      {"Data:image/png;base64,AAAA", ImageSource::File},
      {"data:text/plain,AAAA", ImageSource::File},
      {"", ImageSource::File},
      {"images/cat.png", ImageSource::File},
  };
  for (const auto& c : cases) EXPECT_EQ(image_utils::classify_image_text(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------------------
// Base64

TEST(ImageBase64, EncodesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(images::base64::encode(bytes_of(plain)), encoded);
    auto back = images::base64::decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error();
    EXPECT_EQ(*back, bytes_of(plain));
  }
  // Both extra symbols of the standard alphabet.
  EXPECT_EQ(images::base64::encode(Bytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(images::base64::decode("+/8="), (Bytes{0xFB, 0xFF}));
}

TEST(ImageBase64, DecoderIsStrict) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Invalid padding"},                              // padding left out
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},                             // padding cut short
      {"Zg===", "Invalid padding"},                           // too much padding
      {"Zm9v=", "Invalid padding"},
      {"=Zg=", "Invalid padding"},                            // padding in front
      {"Zg==Zm9v", "Invalid padding"},                        // padding in the middle
      {"Z", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},          // whitespace
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9vYmF-", "Invalid symbol 45, offset 7."},           // URL-safe alphabet
      {"Zm9v_w==", "Invalid symbol 95, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},         // trailing bits 0001
      {"Zm9=", "Invalid last symbol 57, offset 2."},          // trailing bits 01
  };
  for (const auto& [text, error] : cases) {
    auto r = images::base64::decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(ImageBase64, EveryByteValueRoundTrips) {
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    Bytes all(len);
    for (std::size_t i = 0; i < len; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    auto back = images::base64::decode(images::base64::encode(all));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
  }
}

// ---------------------------------------------------------------------------
// Data URLs

TEST(ImageDataUrl, FailuresCarryTheirExactTexts) {
  const Bytes png = read_fixture("png_rgb8.png");  // 97 bytes: its Base64 ends in "=="
  std::string unpadded = images::base64::encode(png);
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  unpadded.resize(unpadded.size() - 2);
  std::string spaced = images::base64::encode(png);
  spaced.insert(8, " ");

  const std::pair<std::string, std::string> cases[] = {
      {"data:image", "Invalid data URL format: missing comma separator."},
      {"data:image/png;base64", "Invalid data URL format: missing comma separator."},
      {"data:image/png;base64;iVBORw0KGgo=", "Invalid data URL format: missing comma separator."},
      {"data:image/png;base64," + unpadded, "Invalid padding"},
      {"data:image/png;base64," + spaced, "Invalid symbol 32, offset 8."},
      {"data:image/png;base64,aGVsbG8=", "The image format could not be determined"},  // "hello"
      {"data:image/png;base64,", "The image format could not be determined"},
  };
  for (const auto& [text, error] : cases) {
    for (auto load : {&image_utils::image_from_inlined_image}) {
      auto r = load(text);
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().text(), error) << text;
    }
    auto r = image_utils::image_from_string(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
  auto r = image_utils::image_from_string("data:image");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Encoding);
  EXPECT_FALSE(r.error().format.has_value());
}

TEST(ImageDataUrl, OnlyThePrefixAndTheCommasMatter) {
  const Bytes png = read_fixture("png_rgb8.png");
  const std::string b64 = images::base64::encode(png);
  const std::string texts[] = {
      "data:image/png;base64," + b64,
      "data:imageX," + b64,                      // header not examined
      "data:image/jpeg;base64," + b64,           // the bytes decide the format, not the media type
      "data:image/png," + b64,                   // no ";base64" marker either
      "data:image/png;base64," + b64 + ",%%%",   // text after a second comma is ignored
      "data:image/png;base64," + b64 + ",,",
  };
  for (const auto& text : texts) {
    auto img = image_utils::image_from_string(text);
    ASSERT_TRUE(img.has_value()) << text << ": " << img.error().text();
    EXPECT_EQ(img->layout, PixelLayout::Rgb8);
    EXPECT_EQ(u8(*img), kRgb);
  }
}

// ---------------------------------------------------------------------------
// Format recognition from the leading bytes

TEST(ImageFormats, RecognisedBySignatureOnly) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::optional<ImageFormat>> cases[] = {
      {"\x89PNG\r\n\x1a\n"sv, ImageFormat::Png},
      {"\x89PNG\r\n\x1a"sv, std::nullopt},
      {"\xff\xd8\xff"sv, ImageFormat::Jpeg},
      {"\xff\xd8"sv, std::nullopt},
      {"GIF87a"sv, ImageFormat::Gif},
      {"GIF89a"sv, ImageFormat::Gif},
      {"GIF88a"sv, std::nullopt},
      {"RIFF\0\0\0\0WEBP"sv, ImageFormat::WebP},
      {"RIFF\0\0\0\0WAVE"sv, std::nullopt},
      {"II*\0"sv, ImageFormat::Tiff},
      {"MM\0*"sv, ImageFormat::Tiff},
      {"II+\0"sv, ImageFormat::Tiff},
      {"qoif"sv, ImageFormat::Qoi},
      {"farbfeld"sv, ImageFormat::Farbfeld},
      {"DDS "sv, ImageFormat::Dds},
      {"v/1\x01"sv, ImageFormat::OpenExr},
      {"#?RADIANCE\n"sv, ImageFormat::Hdr},
      {"#?RGBE\n"sv, ImageFormat::Hdr},
      {"\0\0\1\0"sv, ImageFormat::Ico},
      {"\0\0\2\0"sv, std::nullopt},  // a cursor
      {"BM"sv, ImageFormat::Bmp},
      {"P1"sv, ImageFormat::Pnm},
      {"P4"sv, ImageFormat::Pnm},
      {"P6"sv, ImageFormat::Pnm},
      {"P7"sv, ImageFormat::Pnm},
      {"P0"sv, std::nullopt},
      {"P8"sv, std::nullopt},
      {"\0\0\0\x1c" "ftypavif"sv, ImageFormat::Avif},
      {"\0\0\0\x1c" "ftypheic"sv, std::nullopt},
      {"\0\0\1\0" "ftypavif"sv, ImageFormat::Avif},  // first box 256 bytes long
      {"<html>"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [sig, want] : cases) {
    EXPECT_EQ(images::guess_format(bytes_of(sig)), want) << "signature of " << sig.size() << " bytes";
  }
}

TEST(ImageFormats, RefusedFormats) {
  auto avif = images::decode_image(read_fixture("avif_rgb.avif"));
  ASSERT_FALSE(avif.has_value());
  EXPECT_EQ(avif.error().kind, Kind::Unsupported);
  EXPECT_EQ(avif.error().text(), "The image format Avif is not supported");

  // TGA has no signature, so it is not recognised at all.
  auto tga = images::decode_image(read_fixture("tga_rgb.tga"));
  ASSERT_FALSE(tga.has_value());
  EXPECT_EQ(tga.error().text(), "The image format could not be determined");
}

// ---------------------------------------------------------------------------
// One decode per format

struct FixtureCase {
  const char* file;
  PixelLayout layout;
  std::uint32_t width, height;
  std::function<void(const Image&)> check;
};

void check_exr(const Image& img, bool alpha) {
  const float want[4][4] = {{0.5f, 1.0f, 2.0f, 1.0f}, {0.25f, 0.0f, 4.0f, 0.5f}, {-1.0f, 8.0f, 0.125f, 0.0f},
                            {1.5f, 3.0f, 0.75f, 1.0f}};
  const unsigned ch = alpha ? 4 : 3;
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned c = 0; c < ch; ++c) EXPECT_EQ(f32(img)[i * ch + c], want[i][c]) << "pixel " << i << " channel " << c;
}

TEST(ImageDecode, EveryFormatFromItsFixture) {
  const FixtureCase cases[] = {
      // PNG keeps its layout; palettes become RGB, or RGBA with transparency.
      {"png_rgb8.png", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"png_rgba8.png", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
      {"png_gray8.png", PixelLayout::L8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kGray); }},
      {"png_gray16.png", PixelLayout::L16, 4, 3, [](const Image& i) { EXPECT_EQ(u16(i), kGray16); }},
      {"png_graya8.png", PixelLayout::La8, 4, 3,
       [](const Image& i) {
         Bytes want;
         for (int k = 0; k < 12; ++k) want.insert(want.end(), {kGray[k], kAlpha[k]});
         EXPECT_EQ(u8(i), want);
       }},
      {"png_rgb16.png", PixelLayout::Rgb16, 4, 3, [](const Image& i) { EXPECT_EQ(u16(i), rgb16_pattern(false)); }},
      {"png_rgba16.png", PixelLayout::Rgba16, 4, 3, [](const Image& i) { EXPECT_EQ(u16(i), rgb16_pattern(true)); }},
      {"png_palette.png", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"png_palette_trns.png", PixelLayout::Rgba8, 4, 3,
       [](const Image& i) {
         Bytes alpha(12, 255);
         alpha[0] = 0;
         EXPECT_EQ(u8(i), rgb_with(alpha));
       }},
      {"png_interlaced.png", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      // JPEG: 8-bit gray or RGB, CMYK converted.
      {"jpeg_rgb.jpg", PixelLayout::Rgb8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 6); }},
      {"jpeg_progressive.jpg", PixelLayout::Rgb8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 6); }},
      {"jpeg_cmyk.jpg", PixelLayout::Rgb8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 8); }},
      {"jpeg_gray.jpg", PixelLayout::L8, 16, 16,
       [](const Image& i) {
         const int want[4] = {30, 90, 160, 230};
         for (unsigned y = 0; y < 16; ++y)
           for (unsigned x = 0; x < 16; ++x) ASSERT_NEAR(u8(i)[y * 16 + x], want[quadrant(x, y, 16)], 3);
       }},
      // GIF: the first frame as RGBA, the transparent colour transparent.
      {"gif_transparent.gif", PixelLayout::Rgba8, 4, 3,
       [](const Image& i) {
         Bytes want = opaque_pattern();
         std::fill(want.begin(), want.begin() + 4, 0);
         EXPECT_EQ(u8(i), want);
       }},
      {"gif_interlaced.gif", PixelLayout::Rgba8, 8, 20,
       [](const Image& i) {
         for (unsigned y = 0; y < 20; ++y)
           for (unsigned x = 0; x < 8; ++x) {
             const std::uint8_t* p = &u8(i)[(y * 8 + x) * 4];
             const std::uint8_t g = static_cast<std::uint8_t>(y * 12);
             ASSERT_EQ(Bytes(p, p + 4), (Bytes{g, g, g, 255})) << "row " << y;
           }
       }},
      {"gif_animated.gif", PixelLayout::Rgba8, 4, 4,
       [](const Image& i) {
         for (std::size_t k = 0; k < 16; ++k)
           ASSERT_EQ(Bytes(u8(i).begin() + k * 4, u8(i).begin() + k * 4 + 4), (Bytes{255, 0, 0, 255}));
       }},
      // WebP: RGBA with alpha, RGB without; an animation's first frame.
      {"webp_lossless_rgba.webp", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
      {"webp_lossless_rgb.webp", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"webp_lossy.webp", PixelLayout::Rgb8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 24, 2); }},
      {"webp_animated.webp", PixelLayout::Rgba8, 4, 4,
       [](const Image& i) {
         for (std::size_t k = 0; k < 16; ++k)
           ASSERT_EQ(Bytes(u8(i).begin() + k * 4, u8(i).begin() + k * 4 + 4), (Bytes{0, 255, 0, 255}));
       }},
      // BMP
      {"bmp_rgb24.bmp", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"bmp_rgba32.bmp", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
      {"bmp_palette8.bmp", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      // ICO: the largest entry, PNG or BMP inside, as RGBA.
      {"ico_png.ico", PixelLayout::Rgba8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 0); }},
      {"ico_bmp.ico", PixelLayout::Rgba8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 0); }},
      {"ico_two_sizes.ico", PixelLayout::Rgba8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 0); }},
      // TIFF keeps the plain layouts; a palette goes through RGBA.
      {"tiff_rgb8.tif", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"tiff_rgba8_lzw.tif", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
      {"tiff_gray16.tif", PixelLayout::L16, 4, 3, [](const Image& i) { EXPECT_EQ(u16(i), kGray16); }},
      {"tiff_palette.tif", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), opaque_pattern()); }},
      {"tiff_tiled.tif", PixelLayout::Rgb8, 20, 20, [](const Image& i) { expect_quadrants(i, 20, 0); }},
      {"tiff_rgb32f.tif", PixelLayout::Rgb32F, 4, 3,
       [](const Image& i) {
         for (std::size_t k = 0; k < 36; ++k) EXPECT_NEAR(f32(i)[k], kRgb[k] / 255.0f, 1e-3f) << k;
       }},
      // PNM: binary and text forms, PAM.
      {"pnm_p6.ppm", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"pnm_p3.ppm", PixelLayout::Rgb8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kRgb); }},
      {"pnm_p2.pgm", PixelLayout::L8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), kGray); }},
      {"pnm_p5_16.pgm", PixelLayout::L16, 4, 3, [](const Image& i) { EXPECT_EQ(u16(i), kGray16); }},
      {"pam_rgba.pam", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
      // Bitmaps: the top half of the quadrant image is black, the bottom white.
      {"pnm_p4.pbm", PixelLayout::L8, 16, 16,
       [](const Image& i) {
         for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(u8(i)[k], k < 128 ? 0 : 255) << k;
       }},
      {"pnm_p1.pbm", PixelLayout::L8, 16, 16,
       [](const Image& i) {
         for (unsigned k = 0; k < 256; ++k) ASSERT_EQ(u8(i)[k], k < 128 ? 0 : 255) << k;
       }},
      // DDS blocks: pure colours survive 5:6:5 endpoints exactly.
      {"dds_dxt1.dds", PixelLayout::Rgba8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 0); }},
      {"dds_dxt5.dds", PixelLayout::Rgba8, 16, 16, [](const Image& i) { expect_quadrants(i, 16, 0); }},
      // Radiance HDR: float RGB; the writer stored the pattern's values.
      {"hdr_rgb.hdr", PixelLayout::Rgb32F, 4, 3,
       [](const Image& i) {
         // Red, green, blue and white: each channel either off or fully on.
         for (int k = 0; k < 12; ++k) {
           const float v = f32(i)[k];
           if (kRgb[k] == 0)
             EXPECT_EQ(v, 0.0f) << k;
           else
             EXPECT_NEAR(v, 1.0f, 0.01f) << k;
         }
       }},
      // OpenEXR: float RGBA, or RGB without an alpha channel.
      {"exr_rgba.exr", PixelLayout::Rgba32F, 2, 2, [](const Image& i) { check_exr(i, true); }},
      {"exr_rgb.exr", PixelLayout::Rgb32F, 2, 2, [](const Image& i) { check_exr(i, false); }},
      {"qoi_rgba.qoi", PixelLayout::Rgba8, 4, 3, [](const Image& i) { EXPECT_EQ(u8(i), rgba_pattern()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = images::decode_image(read_fixture(c.file));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->layout, c.layout) << images::layout_name(img->layout);
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    ASSERT_TRUE(img->consistent());
    if (img->layout == c.layout && img->width == c.width && img->height == c.height) c.check(*img);
  }
}

TEST(ImageDecode, SmallReadersFromHandWrittenBytes) {
  using namespace std::string_view_literals;
  // farbfeld 2 x 1: big-endian 16-bit RGBA.
  {
    auto img = images::decode_image(bytes_of(
        "farbfeld\0\0\0\2\0\0\0\1"
        "\x12\x34\x00\x01\xff\xff\x80\x00"
        "\x00\x00\xab\xcd\x00\x10\x00\x20"sv));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->layout, PixelLayout::Rgba16);
    EXPECT_EQ(u16(*img), (std::vector<std::uint16_t>{0x1234, 0x0001, 0xFFFF, 0x8000, 0x0000, 0xABCD, 0x0010, 0x0020}));
  }
  // PNM with small maximum values: samples are stretched to the full range.
  const struct {
    std::string_view bytes;
    PixelLayout layout;
    Bytes want;
  } pnm[] = {
      {"P5 2 1 15\n\x00\x0f"sv, PixelLayout::L8, {0, 255}},
      {"P5\n# comment\n3 1\n# another\n1\n\x00\x01\x00"sv, PixelLayout::L8, {0, 255, 0}},
      {"P6 1 1 3\n\x01\x02\x03"sv, PixelLayout::Rgb8, {85, 170, 255}},
      {"P2 3 1 4 0 2 4"sv, PixelLayout::L8, {0, 128, 255}},
      {"P3 1 1 255 7 8 9"sv, PixelLayout::Rgb8, {7, 8, 9}},
      {"P1\n3 2\n010\n1 1 0"sv, PixelLayout::L8, {255, 0, 255, 0, 0, 255}},  // 1 is black
      {"P1 3 1 010"sv, PixelLayout::L8, {255, 0, 255}},
      {"P4 10 1\n\x80\x40"sv, PixelLayout::L8, {0, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n\x10\x20\x30\x40"sv,
       PixelLayout::La8,
       {0x10, 0x20, 0x30, 0x40}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n\x01"sv, PixelLayout::L8, {255}},
  };
  for (const auto& c : pnm) {
    SCOPED_TRACE(std::string(c.bytes.substr(0, 12)));
    auto img = images::decode_image(bytes_of(c.bytes));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    EXPECT_EQ(img->layout, c.layout);
    EXPECT_EQ(u8(*img), c.want);
  }
  // 16-bit text samples with a maximum of 1000.
  auto wide = images::decode_image(bytes_of("P2 2 1 1000 0 1000"sv));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->layout, PixelLayout::L16);
  EXPECT_EQ(u16(*wide), (std::vector<std::uint16_t>{0, 65535}));
}

// A 2 x 2 icon with one 4-bit BMP entry: palette black and white, pixels
// white, black / black, white (top row first), the AND mask making the
// top-right pixel transparent.
TEST(ImageDecode, IconMaskMakesPixelsTransparent) {
  Bytes ico = {0, 0, 1, 0, 1, 0,                    // icon directory, one entry
               2, 2, 2, 0, 1, 0, 4, 0,              // 2 x 2, 2 colours, 1 plane, 4 bpp
               0, 0, 0, 0, 22, 0, 0, 0};            // size (patched below), offset 22
  const Bytes dib = {
      40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0,  // header size, width 2, height 2 x 2
      1, 0, 4, 0, 0, 0, 0, 0,               // planes, 4 bpp, uncompressed
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // image size, resolutions
      2, 0, 0, 0, 0, 0, 0, 0,               // 2 colours used
      0, 0, 0, 0, 255, 255, 255, 0,         // palette: black, white (BGR0)
      0x01, 0, 0, 0,                        // bottom row: black, white
      0x10, 0, 0, 0,                        // top row: white, black
      0x00, 0, 0, 0,                        // mask, bottom row: both opaque
      0x40, 0, 0, 0,                        // mask, top row: right pixel transparent
  };
  ico[14] = static_cast<std::uint8_t>(dib.size());
  ico.insert(ico.end(), dib.begin(), dib.end());
  auto img = images::decode_image(ico);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(img->layout, PixelLayout::Rgba8);
  EXPECT_EQ(u8(*img), (Bytes{255, 255, 255, 255, 0, 0, 0, 0,  //
                             0, 0, 0, 255, 255, 255, 255, 255}));
}

// ---------------------------------------------------------------------------
// Bad and hostile bytes: errors, never crashes, sizes refused before allocating

// A PNG header chunk for the given size, then an empty data chunk and the end.
Bytes png_with_ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be(w);
  be(h);
  out.insert(out.end(), {depth, color, 0, 0, 0});
  be(static_cast<std::uint32_t>(crc32(0, out.data() + 12, 17)));
  for (const char* type : {"IDAT", "IEND"}) {
    be(0);
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    be(static_cast<std::uint32_t>(crc32(0, out.data() + at, 4)));
  }
  return out;
}

TEST(ImageHostile, HugeDeclaredSizesHitTheLimitFirst) {
  using namespace std::string_view_literals;
  const std::pair<std::string, Bytes> cases[] = {
      {"png 2^31-1 square", png_with_ihdr(0x7fffffff, 0x7fffffff, 8, 6)},
      {"png 20000 x 20000 16-bit RGBA", png_with_ihdr(20000, 20000, 16, 6)},
      {"farbfeld 65536 square", bytes_of("farbfeld\0\1\0\0\0\1\0\0"sv)},
      {"farbfeld 2^32-1 square", bytes_of("farbfeld\xff\xff\xff\xff\xff\xff\xff\xff"sv)},
      {"pnm text 100000 square", bytes_of("P3 100000 100000 255\n1 2 3"sv)},
      {"pnm binary 4294967295 x 2", bytes_of("P6 4294967295 2 255\n"sv)},
      {"pam 60000 square", bytes_of("P7\nWIDTH 60000\nHEIGHT 60000\nDEPTH 4\nMAXVAL 65535\nENDHDR\n"sv)},
      {"qoi 20000 x 20000", bytes_of("qoif\0\0\x4e\x20\0\0\x4e\x20\4\0"sv)},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = images::decode_image(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, Kind::Limits) << name << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("Limits are exceeded: ")) << r.error().text();
  }

  // A GIF logical screen of 65535 x 65535 with one 1 x 1 frame.
  Bytes gif = bytes_of("GIF89a"sv);
  gif.insert(gif.end(), {0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,  // screen, 2-colour map
                         0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0,                               // frame 1 x 1
                         2, 2, 0x44, 0x01, 0, 0x3b});
  auto r = images::decode_image(gif);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Limits) << r.error().text();

  // A DDS surface of 65536 x 65536 DXT1 blocks.
  Bytes dds(128, 0);
  std::memcpy(dds.data(), "DDS ", 4);
  dds[4] = 124;
  dds[14] = 1;   // height 65536
  dds[18] = 1;   // width 65536
  dds[76] = 32;
  dds[80] = 4;   // four-character code present
  std::memcpy(dds.data() + 84, "DXT1", 4);
  r = images::decode_image(dds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Limits) << r.error().text();
  // A compression that is not decoded.
  std::memcpy(dds.data() + 84, "ATI2", 4);
  r = images::decode_image(dds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "The image format Dds is not supported: compression ATI2");
}

TEST(ImageHostile, MalformedBytesFailWithTheirFormatsError) {
  using namespace std::string_view_literals;
  const std::tuple<std::string, Bytes, ImageFormat> cases[] = {
      {"png signature only", bytes_of("\x89PNG\r\n\x1a\n"sv), ImageFormat::Png},
      {"jpeg marker only", bytes_of("\xff\xd8\xff"sv), ImageFormat::Jpeg},
      {"gif header only", bytes_of("GIF89a"sv), ImageFormat::Gif},
      {"webp header only", bytes_of("RIFF\x04\0\0\0WEBP"sv), ImageFormat::WebP},
      {"tiff header only", bytes_of("II*\0\x08\0\0\0"sv), ImageFormat::Tiff},
      {"exr magic only", bytes_of("v/1\x01"sv), ImageFormat::OpenExr},
      {"hdr header only", bytes_of("#?RADIANCE\n"sv), ImageFormat::Hdr},
      {"bmp magic only", bytes_of("BM"sv), ImageFormat::Bmp},
      {"ico without entries", bytes_of("\0\0\1\0\0\0"sv), ImageFormat::Ico},
      {"dds magic only", bytes_of("DDS "sv), ImageFormat::Dds},
      {"farbfeld short of pixels", bytes_of("farbfeld\0\0\0\1\0\0\0\1\0\0"sv), ImageFormat::Farbfeld},
      {"pnm without size", bytes_of("P6"sv), ImageFormat::Pnm},
      {"pnm sample above maximum", bytes_of("P2 1 1 10 11"sv), ImageFormat::Pnm},
      {"pnm raster too short", bytes_of("P5 4 4 255\n\0\0"sv), ImageFormat::Pnm},
      {"pam without ENDHDR", bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n"sv), ImageFormat::Pnm},
      {"qoi header only", bytes_of("qoif\0\0\0\1\0\0\0\1\4\0"sv), ImageFormat::Qoi},
  };
  for (const auto& [name, bytes, format] : cases) {
    auto r = images::decode_image(bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, Kind::Decoding) << name << ": " << r.error().text();
    EXPECT_EQ(r.error().format, format) << name << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("Format error decoding " +
                                             std::string(images::format_name(format)) + ": "))
        << r.error().text();
  }
}

TEST(ImageHostile, TruncatedAndDamagedFixturesNeverCrash) {
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".py") continue;
    const Bytes whole = read_fixture(entry.path().filename().string());
    SCOPED_TRACE(entry.path().filename().string());
    // Every cut short of the whole file, each byte flipped in turn (only the
    // outcome not crashing is checked: some damage is harmless).
    for (std::size_t cut = 0; cut < whole.size(); cut += 1 + whole.size() / 64) {
      auto r = images::decode_image(std::span(whole).first(cut));
      EXPECT_TRUE(!r || r->consistent());
    }
    for (std::size_t at = 0; at < whole.size(); at += 1 + whole.size() / 128) {
      Bytes damaged = whole;
      damaged[at] ^= 0xA5;
      auto r = images::decode_image(damaged);
      EXPECT_TRUE(!r || r->consistent());
    }
  }
}

TEST(ImageHostile, TruncatedCompressedDataIsAnError) {
  for (const char* name : {"png_rgb8.png", "jpeg_rgb.jpg", "gif_interlaced.gif", "webp_lossy.webp",
                           "tiff_rgba8_lzw.tif", "exr_rgba.exr", "qoi_rgba.qoi", "dds_dxt1.dds", "bmp_rgb24.bmp"}) {
    const Bytes whole = read_fixture(name);
    auto r = images::decode_image(std::span(whole).first(whole.size() * 2 / 3));
    EXPECT_FALSE(r.has_value()) << name;
  }
}

// A JPEG cut short or damaged while its field is being encoded: the error is
// the decoder's, nothing is left waiting on the rows that never came, and
// the next decode is whole.
TEST(ImageHostile, JpegCutShortOrDamagedWhileItsFieldIsEncoded) {
  const Bytes whole = jpeg_of(1920, 1080, Picture::Noise);
  for (int tenth : {1, 5, 9}) {
    auto r = images::decode_image(std::span(whole).first(whole.size() * tenth / 10));
    ASSERT_FALSE(r.has_value()) << tenth;
    EXPECT_EQ(r.error().text(), "Format error decoding Jpeg: Premature end of JPEG file");
  }
  for (std::size_t at = whole.size() / 8; at < whole.size(); at += whole.size() / 7) {
    Bytes damaged = whole;
    for (std::size_t k = 0; k < 64; ++k) damaged[at + k] = static_cast<std::uint8_t>(k * 37);
    auto r = images::decode_image(damaged);
    if (!r) continue;  // some damage is an error, some only changes pixels
    ASSERT_TRUE(r->consistent());
    auto [field, fresh] = field_and_fresh(*r);
    EXPECT_TRUE(field == fresh) << "damaged at " << at;
  }
  auto again = images::decode_image(whole);
  ASSERT_TRUE(again.has_value());
  auto [field, fresh] = field_and_fresh(*again);
  EXPECT_TRUE(field == fresh);
}

// ---------------------------------------------------------------------------
// Image fields: layouts QOI cannot hold arrive as 8-bit RGBA

images::ImageRef field_round_trip(const Image& img) {
  using tolvasen_shared::requests::TurnContentFragment;
  TurnContentFragment frag(std::make_shared<const Image>(img));
  auto bin = wire::to_binary(frag);
  EXPECT_TRUE(bin.has_value());
  if (!bin) return nullptr;
  auto back = wire::from_binary<TurnContentFragment>(std::span<const std::uint8_t>(bin->data(), bin->size()));
  EXPECT_TRUE(back.has_value());
  if (!back) return nullptr;
  return back->image();
}

// Every layout an image can have, decoded from fixtures or written by hand:
// what arrives through an image field in either encoding. RGB and RGBA at 8
// bits travel unchanged; everything else arrives as the to_rgba8 conversion.
TEST(ImageField, EveryLayoutArrivesAsQoiCanHoldIt) {
  using tolvasen_shared::requests::TurnContentFragment;
  struct Case {
    const char* what;
    Image in;
    PixelLayout arrives_as;
    Bytes samples;  // the arriving samples, or their first bytes
    Bytes qoi = {};  // when not empty: the field's exact bytes
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Bytes gray8_rgba;
  for (auto g : kGray) gray8_rgba.insert(gray8_rgba.end(), {g, g, g, 255});
  const std::vector<Case> cases = {
      // 0x1234 * 255 / 65535 = 18.1, 0x8000 gives 128.
      {"16-bit gray fixture", decode_fixture("png_gray16.png"), PixelLayout::Rgba8,
       {0, 0, 0, 255, 18, 18, 18, 255, 255, 255, 255, 255, 128, 128, 128, 255}},
      {"8-bit gray fixture: copied into red, green and blue, opaque", decode_fixture("png_gray8.png"),
       PixelLayout::Rgba8, gray8_rgba},
      {"float fixture: clamped to 0..1, then scaled", decode_fixture("exr_rgba.exr"), PixelLayout::Rgba8,
       {128, 255, 255, 255, 64, 0, 255, 128, 0, 255, 32, 0, 255, 255, 191, 255}},
      {"palette fixture: decodes to RGB", decode_fixture("png_palette.png"), PixelLayout::Rgb8, kRgb},
      // The first two pixels are (65281, 1, 1, 65535) and (2, 65282, 2, 0).
      {"16-bit RGBA fixture", decode_fixture("png_rgba16.png"), PixelLayout::Rgba8, {254, 0, 0, 255, 0, 254, 0, 0}},
      {"L8", Image{2, 1, PixelLayout::L8, Bytes{0, 200}}, PixelLayout::Rgba8, {0, 0, 0, 255, 200, 200, 200, 255}},
      {"La8", Image{1, 1, PixelLayout::La8, Bytes{10, 20}}, PixelLayout::Rgba8, {10, 10, 10, 20}},
      {"L16", Image{1, 1, PixelLayout::L16, std::vector<std::uint16_t>{0x8080}}, PixelLayout::Rgba8,
       {128, 128, 128, 255}},
      {"La16", Image{1, 1, PixelLayout::La16, std::vector<std::uint16_t>{0x0101, 0xFFFF}}, PixelLayout::Rgba8,
       {1, 1, 1, 255}},
      {"Rgb16", Image{1, 1, PixelLayout::Rgb16, std::vector<std::uint16_t>{0xFFFF, 0x0000, 0x6464}},
       PixelLayout::Rgba8, {255, 0, 100, 255}},
      {"Rgba16", Image{1, 1, PixelLayout::Rgba16, std::vector<std::uint16_t>{0, 0x0202, 0x0303, 0}},
       PixelLayout::Rgba8, {0, 2, 3, 0}},
      {"Rgb32F", Image{1, 1, PixelLayout::Rgb32F, std::vector<float>{0.0f, 1.0f, 2.0f}}, PixelLayout::Rgba8,
       {0, 255, 255, 255}},
      {"Rgba32F", Image{1, 1, PixelLayout::Rgba32F, std::vector<float>{-1.0f, 0.5f, nan, 1.0f}}, PixelLayout::Rgba8,
       {0, 128, 0, 255}},
      // Header, then QOI_OP_RGBA (alpha differs from the start pixel), then the end marker.
      {"Rgba8 keeps four channels", Image{1, 1, PixelLayout::Rgba8, Bytes{1, 2, 3, 4}}, PixelLayout::Rgba8,
       {1, 2, 3, 4},
       {0x71, 0x6F, 0x69, 0x66, 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0xFF, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Transparent black is the value of an empty index slot in a decoder,
      // but no slot was filled yet: QOI_OP_RGBA, not an index hit.
      {"Rgba8 transparent black", Image{1, 1, PixelLayout::Rgba8, Bytes{0, 0, 0, 0}}, PixelLayout::Rgba8,
       {0, 0, 0, 0},
       {0x71, 0x6F, 0x69, 0x66, 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // White over black: header with 4 channels; white is a diff of -1,-1,-1
      // from the black start pixel, black one of +1,+1,+1 (wrapping) from white.
      {"16-bit gray column", Image{1, 2, PixelLayout::L16, std::vector<std::uint16_t>{0xFFFF, 0x0000}},
       PixelLayout::Rgba8, {255, 255, 255, 255, 0, 0, 0, 255},
       {0x71, 0x6F, 0x69, 0x66, 0, 0, 0, 1, 0, 0, 0, 2, 4, 0, 0x55, 0x7F, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto src = std::make_shared<const Image>(c.in);
    const TurnContentFragment frag(src);
    if (!c.qoi.empty()) {
      auto qoi = images::encode_image_field(*src);
      ASSERT_TRUE(qoi.has_value()) << qoi.error();
      EXPECT_EQ(*qoi, c.qoi);
      // Variant Image, then the byte length (one varint byte).
      Bytes field = {1, static_cast<std::uint8_t>(c.qoi.size())};
      field.insert(field.end(), c.qoi.begin(), c.qoi.end());
      auto bin = wire::to_binary(frag);
      ASSERT_TRUE(bin.has_value());
      EXPECT_EQ(Bytes(bin->data(), bin->data() + bin->size()), field);
    }

    auto json = wire::to_json(frag);
    ASSERT_TRUE(json.has_value()) << json.error();
    auto from_json = wire::from_json<TurnContentFragment>(*json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().text();
    for (const ImageRef& got : {field_round_trip(c.in), from_json->image()}) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->layout, c.arrives_as);
      EXPECT_EQ(got->width, c.in.width);
      EXPECT_EQ(got->height, c.in.height);
      ASSERT_TRUE(got->consistent());
      ASSERT_GE(u8(*got).size(), c.samples.size());
      EXPECT_EQ(Bytes(u8(*got).begin(), u8(*got).begin() + c.samples.size()), c.samples);
      // What travels is the input itself or exactly its RGBA conversion.
      EXPECT_EQ(*got, c.in.layout == c.arrives_as ? c.in : images::to_rgba8(c.in));
    }
    // Writing converted a copy: the source image is untouched.
    EXPECT_EQ(src->layout, c.in.layout);
  }
}

// Large images are encoded in bands on several threads; the stream must still
// decode, with the reference decoder, to exactly the pixels encoded. The
// picture has runs and repeated colours crossing every band border, and (for
// RGBA) alpha changes. In the third, transparent black alternates with a
// colour of the same index slot: a band starting on transparent black must not
// take it from a slot it has not filled itself, where a decoder holds the other.
TEST(ImageField, LargeImagesEncodeToStreamsThatDecodeExactly) {
  for (const auto& [layout, alternate] : {std::pair{PixelLayout::Rgb8, false}, std::pair{PixelLayout::Rgba8, false},
                                         std::pair{PixelLayout::Rgba8, true}}) {
    const unsigned ch = images::channel_count(layout);
    const std::uint32_t w = 1280, h = 1024;
    Bytes px(std::size_t{w} * h * ch);
    std::uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 16;
    };
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const std::size_t row = i / w;
      std::uint8_t* p = &px[i * ch];
      if (row % 64 < 8) {  // long runs of one colour
        p[0] = 10, p[1] = 20, p[2] = 30;
      } else if (row % 64 < 16) {  // a few colours over and over: index hits
        const unsigned k = next() % 4;
        p[0] = static_cast<std::uint8_t>(k * 60), p[1] = static_cast<std::uint8_t>(255 - k * 50), p[2] = 7;
      } else {  // noise: small and large steps
        const unsigned r = next();
        const std::uint8_t base = static_cast<std::uint8_t>(row + i % w / 8);
        p[0] = static_cast<std::uint8_t>(base + (r & 3));
        p[1] = static_cast<std::uint8_t>(base + (r >> 2 & 31));
        p[2] = static_cast<std::uint8_t>((r & 64) ? base : r >> 8);
      }
      if (ch == 4) p[3] = (next() % 16 == 0) ? static_cast<std::uint8_t>(next()) : 255;
      if (alternate) p[0] = p[1] = p[2] = 0, p[3] = i % 2 ? 64 : 0;
    }
    const Image img{w, h, layout, px};
    auto qoi = images::encode_qoi(img);
    ASSERT_TRUE(qoi.has_value()) << qoi.error();
    auto back = images::decode_qoi(*qoi);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == img) << images::layout_name(layout) << (alternate ? ", alternating" : "");
  }
}

// Large RGB JPEGs have their field encoded while they decode, row by row, in
// pieces on several threads: the bytes must be those of an encoding of the
// finished image, at every size that moves the band and piece borders, with
// runs across them, and rows longer than a piece.
TEST(ImageField, JpegFieldsMadeWhileDecodingAreThoseOfTheFinishedImage) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    Picture kind;
    J_COLOR_SPACE space;
    bool progressive;
    bool made_while_decoding;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, Picture::Noise, JCS_RGB, false, false},
      {"one row", 60000, 1, Picture::Noise, JCS_RGB, false, false},
      {"a pixel row short of two bands", 1024, 511, Picture::Noise, JCS_RGB, false, false},
      {"two bands", 1024, 512, Picture::Noise, JCS_RGB, false, true},
      {"odd sizes", 1031, 977, Picture::FlatStripes, JCS_RGB, false, true},
      {"tall and narrow", 16, 60000, Picture::Noise, JCS_RGB, false, true},
      {"rows longer than a piece", 60000, 20, Picture::FlatStripes, JCS_RGB, false, true},
      {"one colour", 1500, 1000, Picture::Flat, JCS_RGB, false, true},
      {"flat stripes", 1920, 1080, Picture::FlatStripes, JCS_RGB, false, true},
      {"progressive", 1600, 1200, Picture::Noise, JCS_RGB, true, true},
      {"cmyk", 1024, 768, Picture::Noise, JCS_CMYK, false, true},
      {"gray, encoded as RGBA when sent", 1024, 768, Picture::Noise, JCS_GRAYSCALE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = images::decode_image(jpeg_of(c.w, c.h, c.kind, c.space, c.progressive));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_TRUE(img->consistent());
    EXPECT_EQ(img->field.of(u8(*img).data()) != nullptr, c.made_while_decoding);
    auto [field, fresh] = field_and_fresh(*img);
    EXPECT_TRUE(field == fresh) << field.size() << " bytes, fresh " << fresh.size();
    auto back = images::decode_qoi(field);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == (img->layout == PixelLayout::Rgb8 ? *img : images::to_rgba8(*img)));
  }
}

// The bytes made while decoding belong to the samples they were made from.
TEST(ImageField, FieldBytesMadeWhileDecodingFollowTheirSamples) {
  auto img = images::decode_image(jpeg_of(1024, 600, Picture::FlatStripes));
  ASSERT_TRUE(img.has_value()) << img.error().text();
  const auto made = images::encode_image_field(*img);
  // Equal images, whether or not they carry the bytes.
  const Image copy = *img;
  EXPECT_TRUE(copy == *img);
  // Moved, the image keeps them.
  Image moved = std::move(*img);
  ASSERT_NE(moved.field.of(u8(moved).data()), nullptr);
  EXPECT_EQ(images::encode_image_field(moved), made);
  // New samples are encoded, not the bytes of the old ones.
  moved.samples = Bytes(u8(moved).size(), 7);
  const Image plain{moved.width, moved.height, PixelLayout::Rgb8, Bytes(u8(moved).size(), 7)};
  EXPECT_EQ(images::encode_image_field(moved), images::encode_image_field(plain));
}

// Several large JPEGs decoded at once share the helper threads: each field
// is still that image's own.
TEST(ImageField, JpegsDecodedOnManyThreadsAtOnceKeepTheirOwnFields) {
  std::vector<Bytes> jpegs;
  std::vector<Bytes> want;
  for (auto [w, h, kind] : {std::tuple{1024u, 600u, Picture::Noise}, std::tuple{1200u, 900u, Picture::FlatStripes},
                            std::tuple{900u, 1300u, Picture::Noise}, std::tuple{2048u, 256u, Picture::FlatStripes}}) {
    jpegs.push_back(jpeg_of(w, h, kind));
    auto img = images::decode_image(jpegs.back());
    ASSERT_TRUE(img.has_value());
    want.push_back(field_and_fresh(*img).second);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 4; ++round) {
        const std::size_t k = (t + round) % jpegs.size();
        auto img = images::decode_image(jpegs[k]);
        if (!img || images::encode_image_field(*img) != want[k]) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ImageField, JsonFieldStartsWithTheQoiHeader) {
  using tolvasen_shared::requests::TurnContentFragment;
  TurnContentFragment frag(std::make_shared<const Image>(decode_fixture("png_gray16.png")));
  auto json = wire::to_json(frag);
  ASSERT_TRUE(json.has_value());
  // "qoif", width 4 and height 3 big-endian, 4 channels (converted to RGBA).
  EXPECT_TRUE(json->starts_with("{\"Image\":[113,111,105,102,0,0,0,4,0,0,0,3,4,")) << json->substr(0, 80);

  TurnContentFragment rgb(std::make_shared<const Image>(decode_fixture("png_rgb8.png")));
  json = wire::to_json(rgb);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with("{\"Image\":[113,111,105,102,0,0,0,4,0,0,0,3,3,")) << json->substr(0, 80);
}

TEST(ImageField, PngBytesInAFieldFailToRead) {
  using tolvasen_shared::requests::TurnContentFragment;
  const Bytes png = read_fixture("png_rgb8.png");
  Bytes bin = {1, static_cast<std::uint8_t>(png.size())};  // variant Image, length 97 (one varint byte)
  bin.insert(bin.end(), png.begin(), png.end());
  EXPECT_FALSE(wire::from_binary<TurnContentFragment>(std::span<const std::uint8_t>(bin)).has_value());

  std::string json = "{\"Image\":[";
  for (std::size_t i = 0; i < png.size(); ++i) json += (i ? "," : "") + std::to_string(png[i]);
  json += "]}";
  auto r = wire::from_json<TurnContentFragment>(json);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("Format error decoding Qoi: invalid magic"), std::string::npos) << r.error().text();
}

// ---------------------------------------------------------------------------
// Inlining

TEST(ImageInline, PngDataUrlRoundTripsEveryIntegerLayout) {
  const char* files[] = {"png_gray8.png",  "png_graya8.png", "png_rgb8.png",  "png_rgba8.png",
                         "png_gray16.png", "png_rgb16.png",  "png_rgba16.png", "farbfeld"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    Image img;
    if (std::string_view(name) == "farbfeld") {
      using namespace std::string_view_literals;
      img = *images::decode_image(bytes_of("farbfeld\0\0\0\1\0\0\0\1\x12\x34\x56\x78\x9a\xbc\xde\xf0"sv));
    } else {
      img = decode_fixture(name);
    }
    auto url = image_utils::image_to_inlined_string(img);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo")) << url->substr(0, 40);
    auto back = image_utils::image_from_string(*url);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, img);
  }
  // Gray with alpha at 16 bits has no fixture of its own.
  Image la16{2, 1, PixelLayout::La16, std::vector<std::uint16_t>{1, 2, 0xFFFE, 0x8001}};
  auto url = image_utils::image_to_inlined_string(la16);
  ASSERT_TRUE(url.has_value());
  auto back = image_utils::image_from_inlined_image(*url);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, la16);
}

TEST(ImageInline, FloatImagesInlineAsEightBitRgba) {
  for (PixelLayout layout : {PixelLayout::Rgb32F, PixelLayout::Rgba32F}) {
    SCOPED_TRACE(std::string(images::layout_name(layout)));
    Image img{1, 1, layout, std::vector<float>(images::channel_count(layout), 0.5f)};
    auto url = image_utils::image_to_inlined_string(img);
    ASSERT_TRUE(url.has_value()) << url.error().text();
    auto back = image_utils::image_from_inlined_image(*url);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, images::to_rgba8(img));
  }
}

TEST(ImageInline, FragmentToDict) {
  using tolvasen_shared::requests::TurnContentFragment;
  auto d = TurnContentFragment(std::make_shared<const Image>(decode_fixture("png_rgba8.png"))).to_dict();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at("type"), "image");
  EXPECT_TRUE(d->at("url").starts_with("data:image/png;base64,iVBORw0KGgo"));
  auto back = image_utils::image_from_inlined_image(d->at("url"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(u8(*back), rgba_pattern());

  // Float images have no PNG form of their own: they come out as 8-bit RGBA.
  const Image exr = decode_fixture("exr_rgb.exr");
  auto f = TurnContentFragment(std::make_shared<const Image>(exr)).to_dict();
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(*image_utils::image_from_inlined_image(f->at("url")), images::to_rgba8(exr));
}

// ---------------------------------------------------------------------------
// Files

void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(ImageFile, TheNameNeverDecidesTheFormat) {
  TempDir dir("image_test_");
  write_file(dir.path() / "really_png.jpg", read_fixture("png_rgb8.png"));
  write_file(dir.path() / "really_jpeg.png", read_fixture("jpeg_gray.jpg"));
  write_file(dir.path() / "no_extension", read_fixture("qoi_rgba.qoi"));
  auto a = image_utils::image_from_string((dir.path() / "really_png.jpg").string());
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->layout, PixelLayout::Rgb8);
  auto b = image_utils::image_from_file((dir.path() / "really_jpeg.png").string());
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->layout, PixelLayout::L8);
  auto c = image_utils::image_from_string((dir.path() / "no_extension").string());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(u8(*c), rgba_pattern());
}

TEST(ImageFile, RelativePathsResolveAgainstTheWorkingDirectory) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(kFixtures);
  auto img = image_utils::image_from_string("png_gray8.png");
  auto upper = image_utils::image_from_string("HTTP://png_gray8.png");  // a path, not an address
  std::filesystem::current_path(before);
  ASSERT_TRUE(img.has_value()) << img.error().text();
  EXPECT_EQ(u8(*img), kGray);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind, Kind::Io);
}

TEST(ImageFile, WhatIsNotARegularFileFailsAtOnce) {
  TempDir dir("image_test_");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string text_part;
  } cases[] = {
      {(dir.path() / "missing.png").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {fifo.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = image_utils::image_from_string(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, Kind::Io) << c.path;
    EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.path), std::string::npos) << r.error().text();
  }
  // An empty file is read, then not recognised.
  write_file(dir.path() / "empty.png", {});
  auto r = image_utils::image_from_file((dir.path() / "empty.png").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "The image format could not be determined");
}

// ---------------------------------------------------------------------------
// Fetching from a loopback HTTP server

// Serves canned responses on 127.0.0.1, one request per connection.
class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string headers;  // extra header lines, each ending in \r\n
    Bytes body;
  };

  LoopbackHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void set(const std::string& path, Reply r) { replies_[path] = std::move(r); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string req;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (req.find("\r\n\r\n") == std::string::npos && (req.empty() || req[0] != '\x16') &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (!req.empty() && req[0] == '\x16') return;  // a TLS handshake: hang up at once
    const std::size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = replies_.find(path);
    const Reply reply = it != replies_.end() ? it->second : Reply{404, "", bytes_of("<html>not found</html>")};
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" + reply.headers + "\r\n";
    send_all(c, head.data(), head.size());
    send_all(c, reply.body.data(), reply.body.size());
  }

  static void send_all(int c, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

// A free loopback port: bound, then released.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ImageFetch, BodiesAreDecodedWhateverTheStatus) {
  LoopbackHttpServer server;
  server.set("/ok.png", {200, "Content-Type: image/png\r\n", read_fixture("png_rgb8.png")});
  server.set("/missing-but-png", {404, "", read_fixture("png_rgba8.png")});
  server.set("/moved", {302, "Location: /ok.png\r\n", {}});
  server.set("/webp", {200, "Content-Type: image/png\r\n", read_fixture("webp_lossless_rgba.webp")});

  auto ok = image_utils::image_from_string(server.url("/ok.png"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(u8(*ok), kRgb);

  auto not_found = image_utils::image_from_string(server.url("/missing-but-png"));
  ASSERT_TRUE(not_found.has_value()) << not_found.error().text();
  EXPECT_EQ(u8(*not_found), rgba_pattern());

  auto moved = image_utils::image_from_string(server.url("/moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(u8(*moved), kRgb);

  // The media type is not consulted either.
  auto webp = image_utils::image_from_string(server.url("/webp"));
  ASSERT_TRUE(webp.has_value()) << webp.error().text();
  EXPECT_EQ(webp->layout, PixelLayout::Rgba8);

  // An error page is decoded, and is no image.
  auto page = image_utils::image_from_string(server.url("/nothing-here"));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "The image format could not be determined");
}

TEST(ImageFetch, FetchedImagesMustFitAnImageFieldUnchanged) {
  LoopbackHttpServer server;
  const struct {
    const char* file;
    const char* layout;
  } refused[] = {{"png_gray16.png", "L16"}, {"png_gray8.png", "L8"}, {"png_graya8.png", "La8"},
                 {"png_rgb16.png", "Rgb16"}, {"exr_rgb.exr", "Rgb32F"}, {"hdr_rgb.hdr", "Rgb32F"}};
  for (const auto& c : refused) {
    server.set("/img", {200, "", read_fixture(c.file)});
    auto r = image_utils::image_from_string(server.url("/img"));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(r.error().text(), std::string("Format error encoding Qoi: QOI cannot hold the pixel layout ") + c.layout);
    // The same bytes load from a data URL, layout kept.
    auto inlined = image_utils::image_from_string(data_url("data:image/png;base64", read_fixture(c.file)));
    ASSERT_TRUE(inlined.has_value()) << c.file << ": " << inlined.error().text();
    EXPECT_EQ(images::layout_name(inlined->layout), c.layout);
  }
}

TEST(ImageFetch, TransferFailuresCarryTheHttpClientsText) {
  const int port = closed_port();
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/a.png";
  const std::string at_port = "127.0.0.1:" + std::to_string(port) + "/a.png";
  const struct {
    std::string url;
    std::string prefix;
  } cases[] = {
      {refused, "HTTP GET " + refused + " failed: "},
      // Credentials in the address are never shown.
      {"http://user:s3cret@" + at_port, "HTTP GET http://***@" + at_port + " failed: "},
      {"https://user@" + at_port, "HTTP GET https://***@" + at_port + " failed: "},
      {"http://", "HTTP GET http:// failed: "},
      {"https://", "HTTP GET https:// failed: "},
      {"http://[::1", "HTTP GET http://[::1 failed: "},
  };
  for (const auto& c : cases) {
    auto r = image_utils::image_from_string(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, Kind::Network) << c.url;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    EXPECT_GT(r.error().text().size(), c.prefix.size()) << r.error().text();
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("user"), std::string::npos) << r.error().text();
  }
}

TEST(ImageFetch, TlsToAPlainServerFailsCleanly) {
  LoopbackHttpServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto r = image_utils::image_from_string(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
}

TEST(ImageFetch, BodiesAboveTheCapAreRefused) {
  LoopbackHttpServer server;
  server.set("/big", {200, "", read_fixture("png_rgb8.png")});
  http::FetchOptions opts;
  opts.max_body_bytes = 50;
  auto r = image_utils::image_from_string(server.url("/big"), opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_NE(r.error().text().find("longer than 50 bytes"), std::string::npos) << r.error().text();
}

TEST(ImageFetch, AnAbortHookEndsATransferThatGetsNoAnswer) {
  // Listening but never accepting: the connection is made and no byte comes back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/slow.png";

  std::atomic<int> asked{0};
  http::FetchOptions opts;
  opts.should_abort = [&] { return ++asked >= 2; };
  auto r = image_utils::image_from_string(url, opts);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().text(), "HTTP GET " + url + " failed: the transfer was abandoned");
  EXPECT_GE(asked.load(), 2);
}

TEST(ImageFetch, RedirectsFollowedOnlyWithinTheLimit) {
  LoopbackHttpServer server;
  server.set("/loop", {302, "Location: /loop\r\n", {}});
  auto r = image_utils::image_from_string(server.url("/loop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_LE(server.requests(), 11);
}

}  // namespace
