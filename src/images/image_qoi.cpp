// QOI encoding, written for speed: every image sent in a message goes through
// it. The stream is standard QOI, decodable by any QOI decoder.
//
// Large images are cut into bands of rows encoded on several threads. A band
// starts from the true previous pixel (the last one of the band before), and
// only uses index entries that it has filled itself, so each band's chunks
// decode correctly after the bands before it: the decoder's index slot holds
// the most recent pixel of that hash, which the band has seen last.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "images/image_decoders.hpp"

namespace images::image_detail {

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

// Selects a when cond holds, else b, without a branch: on photographs the
// choice between the pixel encodings is close to random, and mispredicted
// branches would cost more than the encoding itself.
inline std::uint32_t pick(bool cond, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(cond);
  return (a & m) | (b & ~m);
}

inline void store_le32(std::uint8_t* o, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(o, &w, 4);
}

// Encodes n pixels starting at px, after the pixel prev; returns the bytes
// written. Writes up to 3 bytes past its last op: out needs that much slack.
template <unsigned C>
std::size_t encode_band(const std::uint8_t* px, std::size_t n, Px prev, std::uint8_t* out) {
  // Each slot starts with a value of another hash, which no pixel of this
  // slot can equal: a slot the band has not filled never gives a hit.
  std::uint32_t index[64] = {};
  index[0] = pack(Px{0, 0, 0, 35});
  std::uint8_t* o = out;
  unsigned run = 0;
  std::uint32_t prev_v = pack(prev);
  const std::uint8_t* const end = px + n * C;
  for (; px != end; px += C) {
    const Px p{px[0], px[1], px[2], C == 4 ? px[3] : std::uint8_t{255}};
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
    const bool hit = index[h] == v;
    index[h] = v;

    if (C == 4 && p.a != prev.a && !hit) {
      o[0] = kOpRgba;
      o[1] = p.r;
      o[2] = p.g;
      o[3] = p.b;
      o[4] = p.a;
      o += 5;
    } else {
      // Differences wrap around, as the decoder's additions do.
      const std::uint32_t dr = static_cast<std::uint8_t>(p.r - prev.r);
      const std::uint32_t dg = static_cast<std::uint8_t>(p.g - prev.g);
      const std::uint32_t db = static_cast<std::uint8_t>(p.b - prev.b);
      // Biased into unsigned ranges: DIFF takes -2..1 (0..3 after +2), LUMA a
      // green step of -32..31 and red and blue of -8..7 relative to it.
      const std::uint32_t ur = (dr + 2) & 0xFF, ug = (dg + 2) & 0xFF, ub = (db + 2) & 0xFF;
      const bool diff = (ur | ug | ub) < 4;
      const std::uint32_t lg = (dg + 32) & 0xFF;
      const std::uint32_t lr = (dr - dg + 8) & 0xFF, lb = (db - dg + 8) & 0xFF;
      const bool luma = lg < 64 && (lr | lb) < 16;
      std::uint32_t word = kOpRgb | std::uint32_t{p.r} << 8 | std::uint32_t{p.g} << 16 | std::uint32_t{p.b} << 24;
      std::uint32_t len = 4;
      word = pick(luma, (kOpLuma | lg) | (lr << 4 | lb) << 8, word);
      len = pick(luma, 2, len);
      word = pick(diff, kOpDiff | ur << 4 | ug << 2 | ub, word);
      len = pick(diff, 1, len);
      word = pick(hit, kOpIndex | h, word);
      len = pick(hit, 1, len);
      store_le32(o, word);
      o += len;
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
constexpr std::size_t kPixelsPerBand = 1u << 18;
constexpr std::size_t kMaxBands = 8;
// Bytes each band may write past its worst case (see encode_band).
constexpr std::size_t kSlack = 8;
// The encoding scratch space is kept per thread up to this size, so that
// encoding image after image touches no fresh pages; larger images get a
// buffer of their own.
constexpr std::size_t kKeptScratch = 32u << 20;

// The bands of one encoding, shared with helper threads that may start only
// once the encoding is over: such a helper finds no band left and touches
// nothing else.
struct Bands {
  Bands(std::size_t count, std::function<void(std::size_t)> run) : count(count), run(std::move(run)) {}

  const std::size_t count;
  // Runs one band on the encoding's data; called only for bands taken, which
  // the encoding waits for.
  const std::function<void(std::size_t)> run;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  void take() {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      run(k);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done.notify_all();
    }
  }
  void wait_all() {
    for (std::size_t d; (d = done.load(std::memory_order_acquire)) != count;) done.wait(d, std::memory_order_acquire);
  }
};

}  // namespace

std::vector<std::uint8_t> qoi_encode_rgb(const std::uint8_t* px, std::uint32_t width, std::uint32_t height,
                                         unsigned channels) {
  const std::size_t pixels = std::size_t{width} * height;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t bands =
      std::max<std::size_t>(1, std::min({std::size_t{hw}, kMaxBands, pixels / kPixelsPerBand}));
  std::vector<std::size_t> start(bands + 1), offset(bands + 1), written(bands);
  for (std::size_t k = 0; k <= bands; ++k) {
    start[k] = pixels * k / bands;
    offset[k] = start[k] * (channels + 1) + k * kSlack;  // each band's worst case, plus slack
  }

  // Scratch space, not zeroed: only what the bands write is ever read.
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  thread_local std::size_t kept_size = 0;
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* scratch;
  const std::size_t need = offset[bands];
  if (need <= kKeptScratch) {
    if (kept_size < need) {
      kept.reset(new std::uint8_t[need]);
      kept_size = need;
    }
    scratch = kept.get();
  } else {
    own.reset(new std::uint8_t[need]);
    scratch = own.get();
  }

  auto run_band = [&](std::size_t k) {
    const std::uint8_t* first = px + start[k] * channels;
    Px prev{0, 0, 0, 255};
    if (k > 0) {
      const std::uint8_t* q = first - channels;
      prev = Px{q[0], q[1], q[2], channels == 4 ? q[3] : std::uint8_t{255}};
    }
    written[k] = encode_band_any(channels, first, start[k + 1] - start[k], prev, scratch + offset[k]);
  };
  if (bands == 1) {
    run_band(0);
  } else {
    // Every thread, this one included, takes the next band nobody has taken,
    // and this one waits for the bands, not for the helpers: on a busy
    // machine a helper that starts late finds nothing left and holds up
    // nothing.
    auto job = std::make_shared<Bands>(bands, run_band);
    for (std::size_t k = 1; k < bands; ++k) {
      try {
        std::thread([job] { job->take(); }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the bands left are taken here
      }
    }
    job->take();
    job->wait_all();
  }

  std::size_t total = 14 + 8;
  for (std::size_t w : written) total += w;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  const std::uint8_t header[14] = {'q',
                                   'o',
                                   'i',
                                   'f',
                                   static_cast<std::uint8_t>(width >> 24),
                                   static_cast<std::uint8_t>(width >> 16),
                                   static_cast<std::uint8_t>(width >> 8),
                                   static_cast<std::uint8_t>(width),
                                   static_cast<std::uint8_t>(height >> 24),
                                   static_cast<std::uint8_t>(height >> 16),
                                   static_cast<std::uint8_t>(height >> 8),
                                   static_cast<std::uint8_t>(height),
                                   static_cast<std::uint8_t>(channels),
                                   0};  // sRGB with linear alpha
  out.insert(out.end(), header, header + 14);
  for (std::size_t k = 0; k < bands; ++k) out.insert(out.end(), scratch + offset[k], scratch + offset[k] + written[k]);
  static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  out.insert(out.end(), kEnd, kEnd + 8);
  return out;
}

}  // namespace images::image_detail
