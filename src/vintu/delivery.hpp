// Delivery state of the reliable channel: the send history kept until the
// server acknowledges it, and the receive side that hands the server's numbered
// messages on in order, exactly once, and says what is missing.
//
// Plain objects without I/O; the read and write tasks drive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vintu/frames.hpp"
#include "wire/buffer.hpp"

namespace vintu {

// A lock that a failure inside it left in an unknown state.
struct LockError {};

// A mutex around a value; a failure while it is held poisons it for good.
template <class T>
class PoisonableLock {
 public:
  template <class F>
  auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), LockError> {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::unexpected(LockError{});
    try {
      if constexpr (std::is_void_v<decltype(f(value_))>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(LockError{});
    }
  }
  void poison() {
    std::lock_guard guard(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

using Clock = std::chrono::steady_clock;

// A gap that has stayed open longer than this makes the connection unhealthy.
inline constexpr auto kMissingDeadline = std::chrono::seconds(120);

// A message numbered this far beyond the expected one is not a gap to wait
// for: recording it would make the missing set (and every acknowledgement)
// as large as the gap.
inline constexpr u64 kMaxGap = 1u << 16;

enum class Health { Healthy, Overdue };

// Records every number from `from` to `to` (both included) as missing now.
void insert_missing_range(std::map<u64, Clock::time_point>& missing, u64 from,
                          u64 to, Clock::time_point now);

template <class M>
struct RecvState {
  u64 next = 1;
  std::map<u64, M> buffer;
  std::map<u64, Clock::time_point> missing;
};

struct SendState {
  std::map<u64, wire::Buffer> history;
  u64 acked = 0;  // the highest rx_contig the peer has acknowledged
};

template <class M>
struct Received {
  // Room for one in place: the usual in-order message costs no allocation.
  boost::container::small_vector<M, 1> deliver;
  std::optional<Ack> ack;
};

// Why a received message was refused.
struct RecvError {
  enum Kind { Lock, GapTooLarge } kind;
  u64 seq = 0;
  u64 expected = 0;
};

template <class M>
class State {
 public:
  std::expected<Received<M>, RecvError> process_recv_msg(u64 seq, M msg,
                                                         Clock::time_point now = Clock::now()) {
    std::optional<RecvError> refused;
    auto r = recv_.with([&](RecvState<M>& s) -> Received<M> {
      Received<M> out;
      if (seq < s.next) return out;
      if (seq == s.next) {
        out.deliver.push_back(std::move(msg));
        s.next = seq + 1;
        for (auto it = s.buffer.find(s.next); it != s.buffer.end(); it = s.buffer.find(s.next)) {
          out.deliver.push_back(std::move(it->second));
          s.buffer.erase(it);
          ++s.next;
        }
        s.missing.erase(s.missing.lower_bound(seq), s.missing.lower_bound(s.next));
      } else {
        if (seq - s.next > kMaxGap) {
          refused = RecvError{RecvError::GapTooLarge, seq, s.next};
          return out;
        }
        if (s.buffer.contains(seq)) {
          out.ack = ack_of(s);
          return out;
        }
        s.buffer.emplace(seq, std::move(msg));
        insert_missing_range(s.missing, s.next, seq - 1, now);
      }
      out.ack = ack_of(s);
      return out;
    });
    if (!r) return std::unexpected(RecvError{RecvError::Lock});
    if (refused) return std::unexpected(*refused);
    return std::move(*r);
  }

  std::expected<Health, LockError> sanity_check(Clock::time_point now = Clock::now()) {
    return recv_.with([&](RecvState<M>& s) {
      for (const auto& [n, at] : s.missing)
        if (now - at > kMissingDeadline) return Health::Overdue;
      return Health::Healthy;
    });
  }

  // Takes the frame over; a frame the peer has acknowledged already (it was
  // recorded after being sent) is not kept.
  std::expected<void, LockError> insert_in_history(u64 seq, wire::Buffer&& frame) {
    return send_.with([&](SendState& s) {
      if (seq > s.acked) s.history.insert_or_assign(seq, std::move(frame));
    });
  }

  std::expected<std::vector<u64>, LockError> history_ids() {
    return send_.with([](SendState& s) {
      std::vector<u64> ids;
      ids.reserve(s.history.size());
      for (const auto& [n, _] : s.history) ids.push_back(n);
      return ids;
    });
  }

  std::expected<std::vector<wire::Buffer>, LockError> get_from_history(const std::vector<u64>& ids) {
    return send_.with([&](SendState& s) {
      std::vector<wire::Buffer> frames;
      for (auto n : ids)
        if (auto it = s.history.find(n); it != s.history.end()) frames.push_back(it->second);
      return frames;
    });
  }

  // The number and size of the biggest frame still held: the one a peer that
  // refuses a message for its size is refusing.
  std::expected<std::optional<std::pair<u64, std::size_t>>, LockError> largest_in_history() {
    return send_.with([](SendState& s) {
      std::optional<std::pair<u64, std::size_t>> largest;
      for (const auto& [n, frame] : s.history)
        if (!largest || frame.size() > largest->second) largest.emplace(n, frame.size());
      return largest;
    });
  }

  // Drops what the server has acknowledged; returns the numbers it reports
  // missing that are still held, for re-sending.
  std::expected<std::vector<u64>, LockError> process_peer_ack(const Ack& ack);

  // For tests and fault injection.
  void poison_recv() { recv_.poison(); }
  void poison_send() { send_.poison(); }

 private:
  static Ack ack_of(const RecvState<M>& s) {
    Ack a;
    a.rx_contig = s.next - 1;
    a.missing.reserve(s.missing.size());
    for (const auto& [n, _] : s.missing) a.missing.push_back(n);
    return a;
  }

  PoisonableLock<RecvState<M>> recv_;
  PoisonableLock<SendState> send_;
};

// Removes acknowledged frames and picks the missing numbers still held.
std::vector<u64> apply_peer_ack(SendState& s, const Ack& ack);

template <class M>
std::expected<std::vector<u64>, LockError> State<M>::process_peer_ack(const Ack& ack) {
  return send_.with([&](SendState& s) { return apply_peer_ack(s, ack); });
}

}  // namespace vintu
