// Whether what the client sends is still leaving: the other half of telling a
// slow link from a dead peer.
//
// While a long message goes up, a peer that answers only whole messages says
// nothing, and the client's own ping waits behind the message in the same
// frame stream, so no pong can come either. The read side's silence limit
// would then cut every message that takes longer than the limit on the wire
// and send it again, without end. Bytes the peer keeps taking while the
// client has more to send are a sign of life, as arriving bytes are.
//
// Only bytes taken while a backlog waits count. A peer whose process has
// stopped still has a kernel that takes a ping or a small request at once;
// that says nothing of the peer. A backlog that keeps moving does: the peer's
// kernel opens its window only as the link carries bytes and the peer reads
// them. A peer that stops reading is then found at the silence limit after
// its buffers, and the link's, have filled.
//
// Plain state: the caller takes the looks (the connection's socket and its
// write buffer) and acts on the answer.
#pragma once

#include <cstdint>
#include <optional>

namespace vintu {

// One look at the sending side of a connection.
struct SendQueue {
  std::uint64_t taken = 0;  // bytes the peer has acknowledged since the connection began
  bool backlog = false;     // bytes wait to leave: in the client's write buffer, or queued unsent in the kernel
};

class SendProgress {
 public:
  // Takes a look; true when the peer took bytes since the last look while
  // there was a backlog at either look. The first look only sets the mark.
  bool moved(const SendQueue& now) {
    const bool moved = last_ && now.taken > last_->taken && (now.backlog || last_->backlog);
    last_ = now;
    return moved;
  }

 private:
  std::optional<SendQueue> last_;
};

}  // namespace vintu
