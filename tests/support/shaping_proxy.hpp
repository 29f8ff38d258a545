// A TCP proxy on 127.0.0.1 for one test, between a client and its server, that
// plays a slow or failing link on loopback in one direction, the
// server-to-client one unless the shape says `towards_server()`: what goes that
// way goes on in pieces of at most `piece_bytes`, each piece taking `gap` (so
// 4096 bytes per 5 ms is a link of 800 KB/s, and one byte per millisecond
// delivers a message byte by byte), and after `stall_after` bytes nothing more
// goes that way while the connection stays open, as with a peer gone quiet, or
// no longer reading, in the middle of a message. The link holds little: the
// proxy's receive buffer on the shaped side is kept small, so a sender sees its
// bytes taken as the link carries them rather than all at once. The other
// direction goes through at once. The first `shaped_connections` connections
// are shaped; later ones pass through as they come, so a client that
// reconnects gets through.
//
//   velmora_test::ShapingProxy proxy(server.port(), ShapingProxy::Shape::paced(4096, 5ms));
//   ASSERT_TRUE(proxy.ok());
//   connect_to(proxy.url());
//
// It runs on a thread of its own; the destructor ends every connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmora_test {

class ShapingProxy {
 public:
  using Clock = std::chrono::steady_clock;

  struct Shape {
    std::size_t piece_bytes = 64 << 10;
    std::chrono::microseconds gap{0};
    std::optional<std::size_t> stall_after;  // bytes per connection
    std::size_t shaped_connections = std::numeric_limits<std::size_t>::max();
    bool to_server = false;  // the direction shaped: client to server instead of server to client

    // Pieces of `bytes`, one per `gap`.
    static Shape paced(std::size_t bytes, std::chrono::microseconds gap) {
      Shape s;
      s.piece_bytes = bytes;
      s.gap = gap;
      return s;
    }
    Shape stalling_after(std::size_t bytes) && {
      stall_after = bytes;
      return std::move(*this);
    }
    Shape first_connections_only(std::size_t n) && {
      shaped_connections = n;
      return std::move(*this);
    }
    Shape towards_server() && {
      to_server = true;
      return std::move(*this);
    }
  };

  ShapingProxy(int upstream_port, Shape shape) : shape_(shape), upstream_port_(upstream_port), acceptor_(io_) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(local.protocol(), ec);
    if (!ec) acceptor_.bind(local, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ShapingProxy() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ShapingProxy(const ShapingProxy&) = delete;
  ShapingProxy& operator=(const ShapingProxy&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  std::size_t connections() const { return connections_.load(); }
  // When the shaped direction of a connection stopped at `stall_after`: towards
  // the client, when the write of its last piece began, so no byte reached the
  // client later; towards the server, when its last piece was taken from the
  // client, after which the client's bytes only fill the link's small buffer.
  // Nothing if no connection stalled.
  std::optional<Clock::time_point> stalled_at() const {
    std::lock_guard lock(mutex_);
    return stalled_at_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Pair {
    tcp::socket client;
    tcp::socket server;
    explicit Pair(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
    void close() {
      boost::system::error_code ignored;
      client.shutdown(tcp::socket::shutdown_both, ignored);
      server.shutdown(tcp::socket::shutdown_both, ignored);
      client.close(ignored);
      server.close(ignored);
    }
  };

  boost::asio::awaitable<void> accept() {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const bool shaped = connections_.fetch_add(1) < shape_.shaped_connections;
      asio::co_spawn(io_, serve(std::make_shared<Pair>(std::move(client)), shaped), asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Pair> pair, bool shaped) {
    namespace asio = boost::asio;
    const tcp::endpoint upstream(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(upstream_port_));
    auto [ec] = co_await pair->server.async_connect(upstream, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      pair->close();
      co_return;
    }
    pair->client.set_option(tcp::no_delay(true), ec);
    pair->server.set_option(tcp::no_delay(true), ec);
    const bool shape_up = shaped && shape_.to_server;
    const bool shape_down = shaped && !shape_.to_server;
    asio::co_spawn(io_, shape_up ? shape(pair, pair->client, pair->server) : pass(pair, pair->client, pair->server),
                   asio::detached);
    asio::co_spawn(io_, shape_down ? shape(pair, pair->server, pair->client) : pass(pair, pair->server, pair->client),
                   asio::detached);
  }

  // Copies one way as fast as it comes; the end of either side ends both.
  static boost::asio::awaitable<void> pass(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    namespace asio = boost::asio;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    pair->close();
  }

  // One direction, piece by piece, each piece taking `gap`; a sender that
  // sends nothing for a while gets its next piece through at once.
  boost::asio::awaitable<void> shape(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    namespace asio = boost::asio;
    // (The kernel doubles what it is asked for, and keeps a floor of its own.)
    boost::system::error_code ignored;
    from.set_option(asio::socket_base::receive_buffer_size(16 << 10), ignored);
    asio::steady_timer timer(io_);
    std::vector<char> buf(std::max<std::size_t>(1, shape_.piece_bytes));
    std::size_t forwarded = 0;
    auto next = Clock::now();
    Clock::time_point last_piece{};
    for (;;) {
      std::size_t want = buf.size();
      if (shape_.stall_after) {
        want = std::min(want, *shape_.stall_after - forwarded);
        if (want == 0) {
          std::lock_guard lock(mutex_);
          stalled_at_ = last_piece;
          co_return;  // the pair stays open as long as the client's side does
        }
      }
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.data(), want), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      if (shape_.to_server) last_piece = Clock::now();
      next = std::max(next, Clock::now());
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      next += shape_.gap;
      if (!shape_.to_server) last_piece = Clock::now();
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      forwarded += n;
    }
    pair->close();
  }

  Shape shape_;
  int upstream_port_;
  int port_ = 0;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> stalled_at_;
  std::thread thread_;
};

}  // namespace velmora_test
