// QOI encoding, written for speed: every image sent in a message goes through
// it. The stream is standard QOI, decodable by any QOI decoder.
//
// Large images are cut into bands of rows encoded on several threads. A band
// starts from the true previous pixel (the last one of the band before), and
// only uses index entries that it has filled itself, so each band's chunks
// decode correctly after the bands before it: the decoder's index slot holds
// the most recent pixel of that hash, which the band has seen last.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "tolvasen_shared/image_decoders.hpp"

namespace tolvasen_shared::image_detail {

namespace {

constexpr std::uint8_t kOpIndex = 0x00, kOpDiff = 0x40, kOpLuma = 0x80, kOpRun = 0xC0, kOpRgb = 0xFE, kOpRgba = 0xFF;

struct Px {
  std::uint8_t r, g, b, a;
};

inline std::uint32_t pack(Px p) {
  std::uint32_t v;
  std::memcpy(&v, &p, 4);
  return v;
}

inline unsigned qoi_hash(Px p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) & 63u; }

// Encodes n pixels starting at px, after the pixel prev; returns the bytes written.
template <unsigned C>
std::size_t encode_band(const std::uint8_t* px, std::size_t n, Px prev, std::uint8_t* out) {
  std::uint32_t index[64] = {};
  std::uint64_t filled = 0;
  std::uint8_t* o = out;
  unsigned run = 0;
  std::uint32_t prev_v = pack(prev);
  for (std::size_t i = 0; i < n; ++i, px += C) {
    Px p{px[0], px[1], px[2], C == 4 ? px[3] : std::uint8_t{255}};
    const std::uint32_t v = pack(p);
    if (v == prev_v) {
      if (++run == 62) {
        *o++ = static_cast<std::uint8_t>(kOpRun | 61);
        run = 0;
      }
      continue;
    }
    if (run) {
      *o++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
      run = 0;
    }
    const unsigned h = qoi_hash(p);
    if (index[h] == v && (filled >> h & 1)) {
      *o++ = static_cast<std::uint8_t>(kOpIndex | h);
    } else {
      index[h] = v;
      filled |= std::uint64_t{1} << h;
      if (C == 3 || p.a == prev.a) {
        const auto dr = static_cast<std::int8_t>(p.r - prev.r);
        const auto dg = static_cast<std::int8_t>(p.g - prev.g);
        const auto db = static_cast<std::int8_t>(p.b - prev.b);
        const auto dr_dg = static_cast<std::int8_t>(dr - dg);
        const auto db_dg = static_cast<std::int8_t>(db - dg);
        if (dr > -3 && dr < 2 && dg > -3 && dg < 2 && db > -3 && db < 2) {
          *o++ = static_cast<std::uint8_t>(kOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
        } else if (dr_dg > -9 && dr_dg < 8 && dg > -33 && dg < 32 && db_dg > -9 && db_dg < 8) {
          o[0] = static_cast<std::uint8_t>(kOpLuma | (dg + 32));
          o[1] = static_cast<std::uint8_t>((dr_dg + 8) << 4 | (db_dg + 8));
          o += 2;
        } else {
          o[0] = kOpRgb;
          o[1] = p.r;
          o[2] = p.g;
          o[3] = p.b;
          o += 4;
        }
      } else {
        o[0] = kOpRgba;
        o[1] = p.r;
        o[2] = p.g;
        o[3] = p.b;
        o[4] = p.a;
        o += 5;
      }
    }
    prev = p;
    prev_v = v;
  }
  if (run) *o++ = static_cast<std::uint8_t>(kOpRun | (run - 1));
  return static_cast<std::size_t>(o - out);
}

std::size_t encode_band_any(unsigned channels, const std::uint8_t* px, std::size_t n, Px prev, std::uint8_t* out) {
  return channels == 4 ? encode_band<4>(px, n, prev, out) : encode_band<3>(px, n, prev, out);
}

// Below this many pixels a single thread is quicker than starting more.
constexpr std::size_t kPixelsPerBand = 1u << 19;

}  // namespace

std::vector<std::uint8_t> qoi_encode_rgb(const std::uint8_t* px, std::uint32_t width, std::uint32_t height,
                                         unsigned channels) {
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t worst = pixels * (channels + 1);
  std::vector<std::uint8_t> out;
  out.resize(14 + worst + 8);
  std::uint8_t* o = out.data();
  std::memcpy(o, "qoif", 4);
  for (int i = 0; i < 4; ++i) {
    o[4 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    o[8 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  o[12] = static_cast<std::uint8_t>(channels);
  o[13] = 0;  // sRGB with linear alpha
  std::size_t len = 14;

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t bands = std::min<std::size_t>(std::min<std::size_t>(hw, 8), pixels / kPixelsPerBand);
  if (bands <= 1) {
    len += encode_band_any(channels, px, pixels, Px{0, 0, 0, 255}, o + len);
  } else {
    // Each band writes into its own stretch of the output (sized for its
    // worst case); the stretches are then closed up in order.
    std::vector<std::size_t> start(bands + 1), written(bands);
    for (std::size_t k = 0; k <= bands; ++k) start[k] = pixels * k / bands;
    auto run_band = [&](std::size_t k) {
      const std::uint8_t* first = px + start[k] * channels;
      Px prev{0, 0, 0, 255};
      if (k > 0) {
        const std::uint8_t* q = first - channels;
        prev = Px{q[0], q[1], q[2], channels == 4 ? q[3] : std::uint8_t{255}};
      }
      written[k] = encode_band_any(channels, first, start[k + 1] - start[k], prev, o + 14 + start[k] * (channels + 1));
    };
    std::vector<std::thread> threads;
    threads.reserve(bands - 1);
    for (std::size_t k = 1; k < bands; ++k) threads.emplace_back(run_band, k);
    run_band(0);
    for (auto& t : threads) t.join();
    for (std::size_t k = 0; k < bands; ++k) {
      const std::uint8_t* from = o + 14 + start[k] * (channels + 1);
      if (from != o + len) std::memmove(o + len, from, written[k]);
      len += written[k];
    }
  }
  static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  std::memcpy(o + len, kEnd, 8);
  len += 8;
  out.resize(len);
  return out;
}

}  // namespace tolvasen_shared::image_detail
