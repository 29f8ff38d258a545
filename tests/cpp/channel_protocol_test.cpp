// The channel's protocol without a connection: sequences of incoming messages,
// writer-queue items and connection events written out by hand, and the frames
// and steps that come out, byte for byte where bytes come out.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/channel_protocol.hpp"

namespace channel_protocol_test {
namespace {

namespace vc = vintu::client;
using P = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using Bytes = std::vector<std::uint8_t>;
using Reply = P::AskReply;
using ServerMsg = vintu::ServerMessage<P>;
using ServerFrame = vintu::Frame<ServerMsg>;
using tolvasen_shared::requests::DeallocModelRequest;
using tolvasen_shared::requests::Request;
using tolvasen_shared::tolvasen_protocol::CSE;
using tolvasen_shared::tolvasen_protocol::JobRequest;
using tolvasen_shared::tolvasen_protocol::SSE;
using vc::Connection;
using vintu::u64;

Request dealloc(std::string tag) { return Request(DeallocModelRequest{std::move(tag)}); }
Reply err_reply(std::string text) { return Reply(std::in_place_index<1>, std::move(text)); }

Bytes bytes_of(const wire::Buffer& b) { return Bytes(b.data(), b.data() + b.size()); }

Connection::Message binary(const Bytes& b) {
  return Connection::Message{Connection::Message::Binary, std::string(b.begin(), b.end()), std::nullopt};
}

// One client with its state, and the protocol the tasks of a connection use.
struct Channel {
  vc::ClientState<P>::Created created = vc::ClientState<P>::create();
  vc::ClientState<P>& st = *created.state;
  vc::ChannelProtocol<P> protocol{created.state, vintu::ContentType::Binary};

  // Everything on the writer queue, in order, as the write task would take it.
  std::vector<vc::WriterMsg<P>> queued() {
    auto rx = st.take_writer_rx();
    std::vector<vc::WriterMsg<P>> out;
    while (auto item = rx->try_receive()) out.push_back(std::move(*item));
    st.return_writer_rx(std::move(*rx));
    return out;
  }

  // The step for one writer-queue item, which must not fail.
  vc::WriteStep write(vc::WriterMsg<P> item) {
    auto step = protocol.on_writer_item(std::move(item));
    EXPECT_TRUE(step.has_value()) << (step ? "" : vc::error::debug_string(step.error()));
    return step ? std::move(*step) : vc::WriteStep(vc::SendNothing{});
  }

  // Takes every queued item through the write side, as the write task does,
  // recording what it numbers; the bytes of each frame that would be sent.
  std::vector<Bytes> write_all() {
    std::vector<Bytes> sent;
    for (auto& item : queued()) {
      auto step = write(std::move(item));
      if (auto* f = std::get_if<vc::SendFrame>(&step)) sent.push_back(bytes_of(f->bytes));
      if (auto* again = std::get_if<vc::SendAgain>(&step))
        for (const auto& f : again->frames) sent.push_back(bytes_of(f));
      if (auto* data = std::get_if<vc::SendNumbered>(&step)) {
        sent.push_back(bytes_of(data->bytes));
        EXPECT_FALSE(protocol.record_sent(std::move(*data)));
      }
    }
    return sent;
  }

  vc::ReadStep read(ServerMsg msg) { return protocol.on_frame(ServerFrame::data(std::move(msg))); }
};

vc::WriterMsg<P> ask_msg(std::string tag, vc::ReplySender<P> reply) {
  return vc::WriterMsg<P>(vc::Msg<P>(vc::Ask<P>{dealloc(std::move(tag)), std::move(reply)}));
}

vc::WriterMsg<P> event_msg(wire::usize gpus) {
  return vc::WriterMsg<P>(vc::Msg<P>(vc::EventMsg<P>{CSE{JobRequest{gpus}}}));
}

vc::WriterMsg<P> control(vc::ControlMsg c) { return vc::WriterMsg<P>(std::move(c)); }

bool keeps_reading(const vc::ReadStep& s) { return std::holds_alternative<vc::KeepReading>(s); }

// The error a read step stops with, in debug form; "Ok" for a clean stop,
// "reading" when it does not stop.
std::string stop_of(const vc::ReadStep& s) {
  auto* stop = std::get_if<vc::StopReading>(&s);
  if (!stop) return "reading";
  return stop->result ? "Ok" : vc::error::debug_string(stop->result.error());
}

// ---------------------------------------------------------------------------
// Numbering and registration

TEST(ChannelProtocol, EveryMessageTakesTheNextNumberAndAsksRegisterTheirCaller) {
  Channel ch;
  auto [reply_tx, reply_rx] = vintu::sync::OneShot<Reply>::create();
  auto [items_tx, items_rx] = vintu::sync::Queue<Reply>::create();
  auto first = ch.write(ask_msg("m", std::move(reply_tx)));
  auto second = ch.write(event_msg(4));
  auto third = ch.write(vc::WriterMsg<P>(vc::Msg<P>(vc::AskStream<P>{dealloc("s"), std::move(items_tx)})));

  const std::vector<std::pair<vc::WriteStep*, Bytes>> expected = {
      {&first, {0x00, 0x00, 0x01, 0x0D, 0x01, 'm'}},   // Request 1: DeallocModel "m"
      {&second, {0x00, 0x02, 0x02, 0x00, 0x04}},       // Event 2: JobRequest of 4 GPUs
      {&third, {0x00, 0x01, 0x03, 0x0D, 0x01, 's'}},   // StreamRequest 3
  };
  u64 seq = 1;
  for (const auto& [step, bytes] : expected) {
    auto* data = std::get_if<vc::SendNumbered>(step);
    ASSERT_NE(data, nullptr) << seq;
    EXPECT_EQ(data->seq, seq) << seq;
    EXPECT_EQ(bytes_of(data->bytes), bytes) << seq;
    EXPECT_FALSE(data->last) << seq;
    ++seq;
  }
  EXPECT_EQ(*ch.st.handler.pending.with([](auto& m) { return m.contains(1); }), true);
  EXPECT_EQ(*ch.st.handler.streams.with([](auto& m) { return m.contains(3); }), true);

  // The reply to 1 reaches its caller; the stream's item and its end reach the stream.
  EXPECT_TRUE(keeps_reading(ch.read(ServerMsg::response(1, err_reply("no"), 1))));
  ASSERT_TRUE(reply_rx.ready());
  auto reply = reply_rx.take();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(*reply == err_reply("no"));
  EXPECT_TRUE(keeps_reading(
      ch.read(ServerMsg::stream_response(2, vintu::StreamItem<Reply>::item(err_reply("a")), 3))));
  EXPECT_TRUE(keeps_reading(ch.read(ServerMsg::stream_response(3, vintu::StreamItem<Reply>::finish(), 3))));
  auto item = items_rx.try_receive();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(*item == err_reply("a"));
  EXPECT_FALSE(items_rx.try_receive().has_value());
  EXPECT_TRUE(items_rx.finished());
  EXPECT_EQ(*ch.st.handler.pending.with([](auto& m) { return m.size(); }), 0u);
  EXPECT_EQ(*ch.st.handler.streams.with([](auto& m) { return m.size(); }), 0u);
}

TEST(ChannelProtocol, RepliesNobodyWaitsFor) {
  struct Case {
    const char* what;
    bool caller_gone;  // the request was sent, then its caller stopped waiting
    ServerMsg reply;
    std::string stop;
  };
  const auto finish = vintu::StreamItem<Reply>::finish();
  const auto item = vintu::StreamItem<Reply>::item(err_reply("x"));
  const std::vector<Case> cases = {
      {"reply to a caller gone", true, ServerMsg::response(1, err_reply("x"), 1), "reading"},
      {"reply to a request never sent", false, ServerMsg::response(4, err_reply("x"), 2),
       "CriticalMissingResponseReceiver(4)"},
      {"stream item never asked for", false, ServerMsg::stream_response(5, item, 9),
       "CriticalMissingResponseReceiver(5)"},
      {"stream end never asked for", false, ServerMsg::stream_response(6, finish, 9),
       "CriticalMissingResponseReceiver(6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel ch;
    auto [reply_tx, reply_rx] = vintu::sync::OneShot<Reply>::create();
    ch.write(ask_msg("m", std::move(reply_tx)));
    if (c.caller_gone) reply_rx.close();
    // Earlier numbers are delivered first, so that the reply under test is next in order.
    for (u64 n = 1; n < *c.reply.seq(); ++n) ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(n, SSE::log("")))));
    EXPECT_EQ(stop_of(ch.read(ServerMsg(c.reply))), c.stop);
  }
}

TEST(ChannelProtocol, ANumberRegisteredTwiceEndsTheConnection) {
  Channel ch;
  auto [first_tx, first_rx] = vintu::sync::OneShot<Reply>::create();
  auto [second_tx, second_rx] = vintu::sync::OneShot<Reply>::create();
  ch.write(ask_msg("a", std::move(first_tx)));
  ch.st.next_id = 1;
  auto step = ch.protocol.on_writer_item(ask_msg("b", std::move(second_tx)));
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(vc::error::debug_string(step.error()),
            "CriticalDoubleRegistrationError(1)");
}

// ---------------------------------------------------------------------------
// Acknowledgements

TEST(ChannelProtocol, AcknowledgementsWaitingTogetherLeaveAsTheLatestOne) {
  Channel ch;
  for (u64 seq : {2, 1, 3}) ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(seq, SSE::log("e")))));
  // A message delivered already is not acknowledged again.
  ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(1, SSE::log("again")))));

  auto queue = ch.queued();
  ASSERT_EQ(queue.size(), 1u);
  auto* due = std::get_if<vc::ControlMsg>(&queue[0]);
  ASSERT_NE(due, nullptr);
  EXPECT_TRUE(std::holds_alternative<vc::AckDue>(*due));

  auto step = ch.write(std::move(queue[0]));
  auto* frame = std::get_if<vc::SendFrame>(&step);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(bytes_of(frame->bytes), (Bytes{0x01, 0x03, 0x00}));  // Ack: everything up to 3, nothing missing
  // Nothing is left for a second due notice.
  EXPECT_TRUE(std::holds_alternative<vc::SendNothing>(ch.write(control(vc::AckDue{}))));

  // The three events reached the session in order.
  for (const char* text : {"e", "e", "e"}) {
    auto ev = ch.created.events.try_receive();
    ASSERT_TRUE(ev.has_value());
    ASSERT_FALSE(ev->is_raw());
    EXPECT_TRUE(std::get<vc::MessageOrRaw<P>::kMessage>(*ev) == SSE::log(text));
  }
  EXPECT_FALSE(ch.created.events.try_receive().has_value());
}

TEST(ChannelProtocol, AGapIsAcknowledgedWithWhatIsMissing) {
  Channel ch;
  ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(3, SSE::log("")))));
  EXPECT_EQ(ch.write_all(), (std::vector<Bytes>{{0x01, 0x00, 0x02, 0x01, 0x02}}));  // up to 0, missing 1 and 2
  EXPECT_FALSE(ch.created.events.try_receive().has_value());
}

TEST(ChannelProtocol, RawTextIsDeliveredAtOnceAndNotAcknowledged) {
  Channel ch;
  Connection::Message text{Connection::Message::Text, "fingerprint", std::nullopt};
  EXPECT_TRUE(keeps_reading(ch.protocol.on_message(text)));
  auto ev = ch.created.events.try_receive();
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(ev->is_raw());
  EXPECT_EQ(std::get<vc::MessageOrRaw<P>::kRaw>(*ev), "fingerprint");
  EXPECT_TRUE(ch.queued().empty());
}

// ---------------------------------------------------------------------------
// Re-sending

TEST(ChannelProtocol, WhatTheServerLacksIsSentAgainUnchanged) {
  Channel ch;
  auto [a_tx, a_rx] = vintu::sync::OneShot<Reply>::create();
  auto [b_tx, b_rx] = vintu::sync::OneShot<Reply>::create();
  ch.created.client_tx.send(ask_msg("a", std::move(a_tx)));
  ch.created.client_tx.send(ask_msg("b", std::move(b_tx)));
  ch.created.client_tx.send(event_msg(1));
  const std::vector<Bytes> first_sent = ch.write_all();
  ASSERT_EQ(first_sent.size(), 3u);

  // The server has 1 and asks for 2 and for 9, which it was never sent.
  EXPECT_TRUE(keeps_reading(ch.protocol.on_frame(ServerFrame::ack(vintu::Ack{1, {2, 9}}))));
  EXPECT_EQ(ch.write_all(), (std::vector<Bytes>{first_sent[1]}));
  // An acknowledgement that asks for nothing still held queues nothing.
  EXPECT_TRUE(keeps_reading(ch.protocol.on_frame(ServerFrame::ack(vintu::Ack{1, {1}}))));
  EXPECT_TRUE(ch.queued().empty());
}

TEST(ChannelProtocol, ANewConnectionSendsTheQueueThenTheHistoryAgain) {
  Channel ch;
  auto [a_tx, a_rx] = vintu::sync::OneShot<Reply>::create();
  ch.created.client_tx.send(ask_msg("a", std::move(a_tx)));
  ch.created.client_tx.send(event_msg(1));
  const std::vector<Bytes> before = ch.write_all();
  ASSERT_EQ(before.size(), 2u);

  // The connection ended; an event was queued while none existed.
  ch.created.client_tx.send(event_msg(2));
  EXPECT_FALSE(ch.protocol.on_connected().has_value());
  ch.created.client_tx.send(event_msg(3));
  EXPECT_EQ(ch.write_all(), (std::vector<Bytes>{
                                {0x00, 0x02, 0x03, 0x00, 0x02},  // the waiting event, under a new number
                                before[0],                       // then the history, unchanged
                                before[1],
                                {0x00, 0x02, 0x04, 0x00, 0x03},  // then what came after
                            }));

  // What the server has acknowledged is not sent again.
  EXPECT_TRUE(keeps_reading(ch.protocol.on_frame(ServerFrame::ack(vintu::Ack{3, {}}))));
  EXPECT_FALSE(ch.protocol.on_connected().has_value());
  EXPECT_EQ(ch.write_all(), (std::vector<Bytes>{{0x00, 0x02, 0x04, 0x00, 0x03}}));
}

TEST(ChannelProtocol, ANewConnectionCannotGoOnWithoutHistoryOrWriter) {
  {
    Channel ch;
    ch.st.state.poison_send();
    EXPECT_EQ(ch.protocol.on_connected(), "poison lock error");
  }
  {
    Channel ch;
    ch.st.take_writer_rx()->close();
    EXPECT_EQ(ch.protocol.on_connected(), "unable to communicate with the writer task");
  }
}

// ---------------------------------------------------------------------------
// The close

TEST(ChannelProtocol, CloseSequence) {
  Channel ch;
  ch.created.client_tx.send(event_msg(1));
  ch.protocol.on_close_requested();
  auto queue = ch.queued();
  ASSERT_EQ(queue.size(), 2u);
  ch.write(std::move(queue[0]));
  auto step = ch.write(std::move(queue[1]));
  auto* closed = std::get_if<vc::SendNumbered>(&step);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(bytes_of(closed->bytes), (Bytes{0x00, 0x03, 0x02}));  // Closed 2
  EXPECT_TRUE(closed->last);

  // The server's Closed ends the reading and wakes the close; an event held
  // behind it is not delivered.
  bool woken = false;
  ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(2, SSE::log("late")))));
  EXPECT_EQ(stop_of(ch.read(ServerMsg::closed(1))), "Ok");
  ch.st.closed.on_signal([&] { woken = true; });
  EXPECT_TRUE(woken);
  EXPECT_FALSE(ch.created.events.try_receive().has_value());
}

// A close that stopped waiting for the channel's end closes the client to its
// callers while the connection manager goes on: every caller still waiting
// ends without a value, requests through the handle are handed back, and the
// channel's own messages and its send history stay for the next connection.
TEST(ChannelProtocol, ClosedToCallersEndsEveryWaitButKeepsWhatTheChannelOwes) {
  Channel ch;
  auto& callers = ch.created.client_tx;
  auto [sent_tx, sent_rx] = vintu::sync::OneShot<Reply>::create();
  auto [stream_tx, stream_rx] = vintu::sync::Queue<Reply>::create();
  callers.send(ask_msg("sent", std::move(sent_tx)));
  callers.send(vc::WriterMsg<P>(vc::Msg<P>(vc::AskStream<P>{dealloc("stream"), std::move(stream_tx)})));
  const std::vector<Bytes> history = ch.write_all();  // numbers 1 and 2, both registered
  ASSERT_EQ(history.size(), 2u);

  // Queued and not yet numbered: an ask the write task has taken already, then
  // an ask, a stream, an event, and the channel's own acknowledgement and Closed.
  auto [taken_tx, taken_rx] = vintu::sync::OneShot<Reply>::create();
  auto [queued_tx, queued_rx] = vintu::sync::OneShot<Reply>::create();
  auto [queued_stream_tx, queued_stream_rx] = vintu::sync::Queue<Reply>::create();
  callers.send(ask_msg("taken", std::move(taken_tx)));
  auto taken = std::move(ch.queued().at(0));
  callers.send(ask_msg("queued", std::move(queued_tx)));
  callers.send(vc::WriterMsg<P>(vc::Msg<P>(vc::AskStream<P>{dealloc("queued-stream"), std::move(queued_stream_tx)})));
  callers.send(event_msg(1));
  ASSERT_TRUE(keeps_reading(ch.read(ServerMsg::event(1, SSE::log("e")))));  // queues an AckDue
  ch.protocol.on_close_requested();

  ch.st.close_to_callers();

  EXPECT_TRUE(sent_rx.ready());
  EXPECT_FALSE(sent_rx.take().has_value());
  EXPECT_TRUE(queued_rx.ready());
  EXPECT_FALSE(queued_rx.take().has_value());
  EXPECT_TRUE(stream_rx.finished());
  EXPECT_TRUE(queued_stream_rx.finished());
  EXPECT_EQ(*ch.st.handler.pending.with([](auto& m) { return m.size(); }), 0u);
  EXPECT_EQ(*ch.st.handler.streams.with([](auto& m) { return m.size(); }), 0u);

  // Through the handle's sender every kind comes back; a copy of it is gated too.
  auto [late_tx, late_rx] = vintu::sync::OneShot<Reply>::create();
  auto back = vc::WriterQueue<P>::Sender(callers).send(ask_msg("late", std::move(late_tx)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<DeallocModelRequest>(*std::move(std::get<vc::Msg<P>>(*back)).body_from_ask()).model_tag, "late");
  EXPECT_TRUE(callers.send(event_msg(2)).has_value());

  // The item the write task had taken still goes out, but nobody waits for its reply.
  auto step = ch.write(std::move(taken));
  auto* numbered = std::get_if<vc::SendNumbered>(&step);
  ASSERT_NE(numbered, nullptr);
  const Bytes taken_frame = bytes_of(numbered->bytes);
  EXPECT_EQ(taken_frame, (Bytes{0x00, 0x00, 0x03, 0x0D, 0x05, 't', 'a', 'k', 'e', 'n'}));  // Request 3
  EXPECT_TRUE(taken_rx.ready());
  EXPECT_FALSE(taken_rx.take().has_value());
  EXPECT_EQ(*ch.st.handler.pending.with([](auto& m) { return m.size(); }), 0u);
  EXPECT_FALSE(ch.protocol.record_sent(std::move(*numbered)));

  // The next connection sends the acknowledgement, the Closed, and the history again.
  EXPECT_FALSE(ch.protocol.on_connected().has_value());
  const std::vector<Bytes> next = ch.write_all();
  ASSERT_EQ(next.size(), 5u);
  EXPECT_EQ(next[0], (Bytes{0x01, 0x01, 0x00}));  // Ack: 1 received, nothing missing
  EXPECT_EQ(next[1], (Bytes{0x00, 0x03, 0x04}));  // Closed 4
  EXPECT_EQ(next[2], history[0]);
  EXPECT_EQ(next[3], history[1]);
  EXPECT_EQ(next[4], taken_frame);
}

// ---------------------------------------------------------------------------
// Faults

TEST(ChannelProtocol, AFrameThatEndsConnectionAfterConnectionReachesTheLimit) {
  struct Case {
    const char* what;
    Connection::Message message;
    std::string stop;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"undecodable message 5", binary({0x00, 0x00, 0x05, 0x7F}),
       "SerializationDeserializationError(BinaryCodecError(DeserializeRejected))",
       "message 5 from the server cannot be decoded: "},
      {"our biggest frame refused",
       Connection::Message{Connection::Message::Close, "", std::pair<std::uint16_t, std::string>{1009, "too big"}},
       "Ok", "the server refuses message 2 (8 bytes) as too big: too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel ch;
    ch.created.client_tx.send(event_msg(1));
    auto [tx, rx] = vintu::sync::OneShot<Reply>::create();
    ch.created.client_tx.send(ask_msg("big", std::move(tx)));
    ch.write_all();

    vc::FaultStreak streak;
    bool reached = false;
    for (unsigned connection = 1; connection <= vc::kFrameFaultLimit; ++connection) {
      EXPECT_FALSE(reached);
      auto m = c.message;
      EXPECT_EQ(stop_of(ch.protocol.on_message(m)), c.stop);
      auto fault = ch.protocol.on_connection_over();
      ASSERT_TRUE(fault.has_value());
      EXPECT_TRUE(vc::to_string(*fault).starts_with(c.fault)) << vc::to_string(*fault);
      reached = streak.record(std::move(fault), vc::kFrameFaultLimit);
    }
    EXPECT_TRUE(reached);
    // A connection that ends otherwise blames nothing.
    EXPECT_FALSE(ch.protocol.on_connection_over().has_value());
  }
}

TEST(ChannelProtocol, PoisonedStateEndsTheConnection) {
  Channel ch;
  EXPECT_FALSE(ch.protocol.on_control(Connection::Control::Ping, "ping").has_value());
  ch.st.state.poison_recv();
  auto e = ch.protocol.on_control(Connection::Control::Pong, "ping");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(vc::error::debug_string(*e), "LockError(LockError)");
  EXPECT_EQ(stop_of(ch.read(ServerMsg::event(1, SSE::log("")))), "LockError(LockError)");
}

TEST(ChannelProtocol, ANumberFarAheadIsAViolation) {
  Channel ch;
  EXPECT_EQ(stop_of(ch.read(ServerMsg::event(vintu::kMaxGap + 2, SSE::log("")))),
            "ProtocolViolation(\"sequence number 65538 is too far ahead of the expected 1\")");
}

}  // namespace
}  // namespace channel_protocol_test
