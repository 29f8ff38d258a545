// The delivery state without sockets: ordering, acknowledgements, history.
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "vintu/delivery.hpp"

namespace {

using vintu::Ack;
using vintu::Clock;
using vintu::Health;
using vintu::State;
using wire::u64;

// A received message is just its number here.
using Msg = int;

// Drives the delivery State directly, with each message being its own sequence number as an int.
// The receive half delivers numbers in order and buffers early ones until the gap closes. Each
// call returns the run delivered plus an acknowledgement of the highest contiguous number and the
// numbers still missing. The send half keeps a history of sent frames by number, which peer
// acknowledgements prune and retransmission requests read back. Poisoning one half makes only that
// half's calls fail.
struct Step {
  u64 seq;
  std::vector<Msg> delivered;
  std::optional<Ack> ack;
};

TEST(DeliveryState, InOrderDeliveryAndAcknowledgements) {
  State<Msg> s;
  // Trace: 3 arrives first, so 1 and 2 are missing and nothing is delivered. 5 adds 4 to the
  // missing set. 1 delivers alone because 2 is still absent. 2 releases the buffered 3. 4 releases
  // 5 and leaves the missing set empty.
  const Step steps[] = {
      {3, {}, Ack{0, {1, 2}}},
      {5, {}, Ack{0, {1, 2, 3, 4}}},  // 3 is listed although it waits in the buffer
      {1, {1}, Ack{1, {2, 3, 4}}},
      {2, {2, 3}, Ack{3, {4}}},
      {3, {}, std::nullopt},        // delivered before: no acknowledgement
      {5, {}, Ack{3, {4}}},         // early duplicate: dropped, acknowledged
      {4, {4, 5}, Ack{5, {}}},
  };
  for (const auto& step : steps) {
    // Because the message value equals its number, the delivered list shows directly which numbers
    // came out and in what order.
    auto r = s.process_recv_msg(step.seq, static_cast<Msg>(step.seq));
    ASSERT_TRUE(r) << step.seq;
    EXPECT_EQ(std::vector<Msg>(r->deliver.begin(), r->deliver.end()), step.delivered) << step.seq;
    EXPECT_EQ(r->ack, step.ack) << step.seq;
  }
}

TEST(DeliveryState, AbsurdGapIsRefusedWithoutRecordingIt) {
  State<Msg> s;
  // 1 << 40 lies far past the contiguous point, so the call fails instead of recording a huge
  // range of missing numbers.
  auto r = s.process_recv_msg(1ull << 40, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vintu::RecvError::GapTooLarge);
  // The state is untouched: message 1 still delivers with an empty missing set.
  auto one = s.process_recv_msg(1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ack, (Ack{1, {}}));
}

TEST(DeliveryState, SanityCheckDeadline) {
  State<Msg> s;
  const auto t0 = Clock::now();
  EXPECT_EQ(*s.sanity_check(t0), Health::Healthy);
  // The explicit time marks when the gap opened. The check allows exactly 120 seconds, and one
  // nanosecond more reports Overdue.
  ASSERT_TRUE(s.process_recv_msg(2, 2, t0));  // 1 is missing since t0
  EXPECT_EQ(*s.sanity_check(t0 + std::chrono::seconds(120)), Health::Healthy);
  EXPECT_EQ(*s.sanity_check(t0 + std::chrono::seconds(120) + std::chrono::nanoseconds(1)), Health::Overdue);
  // A later early message refreshes the gap.
  ASSERT_TRUE(s.process_recv_msg(3, 3, t0 + std::chrono::seconds(100)));
  // 121 s after t0 is only 21 s after the refresh at t0 + 100 s, so the state is healthy again.
  EXPECT_EQ(*s.sanity_check(t0 + std::chrono::seconds(121)), Health::Healthy);
}

wire::Buffer bytes(std::string_view s) {
  wire::Buffer b;
  b.append(s.data(), s.size());
  return b;
}

TEST(DeliveryState, HistoryAndPeerAcks) {
  std::vector<std::string> traces;
  // The sink collects trace messages into the vector passed as context, so the test can see the
  // note logged for a missing number absent from history.
  logging::set_test_sink(
      [](std::string_view, logging::Level, std::string_view m, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(m);
      },
      &traces);
  State<Msg> s;
  for (u64 n = 9; n <= 16; ++n) ASSERT_TRUE(s.insert_in_history(n, bytes("f" + std::to_string(n))));
  // Ack 10 removes the entries up to 10, here 9 and 10. Missing 12 and 15 are present and returned
  // for resending, while 20 is absent and only logged.
  EXPECT_EQ(*s.process_peer_ack(Ack{10, {12, 15, 20}}), (std::vector<u64>{12, 15}));
  EXPECT_EQ(*s.history_ids(), (std::vector<u64>{11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(traces, (std::vector<std::string>{"missing 20 not found in history"}));
  logging::set_test_sink(nullptr, nullptr);

  EXPECT_EQ(*s.process_peer_ack(Ack{3, {}}), std::vector<u64>{});  // below every key: nothing removed
  EXPECT_EQ(s.history_ids()->size(), 6u);

  // 7 was never inserted and is skipped, so only the frame for 13 comes back.
  auto frames = *s.get_from_history({7, 13});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].view(), "f13");

  // Inserting a number that already exists replaces its stored frame, as the next read shows.
  ASSERT_TRUE(s.insert_in_history(13, bytes("again")));
  EXPECT_EQ((*s.get_from_history({13}))[0].view(), "again");
}

TEST(DeliveryState, PoisonedHalvesFailAlone) {
  State<Msg> s;
  s.poison_recv();
  auto r = s.process_recv_msg(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vintu::RecvError::Lock);
  // The receive half is poisoned, so sanity_check fails too. The send half's history still works
  // until that half is poisoned separately.
  EXPECT_FALSE(s.sanity_check());
  EXPECT_TRUE(s.insert_in_history(1, bytes("x")));
  s.poison_send();
  EXPECT_FALSE(s.history_ids());
}

}  // namespace
