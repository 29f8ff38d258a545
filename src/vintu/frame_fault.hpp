// A frame that ends every connection it travels on: a message from the server
// that cannot be decoded, or one of ours that the server refuses for its size.
// Reconnecting sends it again, so it ends the next connection too; the
// connection manager counts such ends to know when to stop trying.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "vintu/frames.hpp"

namespace vintu::client {

// How many connections in a row may end on the same frame before the channel
// gives up on it.
inline constexpr unsigned kFrameFaultLimit = 3;

// The WebSocket close code of a message too big for the peer to take.
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

struct FrameFault {
  enum Direction { Incoming, Outgoing };
  Direction direction = Incoming;
  // The frame's number; unknown when not even the head of an incoming frame
  // reads, or when no frame of ours is held to blame.
  std::optional<u64> seq;
  std::size_t size = 0;  // of an outgoing frame
  std::string reason;    // the decoding error, or the server's close reason

  bool same_frame(const FrameFault& o) const { return direction == o.direction && seq == o.seq; }
};

// "message 7 from the server cannot be decoded: ...".
std::string to_string(const FrameFault& f);

// Counts the connections in a row that ended on the same frame.
class FaultStreak {
 public:
  // One connection's end: on `fault`, or (nothing) on anything else. True once
  // `limit` connections in a row have ended on the same frame.
  bool record(std::optional<FrameFault> fault, unsigned limit) {
    if (!fault) {
      last_.reset();
      count_ = 0;
      return false;
    }
    count_ = last_ && last_->same_frame(*fault) ? count_ + 1 : 1;
    last_ = std::move(fault);
    return count_ >= limit;
  }

  // What ended the connections of the streak, and how many they were.
  std::string describe() const;

 private:
  std::optional<FrameFault> last_;
  unsigned count_ = 0;
};

}  // namespace vintu::client
