// The write-coalescing layer over a real loopback TCP connection: batches
// leave in one socket write and in order, writes outside a batch go out
// unasked, memory stays bounded when the peer does not read, a failed socket
// write reaches every later write and flush, reads note when bytes came, and
// a backlog shows in the layer and in the kernel's send queue.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "vintu/coalescing_stream.hpp"
#include "vintu/tcp_send_queue.hpp"

namespace coalescing_stream_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A TCP socket that counts the writes handed to it.
class CountingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit CountingSocket(asio::io_context& ioc) : socket_(ioc) {}
  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  std::size_t writes() const { return writes_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return socket_.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    ++writes_;
    return socket_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  tcp::socket socket_;
  std::size_t writes_ = 0;
};

using Layer = vintu::coalescing_stream<CountingSocket>;

// A connected pair: the layer on one end, a plain socket (the peer) on the other.
struct Pair {
  asio::io_context ioc;
  Layer layer{ioc};
  tcp::socket peer{ioc};

  Pair() {
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    layer.next_layer().socket().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  // Runs `body` to its end (bounded: a hang fails the test instead).
  template <class Body>
  void run(Body body) {
    bool finished = false;
    // Named: the coroutine refers to its closure until it ends.
    auto wrapper = [&]() -> asio::awaitable<void> {
      co_await body();
      finished = true;
    };
    asio::co_spawn(ioc, wrapper(), asio::detached);
    ioc.run_for(20s);
    ioc.restart();
    ASSERT_TRUE(finished) << "did not finish";
  }

  std::string read_exactly(std::size_t n) {
    std::string got(n, '\0');
    asio::read(peer, asio::buffer(got));
    return got;
  }
};

TEST(CoalescingStream, AHeldBatchLeavesInOneSocketWriteInOrder) {
  Pair p;
  std::string expected;
  p.run([&]() -> asio::awaitable<void> {
    p.layer.hold();
    for (int i = 0; i < 200; ++i) {
      const std::string msg = "message " + std::to_string(i) + ";";
      expected += msg;
      auto [ec, n] = co_await asio::async_write(p.layer, asio::buffer(msg), kTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, msg.size());
    }
    EXPECT_EQ(p.layer.next_layer().writes(), 0u) << "nothing leaves during the batch";
    auto [fec] = co_await p.layer.async_flush(kTuple);
    EXPECT_FALSE(fec);
  });
  EXPECT_EQ(p.layer.next_layer().writes(), 1u);
  EXPECT_EQ(p.read_exactly(expected.size()), expected);
}

TEST(CoalescingStream, OutsideABatchAWriteGoesOutUnasked) {
  // The WebSocket layer's own frames (pongs, close) are written without a
  // flush from anyone.
  Pair p;
  p.run([&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(p.layer, asio::buffer(std::string("pong")), kTuple);
    EXPECT_FALSE(ec);
  });
  EXPECT_EQ(p.read_exactly(4), "pong");

  // And a flush after a batch leaves the layer writing unasked again.
  p.run([&]() -> asio::awaitable<void> {
    p.layer.hold();
    co_await asio::async_write(p.layer, asio::buffer(std::string("held")), kTuple);
    co_await p.layer.async_flush(kTuple);
    co_await asio::async_write(p.layer, asio::buffer(std::string("free")), kTuple);
  });
  EXPECT_EQ(p.read_exactly(8), "heldfree");
}

TEST(CoalescingStream, AReadThatBringsBytesNotesWhenTheyCameAndAnEmptyOneDoesNot) {
  using Clock = std::chrono::steady_clock;
  Pair p;
  EXPECT_EQ(p.layer.last_read(), Clock::time_point{}) << "nothing read yet";
  asio::write(p.peer, asio::buffer(std::string("ab")));
  Clock::time_point before, after;
  p.run([&]() -> asio::awaitable<void> {
    char got[2] = {};
    before = Clock::now();
    auto [ec, n] = co_await asio::async_read(p.layer, asio::buffer(got), kTuple);
    after = Clock::now();
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(got, n), "ab");
  });
  const auto noted = p.layer.last_read();
  EXPECT_GE(noted, before);
  EXPECT_LE(noted, after);

  // The peer's end brings no bytes.
  p.peer.shutdown(tcp::socket::shutdown_send);
  p.run([&]() -> asio::awaitable<void> {
    char got[1];
    auto [ec, n] = co_await p.layer.async_read_some(asio::buffer(got), kTuple);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  });
  EXPECT_EQ(p.layer.last_read(), noted);
}

TEST(CoalescingStream, APeerThatDoesNotReadHoldsTheWriterAtTheLimitAndLosesNothing) {
  Pair p;
  p.layer.set_limit(64 * 1024);
  constexpr std::size_t kChunk = 48 * 1024;
  constexpr std::size_t kChunks = 1024;  // 48 MiB: far beyond the kernel's buffers
  std::size_t completed = 0;
  bool failed = false;
  auto writer = [&]() -> asio::awaitable<void> {
    std::string chunk(kChunk, '\0');
    p.layer.hold();
    for (std::size_t i = 0; i < kChunks; ++i) {
      for (std::size_t k = 0; k < kChunk; ++k) chunk[k] = static_cast<char>((i * 131 + k) & 0xff);
      auto [ec, n] = co_await asio::async_write(p.layer, asio::buffer(chunk), kTuple);
      if (ec) failed = true;
      if (ec) co_return;
      ++completed;
    }
    auto [fec] = co_await p.layer.async_flush(kTuple);
    if (fec) failed = true;
  };
  asio::co_spawn(p.ioc, writer(), asio::detached);
  p.ioc.run_for(500ms);
  EXPECT_LT(completed, kChunks / 2) << "the writer is held while the peer reads nothing";
  // The backlog shows in the layer and in the kernel's queue.
  const int fd = p.layer.next_layer().socket().native_handle();
  EXPECT_TRUE(p.layer.holds_bytes());
  const auto stalled = vintu::tcp_send_queue(fd);
  ASSERT_TRUE(stalled);
  EXPECT_GT(stalled->unsent, 0u);

  // The peer reads everything on a thread of its own; the writer finishes.
  std::string got(kChunk * kChunks, '\0');
  std::thread reader([&] { asio::read(p.peer, asio::buffer(got)); });
  p.ioc.restart();
  p.ioc.run_for(20s);
  reader.join();
  ASSERT_FALSE(failed);
  ASSERT_EQ(completed, kChunks);
  EXPECT_FALSE(p.layer.holds_bytes());
  // (The peer's acknowledgement of the last bytes may be delayed a little.)
  auto drained = vintu::tcp_send_queue(fd);
  for (int i = 0; i < 200 && drained && drained->acked < kChunk * kChunks; ++i) {
    std::this_thread::sleep_for(10ms);
    drained = vintu::tcp_send_queue(fd);
  }
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->unsent, 0u);
  EXPECT_GE(drained->acked, kChunk * kChunks) << "what the peer read, it acknowledged";
  EXPECT_GT(drained->acked, stalled->acked);
  for (std::size_t i = 0; i < kChunks; ++i)
    for (std::size_t k = 0; k < kChunk; k += 997)
      ASSERT_EQ(static_cast<unsigned char>(got[i * kChunk + k]), (i * 131 + k) & 0xff) << "chunk " << i;
}

TEST(CoalescingStream, AFailedSocketWriteReachesTheFlushAndEveryLaterWrite) {
  Pair p;
  // The peer goes away with a reset.
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
  p.run([&]() -> asio::awaitable<void> {
    error_code first;
    for (int i = 0; i < 100 && !first; ++i) {
      p.layer.hold();
      co_await asio::async_write(p.layer, asio::buffer(std::string("lost")), kTuple);
      auto [fec] = co_await p.layer.async_flush(kTuple);
      first = fec;
    }
    EXPECT_TRUE(first) << "the reset was never reported";
    auto [ec, n] = co_await asio::async_write(p.layer, asio::buffer(std::string("after")), kTuple);
    EXPECT_EQ(ec, first);
    EXPECT_EQ(n, 0u);
    auto [fec] = co_await p.layer.async_flush(kTuple);
    EXPECT_EQ(fec, first);
  });
}

}  // namespace coalescing_stream_test

namespace coalescing_stream_test {

TEST(CoalescingStream, AWriteOfTheLayersOwnKeepsTheOwnerAliveUntilItEnds) {
  // Nobody awaits the layer's own write: dropping the stream's owner while it
  // is in flight must not free the socket it writes to.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto owner = std::make_shared<Layer>(ioc);
  owner->set_owner(owner);
  owner->next_layer().socket().connect(acceptor.local_endpoint());
  tcp::socket peer(ioc);
  acceptor.accept(peer);

  // Chunks to a peer that reads nothing, until the kernel's buffers are full:
  // the write the layer started stays in flight, and the writer waits for room.
  Layer* layer = owner.get();
  const std::string chunk(64u << 10, 'x');
  std::size_t completed = 0;
  bool writer_ended = false;
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await asio::async_write(*layer, asio::buffer(chunk), kTuple);
      if (ec) break;
      ++completed;
    }
    writer_ended = true;
  };
  asio::co_spawn(ioc, writer(), asio::detached);
  ioc.run_for(500ms);
  ASSERT_GT(completed, 0u);
  ASSERT_FALSE(writer_ended) << "the writer is held once the socket is full";

  std::weak_ptr<Layer> alive = owner;
  owner.reset();
  ioc.run_for(100ms);
  EXPECT_FALSE(alive.expired()) << "the write in flight holds its owner";

  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // the write fails, and lets go
  ioc.restart();
  ioc.run_for(5s);
  EXPECT_TRUE(writer_ended) << "the waiting writer hears of the failure";
  EXPECT_TRUE(alive.expired());
}

TEST(CoalescingStream, AWaitingWriteDoesNotKeepItsStreamPastTheExecutionContext) {
  // A coroutine that owns the stream waits for room the peer never makes.
  // When the context shuts down without running it, the wait must go with the
  // context rather than keep the coroutine, the stream and its socket.
  asio::io_context peer_ioc;
  tcp::acceptor acceptor(peer_ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto ioc = std::make_unique<asio::io_context>();
  auto owner = std::make_shared<Layer>(*ioc);
  owner->set_owner(owner);
  owner->next_layer().socket().connect(acceptor.local_endpoint());
  tcp::socket peer(peer_ioc);
  acceptor.accept(peer);

  bool writer_ended = false;
  auto writer = [](std::shared_ptr<Layer> layer, bool& ended) -> asio::awaitable<void> {
    const std::string chunk(64u << 10, 'x');
    for (;;) {
      auto [ec, n] = co_await asio::async_write(*layer, asio::buffer(chunk), kTuple);
      if (ec) break;
    }
    ended = true;
  };
  asio::co_spawn(*ioc, writer(owner, writer_ended), asio::detached);
  std::weak_ptr<Layer> alive = owner;
  owner.reset();
  ioc->run_for(500ms);
  ASSERT_FALSE(writer_ended) << "the writer is held once the socket is full";
  ASSERT_FALSE(alive.expired()) << "the waiting writer holds the stream";

  ioc.reset();
  EXPECT_TRUE(alive.expired());
  // The peer reads what arrived, then the end of the stream (a read that
  // times out instead means the socket was left open).
  timeval limit{5, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got(1u << 20, '\0');
  error_code ec;
  while (!ec) peer.read_some(asio::buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace coalescing_stream_test
