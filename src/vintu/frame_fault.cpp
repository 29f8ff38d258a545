/*
 * Builds the readable text of a frame fault and of a streak of connections ending on the same
 * fault.
 */
#include "vintu/frame_fault.hpp"

#include <fmt/format.h>

namespace vintu::client {

std::string to_string(const FrameFault& f) {
  if (f.direction == FrameFault::Incoming) {
    if (f.seq) return fmt::format("message {} from the server cannot be decoded: {}", *f.seq, f.reason);
    return "a message from the server cannot be decoded: " + f.reason;
  }
  // An empty close reason falls back to the close code, which reads "close code 1009".
  const std::string why = f.reason.empty() ? fmt::format("close code {}", kCloseMessageTooBig) : f.reason;
  if (f.seq) return fmt::format("the server refuses message {} ({} bytes) as too big: {}", *f.seq, f.size, why);
  return "the server refuses a message as too big: " + why;
}

std::string FaultStreak::describe() const {
  // With no fault recorded the streak has nothing to describe, so the text is empty.
  if (!last_) return {};
  return fmt::format("{}, on {} connections in a row", to_string(*last_), count_);
}

}  // namespace vintu::client
