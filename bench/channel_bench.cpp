// Throughput and latency of the reliable channel over loopback, beside a bare
// Boost.Beast WebSocket echo loop with the same message sizes, in one run.
//
// Both servers live in this process, each on a thread of its own:
//   - the frame server speaks the channel's protocol just enough: it reads a
//     client data frame's kind and number, acknowledges every data frame and
//     answers each Request with a Response holding a short StringResponse;
//   - the echo server answers every message with one message of the size of
//     that Response.
// Per request the channel exchanges two messages each way (the request and the
// client's acknowledgement of the reply; the server's acknowledgement and the
// reply), the echo loop one each way.
//
// After the table, a soak run sends up to a million requests (stopping after
// 20 s) and checks that the send history and the map of waiting callers are
// empty again and that resident memory grew by less than 10 MB.
//
//   channel_bench [--seconds S] [--requests N] [--soak N] [--soak-seconds S] [--threads T] [--in-flight 1,64,1024]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <new>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/coalescing_stream.hpp"
#include "vintu/manager.hpp"

// Heap allocations made on the client's threads (its runtime threads and the
// thread that issues the first requests), counted by the replaced operator new.
namespace alloc_count {
inline std::atomic<std::uint64_t> total{0};
inline thread_local bool counting = false;
}  // namespace alloc_count

// GCC pairs the inlined free() below with `new` expressions it sees elsewhere.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (alloc_count::counting) alloc_count::total.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using tolvasen_shared::requests::DeallocModelRequest;
using tolvasen_shared::requests::Request;
using vintu::client::ClientHandle;
using vintu::client::ClientState;
using vintu::client::Config;
using ReplyRx = vintu::client::ReplyReceiver<Protocol>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kModelTag = "bench-model";
const std::string kReplyText = "ok";

// ---------------------------------------------------------------------------
// Varints and the few frames the servers write

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Reads a varint at `pos`; nothing when the bytes end inside it.
std::optional<std::uint64_t> get_varint(std::string_view in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; pos < in.size() && shift < 64; shift += 7) {
    auto b = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// Ack: 01, V(rx_contig), V(0) for an empty missing list.
std::string ack_frame(std::uint64_t rx_contig) {
  std::string f = "\x01";
  put_varint(f, rx_contig);
  f += '\0';
  return f;
}

// Response: 00 00, V(seq), Ok (00) StringResponse (04) with the text, V(req_id).
std::string response_frame(std::uint64_t seq, std::uint64_t req_id) {
  std::string f("\x00\x00", 2);
  put_varint(f, seq);
  f += std::string("\x00\x04", 2);
  put_varint(f, kReplyText.size());
  f += kReplyText;
  put_varint(f, req_id);
  return f;
}

// Closed: 00 04, V(seq).
std::string closed_frame(std::uint64_t seq) {
  std::string f("\x00\x04", 2);
  put_varint(f, seq);
  return f;
}

// A client Request frame as the channel writes it, for the echo loop's size.
std::string request_frame_like(std::uint64_t seq) {
  std::string f("\x00\x00", 2);
  put_varint(f, seq);
  f += '\x0d';
  put_varint(f, kModelTag.size());
  f += kModelTag;
  return f;
}

// ---------------------------------------------------------------------------
// Servers

template <class Session>
class Server {
 public:
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::thread& thread() { return thread_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, Session::run(std::move(socket)), asio::detached);
    }
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using Ws = websocket::stream<beast::tcp_stream>;

template <class Stream>
void tune(Stream& ws) {
  ws.auto_fragment(false);
  ws.read_message_max(128u << 20);
  ws.write_buffer_bytes(128u << 10);
}

// Speaks the channel's frame protocol: acknowledges data frames and answers
// each Request. As cheap per request as the echo server can be: the reader
// queues replies and notes the acknowledgement due; the writer sends one Ack
// (the latest supersedes the rest) and every queued reply as one batch.
struct FrameSession {
  static asio::awaitable<void> run(tcp::socket socket) {
    auto ws = std::make_shared<CoalescedWs>(std::move(socket));
    tune(*ws);
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, vintu::kBinaryMediaType);
    }));
    auto [aec] = co_await ws->async_accept(kTuple);
    if (aec) co_return;
    ws->binary(true);
    auto out = std::make_shared<Outbox>(ws->get_executor());
    asio::co_spawn(ws->get_executor(), write_loop(ws, out), asio::detached);
    beast::flat_buffer buffer;
    std::uint64_t next_seq = 1;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (ec) break;
      const auto* data = static_cast<const char*>(buffer.data().data());
      const std::string_view msg(data, n);
      if (msg.size() < 3 || msg[0] != 0) {  // the client's own Acks need nothing
        buffer.consume(n);
        continue;
      }
      std::size_t pos = 2;
      auto seq = get_varint(msg, pos);
      if (!seq) break;
      if (*seq == out->rx_contig + 1) out->rx_contig = *seq;
      out->ack_due = true;
      if (msg[1] == 0) out->replies.push_back(response_frame(next_seq++, *seq));
      else if (msg[1] == 3) out->replies.push_back(closed_frame(next_seq++));
      buffer.consume(n);
      out->wake.cancel();
    }
    out->done = true;
    out->wake.cancel();
  }

 private:
  using CoalescedWs = websocket::stream<vintu::coalescing_stream<beast::tcp_stream>>;

  struct Outbox {
    explicit Outbox(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::uint64_t rx_contig = 0;
    bool ack_due = false;
    bool done = false;
    std::vector<std::string> replies;
  };

  static asio::awaitable<void> write_loop(std::shared_ptr<CoalescedWs> ws, std::shared_ptr<Outbox> out) {
    std::vector<std::string> batch;
    while (!out->done) {
      if (!out->ack_due && out->replies.empty()) {
        out->wake.expires_at(Clock::time_point::max());
        co_await out->wake.async_wait(kTuple);
        continue;
      }
      ws->next_layer().hold();
      if (out->ack_due) {
        out->ack_due = false;
        const std::string ack = ack_frame(out->rx_contig);
        if (auto [wec, wn] = co_await ws->async_write(asio::buffer(ack), kTuple); wec) co_return;
      }
      batch.swap(out->replies);
      for (const auto& reply : batch)
        if (auto [wec, wn] = co_await ws->async_write(asio::buffer(reply), kTuple); wec) co_return;
      batch.clear();
      if (auto [fec] = co_await ws->next_layer().async_flush(kTuple); fec) co_return;
    }
  }
};

// Answers every message with one message of a channel Response's size.
struct EchoSession {
  static asio::awaitable<void> run(tcp::socket socket) {
    Ws ws(std::move(socket));
    tune(ws);
    auto [aec] = co_await ws.async_accept(kTuple);
    if (aec) co_return;
    ws.binary(true);
    beast::flat_buffer buffer;
    std::uint64_t seq = 1;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) co_return;
      buffer.consume(n);
      const std::string reply = response_frame(seq, seq);
      ++seq;
      if (auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), kTuple); wec) co_return;
    }
  }
};

// ---------------------------------------------------------------------------
// Measurements

struct Stats {
  std::size_t done = 0;
  double seconds = 0;
  std::vector<std::uint32_t> latency_ns;
  bool failed = false;

  double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double percentile_us(double p) {
    if (latency_ns.empty()) return 0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(latency_ns.size() - 1));
    std::nth_element(latency_ns.begin(), latency_ns.begin() + static_cast<std::ptrdiff_t>(k), latency_ns.end());
    return latency_ns[k] / 1000.0;
  }
};

std::uint32_t ns_since(Clock::time_point t0) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  return static_cast<std::uint32_t>(std::min<long long>(ns, UINT32_MAX));
}

// Keeps `window` requests in flight on the channel: each reply issues the next
// request from the reply's callback.
class ChannelDriver {
 public:
  ChannelDriver(const ClientHandle<Protocol>& handle, std::size_t window, std::size_t total, Clock::duration limit)
      : handle_(handle), slots_(window), total_(total), limit_(limit) {
    stats_.latency_ns.reserve(std::min<std::size_t>(total, 4'000'000));
  }

  Stats run() {
    start_ = Clock::now();
    auto finished = all_retired_.get_future();
    for (std::size_t i = 0; i < slots_.size(); ++i) issue(i);
    finished.wait();
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return std::move(stats_);
  }

 private:
  struct Slot {
    std::optional<ReplyRx> rx;
    Clock::time_point sent;
  };

  void issue(std::size_t i) {
    if (issued_.load() >= total_ || Clock::now() - start_ >= limit_) {
      if (++retired_ == slots_.size()) all_retired_.set_value();
      return;
    }
    ++issued_;
    auto rx = handle_.request(Request(std::in_place_index<13>, DeallocModelRequest{kModelTag}));
    if (!rx) {
      {
        std::lock_guard lock(mutex_);
        stats_.failed = true;
      }
      if (++retired_ == slots_.size()) all_retired_.set_value();
      return;
    }
    Slot& s = slots_[i];
    s.sent = Clock::now();
    s.rx.emplace(std::move(*rx));
    s.rx->on_ready([this, i] { complete(i); });
  }

  void complete(std::size_t i) {
    Slot& s = slots_[i];
    auto reply = s.rx->take();
    {
      std::lock_guard lock(mutex_);
      if (!reply) stats_.failed = true;
      stats_.latency_ns.push_back(ns_since(s.sent));
      ++stats_.done;
    }
    issue(i);
  }

  const ClientHandle<Protocol>& handle_;
  std::vector<Slot> slots_;
  const std::size_t total_;
  const Clock::duration limit_;
  Clock::time_point start_;
  std::atomic<std::size_t> issued_ = 0;
  std::atomic<std::size_t> retired_ = 0;
  std::promise<void> all_retired_;
  std::mutex mutex_;
  Stats stats_;
};

// The same loop over a bare Beast WebSocket: one writer and one reader
// coroutine on the stream's strand.
Stats run_echo(unsigned short port, std::size_t window, std::size_t total, Clock::duration limit) {
  asio::io_context ioc{1};
  Stats stats;
  stats.latency_ns.reserve(std::min<std::size_t>(total, 4'000'000));
  auto body = [&]() -> asio::awaitable<void> {
    Ws ws(asio::make_strand(ioc));
    tune(ws);
    auto& sock = beast::get_lowest_layer(ws);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) {
      stats.failed = true;
      co_return;
    }
    sock.socket().set_option(tcp::no_delay(true));
    if (auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", kTuple); hec) {
      stats.failed = true;
      co_return;
    }
    ws.binary(true);
    std::deque<Clock::time_point> sent_at;
    std::size_t sent = 0;
    std::optional<std::size_t> last;  // how many will be sent, once known
    asio::steady_timer room(ws.get_executor());
    const auto start = Clock::now();

    auto writer = [&]() -> asio::awaitable<void> {
      for (;;) {
        while (sent - stats.done >= window) {
          room.expires_at(Clock::time_point::max());
          co_await room.async_wait(kTuple);
        }
        const std::string msg = request_frame_like(sent + 1);
        sent_at.push_back(Clock::now());
        ++sent;
        if (sent >= total || Clock::now() - start >= limit) last = sent;
        if (auto [ec, n] = co_await ws.async_write(asio::buffer(msg), kTuple); ec) {
          stats.failed = true;
          co_return;
        }
        if (last) co_return;
      }
    };
    asio::co_spawn(ws.get_executor(), writer(), asio::detached);

    beast::flat_buffer buffer;
    while (!last || stats.done < *last) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) {
        stats.failed = true;
        break;
      }
      buffer.consume(n);
      stats.latency_ns.push_back(ns_since(sent_at.front()));
      sent_at.pop_front();
      ++stats.done;
      room.cancel();
    }
    stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    beast::get_lowest_layer(ws).close();
  };
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run();
  return stats;
}

// ---------------------------------------------------------------------------
// A channel client whose state the bench can look into afterwards: set up as
// Client::connect_with_sse does, keeping a share of the state.

struct InspectableClient {
  std::shared_ptr<ClientState<Protocol>> state;
  std::optional<ClientHandle<Protocol>> handle;
  vintu::client::EventQueue<Protocol>::Receiver events;
};

InspectableClient start_client(asio::any_io_executor ex, std::string uri) {
  Config config;
  config.uri = std::move(uri);
  config.content_type = vintu::ContentType::Binary;
  auto created = ClientState<Protocol>::create();
  vintu::sync::CancellationToken token;
  vintu::sync::Notify ended;
  std::string handle_uri = config.uri;
  asio::co_spawn(asio::make_strand(ex),
                 vintu::client::detail::manage<Protocol>(
                     std::move(config), [](const vintu::client::TaskResult&) { return true; },
                     [](Config&) -> std::expected<void, std::string> { return {}; },
                     std::chrono::seconds(vintu::client::kDefaultHeartbeatSeconds), created.state, token, ended),
                 asio::detached);
  InspectableClient c;
  c.state = created.state;
  c.handle.emplace(std::move(handle_uri), std::move(created.client_tx), token, ended, created.state);
  c.events = std::move(created.events);
  return c;
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double this_thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times a thread has gone to sleep and been woken since it started: each is
// a hand-off to another thread or a wait for the network.
std::uint64_t sleeps_of(pid_t tid) {
  std::uint64_t n = 0;
  if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

// CPU time and sleeps of the client's threads, CPU time of the frame server,
// and the client's allocations, between two readings.
struct CpuMeter {
  std::vector<std::thread>& client;
  const std::vector<pid_t>& client_tids;
  std::thread& server;
  double client_cpu = 0, server_cpu = 0;
  std::uint64_t allocs = 0, sleeps = 0;

  void read() {
    client_cpu = this_thread_cpu_seconds();
    for (auto& t : client) client_cpu += thread_cpu_seconds(t);
    sleeps = sleeps_of(gettid());
    for (pid_t tid : client_tids) sleeps += sleeps_of(tid);
    server_cpu = thread_cpu_seconds(server);
    allocs = alloc_count::total.load();
  }
};

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Options {
  double seconds = 3;
  std::size_t requests = 300'000;
  std::size_t soak = 1'000'000;
  double soak_seconds = 20;
  int threads = 2;
  std::vector<std::size_t> windows{1, 64, 1024};
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::atof(v);
    else if (k == "--requests") o.requests = std::strtoull(v, nullptr, 10);
    else if (k == "--soak") o.soak = std::strtoull(v, nullptr, 10);
    else if (k == "--soak-seconds") o.soak_seconds = std::atof(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--in-flight") {
      o.windows.clear();
      for (const char* p = v; *p;) {
        char* end;
        o.windows.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end + std::strlen(end);
      }
    }
    else std::fprintf(stderr, "unknown option %s\n", argv[i]);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds));

  Server<FrameSession> frame_server;
  Server<EchoSession> echo_server;

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  std::vector<pid_t> tids(static_cast<std::size_t>(opt.threads));
  std::atomic<int> started = 0;
  for (int i = 0; i < opt.threads; ++i)
    threads.emplace_back([&, i] {
      tids[static_cast<std::size_t>(i)] = gettid();
      ++started;
      alloc_count::counting = true;
      ioc.run();
    });
  while (started < opt.threads) std::this_thread::yield();

  auto client = start_client(ioc.get_executor(), "ws://127.0.0.1:" + std::to_string(frame_server.port()));
  // Warm up: the connection, the allocator, the caches.
  ChannelDriver(*client.handle, 64, 20'000, std::chrono::seconds(10)).run();
  (void)run_echo(echo_server.port(), 64, 20'000, std::chrono::seconds(10));

  std::printf("request frame %zu bytes, response frame %zu bytes; up to %zu requests or %.1f s per row\n",
              request_frame_like(1000).size(), response_frame(1000, 1000).size(), opt.requests, opt.seconds);
  std::printf("channel: %d client threads, server on 1 thread; echo: 1 client thread, server on 1 thread\n",
              opt.threads);
  std::printf("cpu us, sleeps and allocs: the client's threads per request; server: the frame server's thread's CPU "
              "share\n\n");
  std::printf("%9s | %12s %9s %9s %9s %9s %9s %9s | %12s %9s %9s | %7s\n", "in flight", "channel/s", "p50 us",
              "p99 us", "cpu us", "sleeps", "allocs", "server", "echo/s", "p50 us", "p99 us", "ratio");
  bool ok = true;
  for (std::size_t window : opt.windows) {
    CpuMeter before{threads, tids, frame_server.thread()}, after{threads, tids, frame_server.thread()};
    alloc_count::counting = true;
    before.read();
    Stats ch = ChannelDriver(*client.handle, window, opt.requests, limit).run();
    after.read();
    alloc_count::counting = false;
    const double n = ch.done > 0 ? static_cast<double>(ch.done) : 1.0;
    const double cpu_us = (after.client_cpu - before.client_cpu) * 1e6 / n;
    const double allocs = static_cast<double>(after.allocs - before.allocs) / n;
    const double sleeps = static_cast<double>(after.sleeps - before.sleeps) / n;
    const double server_share = ch.seconds > 0 ? (after.server_cpu - before.server_cpu) / ch.seconds * 100 : 0;
    Stats echo = run_echo(echo_server.port(), window, opt.requests, limit);
    ok = ok && !ch.failed && !echo.failed;
    std::printf("%9zu | %12.0f %9.1f %9.1f %9.1f %9.2f %9.1f %8.0f%% | %12.0f %9.1f %9.1f | %7.2f%s\n", window,
                ch.per_second(), ch.percentile_us(0.50), ch.percentile_us(0.99), cpu_us, sleeps, allocs, server_share,
                echo.per_second(), echo.percentile_us(0.50),
                echo.percentile_us(0.99), echo.per_second() > 0 ? ch.per_second() / echo.per_second() : 0.0,
                ch.failed || echo.failed ? "  (FAILED)" : "");
  }

  // Soak: everything acknowledged and answered leaves no trace behind.
  const std::size_t rss_before = resident_bytes();
  const auto soak_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.soak_seconds));
  Stats soak = ChannelDriver(*client.handle, 64, opt.soak, soak_limit).run();
  const std::size_t rss_after = resident_bytes();
  const auto history = client.state->state.history_ids();
  const auto pending = client.state->handler.pending.with([](auto& m) { return m.size(); });
  const auto streams = client.state->handler.streams.with([](auto& m) { return m.size(); });
  const std::size_t history_left = history ? history->size() : SIZE_MAX;
  const std::size_t pending_left = pending ? *pending : SIZE_MAX;
  const std::size_t streams_left = streams ? *streams : SIZE_MAX;
  const double grew_mb = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / (1024.0 * 1024.0);
  const bool soak_ok = !soak.failed && history_left == 0 && pending_left == 0 && streams_left == 0 && grew_mb < 10.0;
  std::printf("\nsoak: %zu requests (64 in flight) in %.1f s%s, %.0f/s; send history %zu, pending %zu, streams %zu; "
              "resident memory %+.2f MB (%.1f -> %.1f MB): %s\n",
              soak.done, soak.seconds, soak.done < opt.soak ? " (time limit reached)" : "", soak.per_second(),
              history_left, pending_left, streams_left, grew_mb, static_cast<double>(rss_before) / (1 << 20),
              static_cast<double>(rss_after) / (1 << 20), soak_ok ? "ok" : "FAILED");

  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  client.handle->closed([done](boost::system::error_code) { done->set_value(); });
  client.handle->close();
  ended.wait_for(std::chrono::seconds(10));
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return ok && soak_ok ? 0 : 1;
}
