// A growable byte buffer that does not zero what it is about to overwrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace wire {

class Buffer {
 public:
  Buffer() = default;
  // Copies only the used bytes. An empty source leaves the copy with no allocation, because append
  // returns early on zero bytes.
  Buffer(const Buffer& o) { append(o.data(), o.size()); }
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  // Taking the argument by value lets this one operator serve both copy and move assignment. After
  // the swap the old storage belongs to o and is freed by o's destructor.
  Buffer& operator=(Buffer o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~Buffer() { std::free(data_); }

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Keeps the allocation, so refilling up to the old capacity does not reallocate.
  void clear() { size_ = 0; }

  // Room for at least n more bytes; returns where they start.
  std::uint8_t* reserve_extra(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_ + size_;
  }
  // Marks n bytes written at the pointer reserve_extra returned.
  void commit(std::size_t n) { size_ += n; }
  // end must point into this buffer's storage, at or after data_ and within capacity, typically
  // just past bytes written after reserve_extra.
  void set_end(const std::uint8_t* end) { size_ = static_cast<std::size_t>(end - data_); }

  void push_back(std::uint8_t b) {
    if (size_ == cap_) grow(1);
    data_[size_++] = b;
  }
  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(reserve_extra(n), p, n);
    size_ += n;
  }

  friend bool operator==(const Buffer& a, const Buffer& b) {
    // The size-zero test keeps memcmp from being handed the null pointer of a buffer that never
    // allocated.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  // Capacity doubles from a first 64 but never drops below size_ + n. With cap 64, size 60 and n
  // 100, want is 160 and doubling gives only 128, so 160 is used. realloc may move the data, so
  // pointers from earlier reserve_extra calls go stale. The added bytes are left uninitialised.
  void grow(std::size_t n) {
    std::size_t want = size_ + n;
    std::size_t cap = cap_ ? cap_ * 2 : 64;
    if (cap < want) cap = want;
    auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace wire
