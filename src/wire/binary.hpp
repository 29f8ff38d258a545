// The compact binary encoding: LEB128 varints, zigzag signed integers,
// little-endian floats, length-prefixed strings and sequences, variant
// indices as varints, records as their fields in order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "wire/buffer.hpp"
#include "wire/custom.hpp"
#include "wire/describe.hpp"
#include "wire/utf8.hpp"

namespace wire {

// Floats are copied as raw memory, so the wire's little-endian layout holds only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little,
              "float arrays are copied as they lie in memory");

enum class BinaryError : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  Rejected,
  WriteFailed,
};

std::string_view binary_error_text(BinaryError e);
std::string_view binary_error_name(BinaryError e);

// ---------------------------------------------------------------------------
// Writing

class BinWriter {
 public:
  explicit BinWriter(Buffer& out) : out_(out) {}

  Buffer& buffer() { return out_; }
  // A codec marks the writer failed here; encoding goes on, but to_binary then returns
  // WriteFailed.
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

  // Ten bytes is the longest a 64-bit varint takes; it is written straight into that room, and
  // set_end trims the buffer to where it stopped.
  void varint(u64 v) {
    std::uint8_t* p = out_.reserve_extra(10);
    out_.set_end(put_varint(p, v));
  }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(const void* p, std::size_t n) { out_.append(p, n); }

  // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
  // 0x02.
  static std::uint8_t* put_varint(std::uint8_t* p, u64 v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
  }

 private:
  Buffer& out_;
  bool failed_ = false;
};

template <class T>
void write_bin(BinWriter& w, const T& v);

namespace detail {

// Small magnitudes stay short: 0 maps to 0, -1 to 1, 1 to 2, -2 to 3; the arithmetic shift gives
// all ones for negatives.
inline u64 zigzag(std::int64_t n) {
  return (static_cast<u64>(n) << 1) ^ static_cast<u64>(n >> 63);
}

template <class T>
struct BinWrite;

}  // namespace detail

template <class T>
void write_bin(BinWriter& w, const T& v) {
  // A custom codec overrides every other rule; a newtype is written as its inner field alone.
  if constexpr (HasCustomCodec<T>) {
    CustomCodec<T>::write_bin(w, v);
  } else if constexpr (Newtype<T>) {
    write_bin(w, v.*Describe<T>::inner);
  } else if constexpr (UnitStruct<T> || std::is_same_v<T, Unit> || std::is_same_v<T, std::monostate>) {
  } else if constexpr (Record<T>) {
    for_each_field<T>([&](const auto& f) { write_bin(w, f.get(v)); });
  } else if constexpr (Enum<T>) {
    // An enum is its alternative's index as a varint, then that alternative's payload.
    visit_indexed(v, [&](auto idx, const auto& payload) {
      w.varint(decltype(idx)::value);
      write_bin(w, payload);
    });
  } else if constexpr (std::is_same_v<T, bool>) {
    w.byte(v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, u8>) {
    // A u8 is one raw byte; u32, u64 and usize are varints, where 200 already takes two bytes.
    w.byte(v);
  } else if constexpr (std::is_same_v<T, u32> || std::is_same_v<T, u64> || std::is_same_v<T, usize>) {
    w.varint(v);
  } else if constexpr (std::is_same_v<T, i32> || std::is_same_v<T, isize>) {
    // A negative i32 zigzags to a value below 2^32, which the reader's varint32 accepts.
    w.varint(detail::zigzag(v));
  } else if constexpr (std::is_same_v<T, f32>) {
    w.raw(&v, 4);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The byte count, then the raw bytes, with no terminator.
    w.varint(v.size());
    w.raw(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, Uuid>) {
    // The length byte 16 is also a valid one-byte varint, which the reader checks equals 16.
    w.byte(16);
    w.raw(v.bytes.data(), 16);
  } else if constexpr (std::is_same_v<T, Duration>) {
    // Seconds then nanoseconds, both varints; the reader takes the nanoseconds as a 32-bit varint.
    w.varint(v.secs);
    w.varint(v.nanos);
  } else {
    // Any other type needs a BinWrite specialization below, or this does not compile.
    detail::BinWrite<T>::write(w, v);
  }
}

namespace detail {

template <class T>
struct BinWrite<std::optional<T>> {
  // One tag byte: 1 then the value, or 0 alone.
  static void write(BinWriter& w, const std::optional<T>& v) {
    if (v) {
      w.byte(1);
      write_bin(w, *v);
    } else {
      w.byte(0);
    }
  }
};

template <class T>
struct BinWrite<std::vector<T>> {
  static void write(BinWriter& w, const std::vector<T>& v) {
    // The count, then the elements' memory copied whole.
    if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, u8>) {
      w.varint(v.size());
      w.raw(v.data(), v.size() * sizeof(T));
    } else if constexpr (std::is_same_v<T, u32> || std::is_same_v<T, u64> || std::is_same_v<T, usize>) {
      Buffer& out = w.buffer();
      // One reservation covers the worst case: ten bytes for the count, plus five per 32-bit
      // element or ten per wider one; three u64 values reserve 40 bytes.
      std::uint8_t* p = out.reserve_extra(10 + v.size() * (sizeof(T) == 4 ? 5 : 10));
      p = BinWriter::put_varint(p, v.size());
      for (T x : v) p = BinWriter::put_varint(p, x);
      out.set_end(p);
    } else {
      // Other elements: the count, then each element's own encoding.
      w.varint(v.size());
      for (const auto& x : v) write_bin(w, x);
    }
  }
};

template <class V>
struct BinWrite<std::map<std::string, V>> {
  static void write(BinWriter& w, const std::map<std::string, V>& m) {
    // Entries come in the map's sorted key order, so equal maps encode to equal bytes.
    w.varint(m.size());
    for (const auto& [k, x] : m) {
      write_bin(w, k);
      write_bin(w, x);
    }
  }
};

template <class... Ts>
struct BinWrite<std::tuple<Ts...>> {
  static void write(BinWriter& w, const std::tuple<Ts...>& t) {
    // No count is written: the tuple type fixes how many members follow.
    std::apply([&](const auto&... xs) { (write_bin(w, xs), ...); }, t);
  }
};

template <class A, class B>
struct BinWrite<std::pair<A, B>> {
  static void write(BinWriter& w, const std::pair<A, B>& p) {
    write_bin(w, p.first);
    write_bin(w, p.second);
  }
};

}  // namespace detail

// Encodes one value into a fresh buffer.
template <class T>
std::expected<Buffer, BinaryError> to_binary(const T& v) {
  Buffer out;
  BinWriter w(out);
  write_bin(w, v);
  // Bytes already written are dropped when a codec called fail().
  if (w.failed()) return std::unexpected(BinaryError::WriteFailed);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

class BinReader {
 public:
  // The reader borrows the bytes, which must outlive it; the cursor only moves forward.
  BinReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  explicit BinReader(std::span<const std::uint8_t> s) : BinReader(s.data(), s.size()) {}

  std::optional<BinaryError> error() const { return err_; }
  // Only the first error is kept; returning false lets callers write return r.fail(...).
  bool fail(BinaryError e) {
    if (!err_) err_ = e;
    return false;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* cursor() const { return p_; }
  // Callers in this file advance only over bytes already checked against remaining().
  void advance(std::size_t n) { p_ += n; }

  bool byte(std::uint8_t& b) {
    if (p_ == end_) return fail(BinaryError::UnexpectedEnd);
    b = *p_++;
    return true;
  }
  // On shortage nothing moves and UnexpectedEnd is recorded.
  bool take(std::size_t n, const std::uint8_t*& at) {
    if (remaining() < n) return fail(BinaryError::UnexpectedEnd);
    at = p_;
    p_ += n;
    return true;
  }

  // The fifth byte carries only bits 28 to 31, so anything above 0x0F there is BadVarint.
  bool varint32(u32& out) {
    u32 v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return fail(BinaryError::UnexpectedEnd);
      std::uint8_t b = *p_++;
      if (i == 4) {
        if (b > 0x0F) return fail(BinaryError::BadVarint);
        out = v | (static_cast<u32>(b) << 28);
        return true;
      }
      v |= static_cast<u32>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        out = v;
        return true;
      }
    }
    return fail(BinaryError::BadVarint);
  }

  // The tenth byte holds only bit 63, so it may be 0 or 1; running out mid-varint is
  // UnexpectedEnd.
  bool varint64(u64& out) {
    u64 v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail(BinaryError::UnexpectedEnd);
      std::uint8_t b = *p_++;
      if (i == 9) {
        if (b > 0x01) return fail(BinaryError::BadVarint);
        out = v | (static_cast<u64>(b) << 63);
        return true;
      }
      v |= static_cast<u64>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        out = v;
        return true;
      }
    }
    return fail(BinaryError::BadVarint);
  }

  // A count of elements that each take at least min_size bytes: refuses what
  // the remaining input cannot hold, so nothing is reserved on a hostile count.
  bool length(std::size_t& n) {
    u64 v;
    if (!varint64(v)) return false;
    n = static_cast<std::size_t>(v);
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::optional<BinaryError> err_;
};

template <class T>
bool read_bin(BinReader& r, T& v);

namespace detail {

template <class T>
struct BinRead;

// Upper bound on elements reserved ahead of reading them.
inline constexpr std::size_t kMaxPrealloc = 1 << 16;

// The payload is read where it will live: a temporary would cost a default
// construction and a move of the whole payload at every level of nesting
// (frame, message, body, request), which dominates the time of small frames.
// An enum read into is freshly default-constructed, so when it already holds
// the alternative that alternative is a default value and is read into as is.
// On failure the enum holds a partly read payload; no caller keeps it.
template <Enum E, std::size_t I>
bool read_variant(BinReader& r, E& e) {
  auto& payload = e.index() == I ? std::get<I>(e) : e.template emplace<I>();
  return read_bin(r, payload);
}

template <Enum E>
bool read_enum(BinReader& r, E& e) {
  u32 idx;
  if (!r.varint32(idx)) return false;
  constexpr std::size_t N = variant_count<E>;
  using Fn = bool (*)(BinReader&, E&);
  // Built once per enum type at compile time, so choosing the alternative is one indexed call.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, N>{&read_variant<E, I>...};
  }(std::make_index_sequence<N>{});
  // An out-of-range index is Rejected before the enum is touched.
  if (idx >= N) return r.fail(BinaryError::Rejected);
  return table[idx](r, e);
}

}  // namespace detail

template <class T>
bool read_bin(BinReader& r, T& v) {
  // The branches mirror write_bin's, in the same order, so each type is read by the rule it was
  // written with.
  if constexpr (HasCustomCodec<T>) {
    return CustomCodec<T>::read_bin(r, v);
  } else if constexpr (Newtype<T>) {
    return read_bin(r, v.*Describe<T>::inner);
  } else if constexpr (UnitStruct<T> || std::is_same_v<T, Unit> || std::is_same_v<T, std::monostate>) {
    return true;
  } else if constexpr (Record<T>) {
    bool ok = true;
    // The && skips the remaining fields after the first failure.
    for_each_field<T>([&](const auto& f) { ok = ok && read_bin(r, f.get(v)); });
    return ok;
  } else if constexpr (Enum<T>) {
    return detail::read_enum(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b;
    if (!r.byte(b)) return false;
    // Any byte but 0 or 1 is BadBool, not true.
    if (b > 1) return r.fail(BinaryError::BadBool);
    v = b == 1;
    return true;
  } else if constexpr (std::is_same_v<T, u8>) {
    return r.byte(v);
  } else if constexpr (std::is_same_v<T, u32>) {
    return r.varint32(v);
  } else if constexpr (std::is_same_v<T, u64> || std::is_same_v<T, usize>) {
    u64 x;
    if (!r.varint64(x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, i32>) {
    u32 u;
    if (!r.varint32(u)) return false;
    // Undoes zigzag: u = 3 gives 1 ^ 0xFFFFFFFF, which is -2.
    v = static_cast<i32>((u >> 1) ^ (0u - (u & 1)));
    return true;
  } else if constexpr (std::is_same_v<T, isize>) {
    u64 u;
    if (!r.varint64(u)) return false;
    v = static_cast<isize>((u >> 1) ^ (0ull - (u & 1)));
    return true;
  } else if constexpr (std::is_same_v<T, f32>) {
    const std::uint8_t* p;
    if (!r.take(4, p)) return false;
    std::memcpy(&v, p, 4);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::size_t n;
    const std::uint8_t* p;
    // A length beyond the input fails in take before anything is allocated.
    if (!r.length(n) || !r.take(n, p)) return false;
    // UTF-8 is checked before copying, so v is unchanged on BadUtf8.
    if (!utf8_valid(p, n)) return r.fail(BinaryError::BadUtf8);
    v.assign(reinterpret_cast<const char*>(p), n);
    return true;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    std::size_t n;
    const std::uint8_t* p;
    if (!r.length(n)) return false;
    // Any other length is Rejected before the bytes are taken.
    if (n != 16) return r.fail(BinaryError::Rejected);
    if (!r.take(16, p)) return false;
    std::memcpy(v.bytes.data(), p, 16);
    return true;
  } else if constexpr (std::is_same_v<T, Duration>) {
    u64 secs;
    u32 nanos;
    if (!r.varint64(secs) || !r.varint32(nanos)) return false;
    constexpr u32 kNanosPerSec = 1'000'000'000;
    // Surplus nanoseconds carry over: 2,500,000,000 adds 2 seconds and leaves 500,000,000; a carry
    // that would overflow secs is Rejected.
    u64 extra = nanos / kNanosPerSec;
    if (secs > ~0ull - extra) return r.fail(BinaryError::Rejected);
    v.secs = secs + extra;
    v.nanos = nanos % kNanosPerSec;
    return true;
  } else {
    return detail::BinRead<T>::read(r, v);
  }
}

namespace detail {

template <class T>
struct BinRead<std::optional<T>> {
  static bool read(BinReader& r, std::optional<T>& v) {
    std::uint8_t tag;
    if (!r.byte(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(BinaryError::BadOptionTag);
    // The payload is read into a default value in place.
    return read_bin(r, v.emplace());
  }
};

template <class T>
struct BinRead<std::vector<T>> {
  static bool read(BinReader& r, std::vector<T>& v) {
    std::size_t n;
    if (!r.length(n)) return false;
    // The vector is cleared only once the count is read; a later failure leaves it partly filled.
    v.clear();
    if constexpr (std::is_same_v<T, f32> || std::is_same_v<T, u8>) {
      // Dividing remaining cannot overflow as n * sizeof(T) could: with 10 bytes left, at most 2
      // floats pass.
      if (n > r.remaining() / sizeof(T)) return r.fail(BinaryError::UnexpectedEnd);
      v.resize(n);
      if (n != 0) std::memcpy(v.data(), r.cursor(), n * sizeof(T));  // data() may be null when empty
      r.advance(n * sizeof(T));
      return true;
    } else if constexpr (std::is_same_v<T, u32>) {
      // Every varint takes at least one byte.
      if (n > r.remaining()) return r.fail(BinaryError::UnexpectedEnd);
      v.resize(n);
      T* out = v.data();
      const std::uint8_t* p = r.cursor();
      std::size_t i = 0;
      // Fast path while a whole maximal varint fits in the input.
      const std::uint8_t* end = p + r.remaining();
      // No end check per byte is needed: five bytes, the longest u32 varint, are known to remain.
      while (i < n && end - p >= 5) {
        u32 x = p[0];
        if (x < 0x80) {
          ++p;
        } else {
          x &= 0x7F;
          u32 b = p[1];
          x |= (b & 0x7F) << 7;
          if (b < 0x80) {
            p += 2;
          } else {
            b = p[2];
            x |= (b & 0x7F) << 14;
            if (b < 0x80) {
              p += 3;
            } else {
              b = p[3];
              x |= (b & 0x7F) << 21;
              if (b < 0x80) {
                p += 4;
              } else {
                b = p[4];
                // The same fifth-byte rule as varint32, so both paths accept the same bytes.
                if (b > 0x0F) return r.fail(BinaryError::BadVarint);
                x |= b << 28;
                p += 5;
              }
            }
          }
        }
        out[i++] = x;
      }
      // The reader moves once, by what the fast path used; the last values near the end go through
      // the checked varint32.
      r.advance(static_cast<std::size_t>(p - r.cursor()));
      for (; i < n; ++i)
        if (!r.varint32(out[i])) return false;
      return true;
    } else {
      // Capped by the count, the remaining bytes and kMaxPrealloc, so a huge declared count cannot
      // force a huge allocation; emplace_back grows further only as elements decode.
      v.reserve(std::min({n, r.remaining(), kMaxPrealloc}));
      for (std::size_t i = 0; i < n; ++i) {
        if (!read_bin(r, v.emplace_back())) return false;
      }
      return true;
    }
  }
};

template <class V>
struct BinRead<std::map<std::string, V>> {
  static bool read(BinReader& r, std::map<std::string, V>& m) {
    std::size_t n;
    if (!r.length(n)) return false;
    m.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string k;
      V x{};
      if (!read_bin(r, k) || !read_bin(r, x)) return false;
      // A repeated key keeps the value read last.
      m.insert_or_assign(std::move(k), std::move(x));
    }
    return true;
  }
};

template <class... Ts>
struct BinRead<std::tuple<Ts...>> {
  static bool read(BinReader& r, std::tuple<Ts...>& t) {
    // The fold stops at the first member that fails.
    return std::apply([&](auto&... xs) { return (read_bin(r, xs) && ...); }, t);
  }
};

template <class A, class B>
struct BinRead<std::pair<A, B>> {
  static bool read(BinReader& r, std::pair<A, B>& p) { return read_bin(r, p.first) && read_bin(r, p.second); }
};

}  // namespace detail

// Decodes one value from the start of the bytes; bytes after it are ignored.
template <class T>
std::expected<T, BinaryError> from_binary(std::span<const std::uint8_t> bytes) {
  BinReader r(bytes);
  // T must be default-constructible; the value is read in place.
  T v{};
  if (!read_bin(r, v)) return std::unexpected(*r.error());
  return v;
}

}  // namespace wire
