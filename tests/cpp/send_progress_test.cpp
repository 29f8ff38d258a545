// When the client's own bytes count as a sign of life: only when the peer
// takes them while more wait to leave.
#include <gtest/gtest.h>

#include <vector>

#include "vintu/send_progress.hpp"

namespace {

using vintu::SendProgress;
using vintu::SendQueue;

TEST(SendProgress, BytesTakenCountOnlyWhileABacklogWaits) {
  struct Case {
    const char* name;
    std::vector<SendQueue> looks;
    std::vector<bool> moved;  // one answer a look
  };
  const Case cases[] = {
      {"the first look only sets the mark", {{100, true}}, {false}},
      {"a backlog that keeps moving", {{0, true}, {10, true}, {25, true}}, {false, true, true}},
      {"a backlog that stopped: the peer no longer reads", {{0, true}, {10, true}, {10, true}}, {false, true, false}},
      // A stopped peer's kernel still takes a ping or a small request at once.
      {"bytes taken with nothing waiting", {{0, false}, {10, false}, {30, false}}, {false, false, false}},
      {"a backlog that began after the last look", {{0, false}, {10, true}}, {false, true}},
      {"the last of a backlog taken", {{0, true}, {10, false}, {20, false}}, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendProgress progress;
    for (std::size_t i = 0; i < c.looks.size(); ++i) EXPECT_EQ(progress.moved(c.looks[i]), c.moved[i]) << "look " << i;
  }
}

}  // namespace
