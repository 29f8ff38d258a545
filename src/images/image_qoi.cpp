// QOI encoding, written for speed: every image sent in a message goes through
// it. The stream is standard QOI, decodable by any QOI decoder.
//
// Large images are cut into bands of rows. A band starts from the true
// previous pixel (the last one of the band before), and only uses index
// entries that it has filled itself, so each band's chunks decode correctly
// after the bands before it: the decoder's index slot holds the most recent
// pixel of that hash, which the band has seen last.
//
// Each band is encoded as several pieces on several threads, and the pieces
// give exactly the bytes of the band encoded in one go: a piece starts where
// the pixel differs from the one before (no run crosses into it), and starts
// with the index the band has there, recalled by walking back over the band.
// A piece needs no pixel after its own, so it can be encoded as soon as its
// rows are written: an encoding can run alongside the decode that makes it.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "http/thread_state.hpp"
#include "images/helper_threads.hpp"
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

using Index = std::array<std::uint32_t, 64>;

inline Px load_px(const std::uint8_t* q, unsigned channels) {
  return Px{q[0], q[1], q[2], channels == 4 ? q[3] : std::uint8_t{255}};
}

// The index of a band that has filled nothing: each slot holds a value of
// another hash, which no pixel of this slot can equal, so it never gives a hit.
Index unfilled_index() {
  Index index{};
  index[0] = pack(Px{0, 0, 0, 35});
  return index;
}

// The index a band holds when it reaches pixel p: in each slot the latest
// pixel before p of that hash, among the pixels from `from` on. The pixels
// the band opens with that equal the pixel before the band are a run and
// never enter the index, so `from` is the first pixel after them.
Index recall_index(const std::uint8_t* from, const std::uint8_t* p, unsigned channels) {
  Index index = unfilled_index();
  std::uint64_t found = 0;
  while (p != from && found != ~std::uint64_t{0}) {
    p -= channels;
    const Px q = load_px(p, channels);
    const unsigned h = qoi_hash(q);
    if (!(found >> h & 1)) {
      found |= std::uint64_t{1} << h;
      index[h] = pack(q);
    }
  }
  return index;
}

// Encodes n pixels starting at px, after the pixel prev and with the index
// start_index; returns the bytes written. Writes up to 3 bytes past its last
// op: out needs that much slack.
template <unsigned C>
std::size_t encode_band(const std::uint8_t* px, std::size_t n, Px prev, const Index& start_index, std::uint8_t* out) {
  Index index = start_index;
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

// Below this many pixels a single thread is quicker than starting more.
constexpr std::size_t kPixelsPerBand = 1u << 18;
constexpr std::size_t kMaxBands = 8;
// Enough pieces that a thread on a slow core takes fewer of them, and that
// little is left to encode once the last rows are written (a few rows of a
// large image); few enough that recalling each piece's index costs next to
// nothing.
constexpr std::size_t kPiecesPerBand = 32;
// Bytes each piece may write past its worst case (see encode_band).
constexpr std::size_t kSlack = 8;
// The encoding scratch space is kept per thread up to this size, so that
// encoding image after image touches no fresh pages; larger images get a
// buffer of their own.
constexpr std::size_t kKeptScratch = 32u << 20;

std::size_t band_count(std::size_t pixels) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({std::size_t{hw}, kMaxBands, pixels / kPixelsPerBand}));
}

}  // namespace

// The pieces of one encoding, shared with the helpers. Where each piece
// starts is settled by the encoding's own thread as rows arrive; a piece
// whose start, end and pixels are settled is ready, and any thread may take
// it. Helpers may come only once the encoding is over: they then find
// nothing left to take and touch nothing else.
class QoiRowEncoder::Pieces final : public HelpedWork {
 public:
  Pieces(const std::uint8_t* px, std::uint32_t width, std::uint32_t height, unsigned channels)
      : px_(px),
        channels_(channels),
        width_(width),
        pixels_(std::size_t{width} * height),
        bands_(band_count(pixels_)),
        per_band_(bands_ == 1 ? 1 : kPiecesPerBand),
        count_(static_cast<unsigned>(bands_ * per_band_)),
        start_(count_ + 1),
        indexed_from_(bands_),
        offset_(count_ + 1),
        written_(count_) {
    start_[count_] = pixels_;
    offset_[count_] = pixels_ * (channels + 1) + count_ * kSlack;  // every piece's worst case, plus slack
  }

  unsigned count() const { return count_; }
  std::size_t scratch_size() const { return offset_[count_]; }
  void set_scratch(std::uint8_t* scratch) { scratch_ = scratch; }

  // Rows [0, rows) are written: settles what they settle and makes the pieces
  // they complete ready. Only the encoding's own thread calls this.
  void rows_done(std::uint32_t rows) {
    const std::size_t avail = std::min(pixels_, std::size_t{rows} * width_);
    for (; settled_ < count_; ++settled_) {
      const std::size_t i = settled_, b = i / per_band_, j = i % per_band_;
      const std::size_t first = band_start(b), last = band_start(b + 1);
      std::size_t s = first;
      if (j > 0) {
        s = std::max({first + (last - first) * j / per_band_, start_[i - 1], scan_});
        while (s < last && s < avail && same_as_before(s)) ++s;
        if (s < last && s >= avail) {
          scan_ = s;  // the next rows tell whether the run goes on
          break;
        }
        scan_ = 0;
        if (j == 1) indexed_from_[b] = after_leading_run(b);
      }
      start_[i] = s;
      offset_[i] = s * (channels_ + 1) + i * kSlack;
    }
    const unsigned was = ready_.load(std::memory_order_relaxed);
    unsigned r = was;
    while (r < count_ && (r + 1 < settled_ || settled_ == count_) && start_[r + 1] <= avail) ++r;
    if (r == was) return;
    ready_.store(r, std::memory_order_release);
    // One helper for each new piece: waking them all, many times an image,
    // would cost this thread more than its own decoding.
    for (unsigned k = was; k < r; ++k) ready_.notify_one();
  }

  void take() override {
    for (;;) {
      unsigned k = next_.load(std::memory_order_acquire);
      if (k >= count_) return;
      const unsigned r = ready_.load(std::memory_order_acquire);
      if (k >= r) {
        ready_.wait(r, std::memory_order_acquire);
        continue;
      }
      if (!next_.compare_exchange_weak(k, k + 1, std::memory_order_acq_rel)) continue;
      encode(k);
      done_.fetch_add(1, std::memory_order_release);
      done_.notify_all();
    }
  }

  // No piece is taken from now on; returns once the pieces taken are done.
  void stop() {
    const unsigned taken = next_.exchange(count_, std::memory_order_acq_rel);
    ready_.store(count_, std::memory_order_release);
    ready_.notify_all();
    wait_done(taken);
  }

  void wait_done(unsigned n) {
    for (unsigned d; (d = done_.load(std::memory_order_acquire)) < n;) done_.wait(d, std::memory_order_acquire);
  }

  // The stream, once every piece is done.
  std::vector<std::uint8_t> assemble(std::uint32_t width, std::uint32_t height) const {
    std::size_t total = 14 + 8;
    for (std::size_t w : written_) total += w;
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
                                     static_cast<std::uint8_t>(channels_),
                                     0};  // sRGB with linear alpha
    out.insert(out.end(), header, header + 14);
    for (unsigned k = 0; k < count_; ++k)
      out.insert(out.end(), scratch_ + offset_[k], scratch_ + offset_[k] + written_[k]);
    static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    out.insert(out.end(), kEnd, kEnd + 8);
    return out;
  }

 private:
  const std::uint8_t* at(std::size_t i) const { return px_ + i * channels_; }
  bool same_as_before(std::size_t i) const { return std::memcmp(at(i), at(i - 1), channels_) == 0; }
  std::size_t band_start(std::size_t b) const { return pixels_ * b / bands_; }

  // The first pixel of band b that differs from the pixel before the band.
  std::size_t after_leading_run(std::size_t b) const {
    const std::size_t first = band_start(b), last = band_start(b + 1);
    const std::uint32_t before = b > 0 ? pack(load_px(at(first - 1), channels_)) : pack(Px{0, 0, 0, 255});
    std::size_t f = first;
    while (f < last && pack(load_px(at(f), channels_)) == before) ++f;
    return f;
  }

  void encode(unsigned k) {
    const std::size_t s = start_[k];
    const Px prev = s > 0 ? load_px(at(s - 1), channels_) : Px{0, 0, 0, 255};
    const bool band_opens = k % per_band_ == 0;
    const std::size_t from = band_opens ? s : indexed_from_[k / per_band_];
    const Index index = s > from ? recall_index(at(from), at(s), channels_) : unfilled_index();
    const std::size_t n = start_[k + 1] - s;
    written_[k] = channels_ == 4 ? encode_band<4>(at(s), n, prev, index, scratch_ + offset_[k])
                                 : encode_band<3>(at(s), n, prev, index, scratch_ + offset_[k]);
  }

  const std::uint8_t* const px_;
  const unsigned channels_;
  const std::size_t width_, pixels_, bands_, per_band_;
  const unsigned count_;
  std::uint8_t* scratch_ = nullptr;
  // Piece k covers pixels start_[k] to start_[k + 1] and writes at offset_[k];
  // band b indexes its pixels from indexed_from_[b] on. Written by the
  // encoding's thread before the pieces concerned are made ready.
  std::vector<std::size_t> start_, indexed_from_, offset_;
  // Written by whoever encodes the piece, read once all are done.
  std::vector<std::size_t> written_;
  // The starts settled so far, and where the search for the next one stopped.
  unsigned settled_ = 1;
  std::size_t scan_ = 0;
  // Pieces [0, ready_) may be taken; next_ is the next to take.
  std::atomic<unsigned> ready_{0}, next_{0}, done_{0};
};

namespace {

// Per thread, the scratch space kept for the next encoding, and whether an
// encoding of this thread is using it.
struct KeptScratch {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  bool in_use = false;
};
using Kept = http::PerThread<KeptScratch>;

}  // namespace

bool QoiRowEncoder::runs_in_parallel(std::uint32_t width, std::uint32_t height) {
  return band_count(std::size_t{width} * height) > 1;
}

QoiRowEncoder::QoiRowEncoder(const std::uint8_t* px, std::uint32_t width, std::uint32_t height, unsigned channels)
    : width_(width), height_(height), pieces_(std::make_shared<Pieces>(px, width, height, channels)) {
  // Scratch space, not zeroed: only what the pieces write is ever read.
  const std::size_t need = pieces_->scratch_size();
  KeptScratch* kept = need <= kKeptScratch ? Kept::get() : nullptr;
  if (kept && !kept->in_use) {
    if (kept->size < need) {
      kept->bytes.reset(new std::uint8_t[need]);
      kept->size = need;
    }
    kept->in_use = true;
    uses_kept_ = true;
    pieces_->set_scratch(kept->bytes.get());
  } else {
    own_scratch_.reset(new std::uint8_t[need]);
    pieces_->set_scratch(own_scratch_.get());
  }
  // Every thread, this one included, takes the next ready piece nobody has
  // taken, and this one waits for the pieces, not for the helpers: on a busy
  // machine a helper that starts late finds nothing left and holds up nothing.
  if (pieces_->count() > 1)
    lend_helpers(pieces_, std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), pieces_->count()) - 1);
}

QoiRowEncoder::~QoiRowEncoder() {
  if (!finished_) pieces_->stop();
  if (uses_kept_)
    if (KeptScratch* kept = Kept::get()) kept->in_use = false;
}

void QoiRowEncoder::rows_done(std::uint32_t rows) { pieces_->rows_done(rows); }

std::vector<std::uint8_t> QoiRowEncoder::finish() {
  pieces_->rows_done(height_);
  pieces_->take();
  pieces_->wait_done(pieces_->count());
  finished_ = true;
  return pieces_->assemble(width_, height_);
}

std::vector<std::uint8_t> qoi_encode_rgb(const std::uint8_t* px, std::uint32_t width, std::uint32_t height,
                                         unsigned channels) {
  return QoiRowEncoder(px, width, height, channels).finish();
}

}  // namespace images::image_detail
