// The reliable channel end to end against the fake model server (a child
// process on 127.0.0.1): numbering, ordering, acknowledgements and re-sending
// across cut connections, refusals, the upgrade request, heartbeats, the
// graceful close, and what the release of the client state does to callers.
//
// The tests that wait for a time limit to pass (the silence limit, the close
// wait, the retry delay) configure it short; the production values are the
// defaults of vintu::client::TimeLimits.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fake_server_process.hpp"
#include "../support/shaping_proxy.hpp"
#include "logging/log.hpp"
#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/manager.hpp"
#include "wire/value.hpp"

namespace channel_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using Client = vintu::client::Client<Protocol>;
using Started = Client::Started;
using Reply = Protocol::AskReply;
using ReplyRx = vintu::client::ReplyReceiver<Protocol>;
using Event = vintu::client::MessageOrRaw<Protocol>;
using tolvasen_shared::requests::DeallocModelRequest;
using tolvasen_shared::requests::Request;
using tolvasen_shared::tolvasen_protocol::CSE;
using tolvasen_shared::tolvasen_protocol::JobRequest;
using tolvasen_shared::tolvasen_protocol::SSE;
using velmora_test::FakeServerProcess;
using vintu::client::Config;
using vintu::client::TaskResult;
using wire::u64;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every wait is bounded; the bound only turns a hang into a failure.
constexpr auto kWait = std::chrono::duration_cast<Clock::duration>(20s);

// A retry delay short enough for tests that go through several refused attempts.
constexpr std::chrono::milliseconds kShortRetry = 200ms;

// ---------------------------------------------------------------------------
// Requests, and the replies the fake server gives them

Request dealloc(const std::string& tag) { return Request(std::in_place_index<13>, DeallocModelRequest{tag}); }

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The binary body of DeallocModel: its variant index 13, then the tag with its
// length in front (LEB128).
std::string dealloc_body_hex(const std::string& tag) {
  std::string length;
  std::size_t n = tag.size();
  do {
    const auto low = static_cast<unsigned>(n & 0x7f);
    n >>= 7;
    length += fmt::format("{:02x}", n != 0 ? low | 0x80 : low);
  } while (n != 0);
  return "0d" + length + hex(tag);
}

// The fake server's default answer is StringResponse with the hex of the request body.
std::optional<std::string> string_reply(const Reply& r) {
  if (!r.is_ok() || r.ok().index() != 4) return std::nullopt;
  return std::get<4>(r.ok());
}

// ---------------------------------------------------------------------------
// Waiting on the channel's receivers from a test thread

template <class Rx>
bool wait_ready(Rx& rx, Clock::duration timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto ready = done->get_future();
  rx.on_ready([done] { done->set_value(); });
  return ready.wait_for(timeout) == std::future_status::ready;
}

struct Got {
  bool ready = false;         // false: timed out
  std::optional<Reply> reply;  // empty when the channel closed without a value
};

Got wait_reply(ReplyRx& rx, Clock::duration timeout = kWait) {
  Got g;
  g.ready = wait_ready(rx, timeout);
  if (g.ready) g.reply = rx.take();
  return g;
}

template <class T>
struct Next {
  std::optional<T> item;
  bool ended = false;  // neither: timed out
};

template <class Rx>
auto next_item(Rx& rx, Clock::duration timeout = kWait) {
  using T = typename decltype(rx.try_receive())::value_type;
  Next<T> out;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto v = rx.try_receive()) {
      out.item = std::move(v);
      return out;
    }
    if (rx.finished()) {
      out.ended = true;
      return out;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return out;
    wait_ready(rx, left);
  }
}

// The end signal as a future: ClientHandle::closed with a plain callback.
std::future<void> ended_future(const vintu::client::ClientHandle<Protocol>& handle) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  handle.closed([done](boost::system::error_code) { done->set_value(); });
  return ended;
}

std::future<void> signal_future(const vintu::sync::Notify& signal) {
  auto done = std::make_shared<std::promise<void>>();
  auto given = done->get_future();
  signal.async_wait([done](boost::system::error_code) { done->set_value(); });
  return given;
}

std::string describe(const Event& e) {
  if (e.is_raw()) return "Raw " + std::get<1>(e);
  const SSE& s = std::get<0>(e);
  switch (s.kind()) {
    case SSE::Log: return "Log " + std::get<SSE::Log>(s);
    case SSE::Error: return "Error " + std::get<SSE::Error>(s);
    default: return "SessionId";
  }
}

// ---------------------------------------------------------------------------
// Log events, as the channel reports them

class LogCapture {
 public:
  struct Line {
    std::string target;
    logging::Level level;
    std::string message;
    Clock::time_point at;
  };

  void install() {
    since_ = Clock::now();
    logging::set_test_sink(&LogCapture::sink, this);
  }
  void remove() { logging::set_test_sink(nullptr, nullptr); }
  // Forgets what was seen so far (between the cases of one test). Once the
  // test has failed, the lines are printed first: the fixture's own print at
  // the end shows only what the last case logged after the last clear.
  void clear() {
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "channel log:\n%s", dump().c_str());
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines of the channel's client module at `level` whose message starts with `prefix`.
  std::size_t count(logging::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += matches(l, level, prefix);
    return n;
  }
  // Position of the first such line, or -1.
  long index_of(logging::Level level, std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (matches(lines_[i], level, prefix)) return static_cast<long>(i);
    return -1;
  }
  bool wait_for(logging::Level level, std::string_view prefix, std::size_t n = 1,
                Clock::duration timeout = kWait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) seen += matches(l, level, prefix);
      return seen >= n;
    });
  }
  bool any_containing(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      if (l.level >= logging::Level::Debug)
        out += fmt::format("  {:>6}ms [{}] {} {}\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(l.at - since_).count(),
                           static_cast<int>(l.level), l.target, l.message);
    return out;
  }

 private:
  static bool matches(const Line& l, logging::Level level, std::string_view prefix) {
    return l.target == "vintu::client" && l.level == level && l.message.starts_with(prefix);
  }
  static void sink(std::string_view target, logging::Level level, std::string_view message, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    {
      std::lock_guard lock(self->mutex_);
      self->lines_.push_back(Line{std::string(target), level, std::string(message), Clock::now()});
    }
    self->changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  Clock::time_point since_ = Clock::now();
};

using logging::Level;

// ---------------------------------------------------------------------------
// What the fake server recorded

u64 num(const wire::Value* v) {
  if (v == nullptr) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return 0;
}
std::string str(const wire::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }
const wire::Array& arr(const wire::Value* v) {
  static const wire::Array empty;
  return v != nullptr && v->is_array() ? v->as_array() : empty;
}

struct ClientFrame {
  std::size_t conn = 0;
  std::string kind;  // WebSocket message kind: "binary" or "text"
  std::string type;  // "Data" or "Ack"
  std::string variant;
  u64 seq = 0;
  std::string data_hex;
  std::string body_hex;
  u64 rx_contig = 0;
  std::vector<u64> missing;
  bool dropped = false;
};

struct AckSeen {
  u64 rx_contig;
  std::vector<u64> missing;
  friend bool operator==(const AckSeen&, const AckSeen&) = default;
};
std::ostream& operator<<(std::ostream& os, const AckSeen& a) {
  os << "{" << a.rx_contig << ", [";
  for (auto m : a.missing) os << m << " ";
  return os << "]}";
}

class Records {
 public:
  explicit Records(wire::Value v) : v_(std::move(v)) {}
  bool ok() const { return v_.is_object(); }
  const wire::Array& connections() const { return arr(v_.find("connections")); }
  const wire::Value& connection(std::size_t i) const { return connections().at(i); }
  std::size_t accepted() const {
    std::size_t n = 0;
    for (const auto& c : connections()) n += c.find("refused") == nullptr || c.find("refused")->is_null();
    return n;
  }

  // Every client message that decoded as a frame, in arrival order, all connections.
  std::vector<ClientFrame> frames() const {
    std::vector<ClientFrame> out;
    for (std::size_t c = 0; c < connections().size(); ++c)
      for (const auto& r : arr(connections()[c].find("received"))) {
        const wire::Value* f = r.find("frame");
        if (f == nullptr || !f->is_object()) continue;
        ClientFrame cf;
        cf.conn = c;
        cf.kind = str(r.find("kind"));
        cf.data_hex = str(r.find("data_hex"));
        cf.type = str(f->find("type"));
        cf.variant = str(f->find("variant"));
        cf.seq = num(f->find("seq"));
        cf.body_hex = str(f->find("body_hex"));
        cf.rx_contig = num(f->find("rx_contig"));
        for (const auto& m : arr(f->find("missing"))) cf.missing.push_back(num(&m));
        const wire::Value* d = f->find("dropped");
        cf.dropped = d != nullptr && d->is_bool() && std::get<bool>(d->storage());
        out.push_back(std::move(cf));
      }
    return out;
  }
  std::vector<ClientFrame> data(std::optional<std::size_t> conn = std::nullopt) const {
    std::vector<ClientFrame> out;
    for (auto& f : frames())
      if (f.type == "Data" && (!conn || f.conn == *conn)) out.push_back(std::move(f));
    return out;
  }
  std::vector<AckSeen> acks() const {
    std::vector<AckSeen> out;
    for (auto& f : frames())
      if (f.type == "Ack") out.push_back({f.rx_contig, f.missing});
    return out;
  }
  Headers headers(std::size_t conn) const {
    Headers out;
    for (const auto& h : arr(connection(conn).find("headers"))) {
      const auto& pair = arr(&h);
      if (pair.size() == 2) out.emplace_back(str(&pair[0]), str(&pair[1]));
    }
    return out;
  }
  // What the server sent on a connection, e.g. "Reply seq=2".
  std::vector<std::string> sent(std::size_t conn) const {
    std::vector<std::string> out;
    for (const auto& s : arr(connection(conn).find("sent"))) out.push_back(str(s.find("what")));
    return out;
  }
  std::string text() const { return wire::to_text(v_); }

 private:
  wire::Value v_;
};

Records wait_records(FakeServerProcess& srv, const std::function<bool(const Records&)>& done,
                     Clock::duration timeout = kWait) {
  return Records(srv.wait_events([&](const wire::Value& v) { return done(Records(v)); },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(timeout)));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------
// Fixture: a runtime of three threads and the log capture

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_.install();
    work_.emplace(ioc_.get_executor());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    logs_.remove();
    if (HasFailure()) std::fprintf(stderr, "channel log:\n%s", logs_.dump().c_str());
  }

  // Reconnects after every connection end, without changing anything.
  static Config config_for(std::string uri) {
    Config c;
    c.uri = std::move(uri);
    c.content_type = vintu::ContentType::Binary;
    return std::move(c)
        .should_reconnect([](const TaskResult&) { return true; })
        .on_reconnect([](Config&) -> std::expected<void, std::string> { return {}; });
  }

  Started start(Config config) { return Client::connect_with_sse(ioc_.get_executor(), std::move(config)); }

  // A ping every second, and the given silence limit in place of the 60 s.
  static Config config_with_silence_limit(std::string uri, std::chrono::milliseconds silence) {
    Config c = config_for(std::move(uri));
    c.heartbeat_interval = 1;
    c.limits.heartbeat_loss = silence;
    return c;
  }

  // For servers that end connection after connection right after they are made.
  Started start_retrying_soon(std::string uri) {
    Config config = config_for(std::move(uri));
    config.limits.retry_delay = kShortRetry;
    return start(std::move(config));
  }

  // A client as connect_with_sse starts it, with a share of its state for the
  // test to look into.
  struct Inspectable {
    std::shared_ptr<vintu::client::ClientState<Protocol>> state;
    Started started;
  };
  Inspectable start_inspectable(Config config) {
    auto created = vintu::client::ClientState<Protocol>::create();
    vintu::sync::CancellationToken token;
    vintu::sync::Notify ended;
    std::string uri = config.uri;
    auto should_reconnect = std::exchange(config.should_reconnect_fn, nullptr);
    auto on_reconnect = std::exchange(config.on_reconnect_fn, nullptr);
    asio::co_spawn(asio::make_strand(ioc_.get_executor()),
                   vintu::client::detail::manage<Protocol>(std::move(config), std::move(should_reconnect),
                                                           std::move(on_reconnect), 5s, created.state, token, ended),
                   asio::detached);
    return Inspectable{created.state,
                       Started{vintu::client::ClientHandle<Protocol>(std::move(uri), std::move(created.client_tx), token,
                                                                     ended, created.state),
                               std::move(created.events)}};
  }

  // Closes the client and waits for the connection manager's end.
  static bool close_and_wait(Started& s, Clock::duration timeout = kWait) {
    auto ended = ended_future(s.handle);
    s.handle.close();
    return ended.wait_for(timeout) == std::future_status::ready;
  }

  // The writer queue is gone once the last share of the state is: polls, since
  // the tasks let go of theirs just after they signal their end.
  static bool hands_requests_back(const Started& s, Clock::duration timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto r = s.handle.request(dealloc("after-the-end"));
      if (!r) {
        const auto* back = std::get_if<13>(&r.error());
        return back != nullptr && back->model_tag == "after-the-end";
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  LogCapture logs_;
};

// ---------------------------------------------------------------------------

TEST_F(Channel, RequestsInFlightSurviveRepeatedCutsAndEachCallerGetsItsOwnReplyOnce) {
  constexpr int kRequests = 200;
  constexpr int kEvents = 10;
  constexpr std::size_t kCuts = 5;
  constexpr u64 kFrames = kRequests + kEvents;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::set<int> cut_points;
  std::uniform_int_distribution<int> at(5, static_cast<int>(kFrames) - 5);
  while (cut_points.size() < kCuts) cut_points.insert(at(rng));
  std::string cuts;
  for (int c : cut_points) cuts += (cuts.empty() ? "" : ",") + std::to_string(c);
  SCOPED_TRACE("cut after data frames " + cuts);

  // Replies written into a connection just before it is cut are lost with it;
  // the server sends what the client has not acknowledged again on the next one.
  FakeServerProcess srv(fmt::format(R"({{"cut_after":[{}],"resend_on_reconnect":true}})", cuts));
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start(config_for(srv.url()));

  auto tag = [](int i) { return fmt::format("model-{:03}", i); };
  std::vector<std::optional<ReplyRx>> receivers(kRequests);
  std::atomic<int> events_sent = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      std::mt19937 r(seed + static_cast<unsigned>(t));
      std::uniform_int_distribution<int> pause_us(0, 4000);
      for (int i = t; i < kRequests; i += 4) {
        auto rx = client.handle.request(dealloc(tag(i)));
        if (rx) receivers[static_cast<std::size_t>(i)].emplace(std::move(*rx));
        if (t == 0 && (i / 4) % 5 == 0) {
          if (!client.handle.notify(CSE(JobRequest{static_cast<wire::usize>(i)}))) ++events_sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(r)));
      }
    });
  for (auto& c : callers) c.join();
  ASSERT_EQ(events_sent.load(), kEvents);

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    ASSERT_TRUE(receivers[static_cast<std::size_t>(i)].has_value());
    Got g = wait_reply(*receivers[static_cast<std::size_t>(i)], 60s);
    ASSERT_TRUE(g.ready) << "no reply in time";
    ASSERT_TRUE(g.reply.has_value()) << "reply channel closed";
    EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex(tag(i)));
  }
  // A reply handed on twice would find no caller the second time.
  EXPECT_EQ(logs_.any_containing("CriticalMissingResponseReceiver"), false);

  Records rec = wait_records(srv, [&](const Records& r) {
    std::set<u64> seen;
    for (const auto& f : r.data()) seen.insert(f.seq);
    return seen.size() >= kFrames;
  });
  ASSERT_TRUE(rec.ok()) << srv.error();
  EXPECT_EQ(rec.accepted(), kCuts + 1) << "one reconnection per cut, no more";

  std::map<u64, std::vector<ClientFrame>> by_seq;
  std::map<std::string, std::set<u64>> seqs_of_body;
  for (const auto& f : rec.data()) {
    EXPECT_EQ(f.kind, "binary") << "every frame goes out as a binary message";
    by_seq[f.seq].push_back(f);
    if (f.variant == "Request") seqs_of_body[f.body_hex].insert(f.seq);
  }
  // Numbers 1..N+events, none skipped, none beyond.
  ASSERT_EQ(by_seq.size(), kFrames);
  EXPECT_EQ(by_seq.begin()->first, 1u);
  EXPECT_EQ(by_seq.rbegin()->first, kFrames);
  // Re-sent frames are the stored bytes of their first sending.
  std::size_t resent = 0;
  for (const auto& [seq, sightings] : by_seq) {
    resent += sightings.size() > 1;
    for (const auto& s : sightings) EXPECT_EQ(s.data_hex, sightings.front().data_hex) << "seq " << seq;
  }
  EXPECT_GE(resent, 1u) << "a cut frame is never acknowledged, so it must have been sent again";
  // Every request was numbered once, under a single number.
  EXPECT_EQ(seqs_of_body.size(), static_cast<std::size_t>(kRequests));
  for (const auto& [body, seqs] : seqs_of_body) EXPECT_EQ(seqs.size(), 1u) << body;
  std::size_t events = 0;
  for (const auto& [seq, sightings] : by_seq) events += sightings.front().variant == "Event";
  EXPECT_EQ(events, static_cast<std::size_t>(kEvents));

  EXPECT_TRUE(close_and_wait(client));
}

TEST_F(Channel, NumberingFollowsQueueOrderAndMessagesQueuedWhileDisconnectedGoFirst) {
  FakeServerProcess srv(R"({"ack":"never","reply":"never"})");
  ASSERT_TRUE(srv.ok()) << srv.error();

  // Holds the reconnection back, so that a request can be queued while no
  // connection exists.
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  std::promise<void> reconnecting;
  std::atomic<int> rewrites = 0;
  Config config = config_for(srv.url());
  config = std::move(config).on_reconnect([&, gate](Config&) -> std::expected<void, std::string> {
    if (rewrites++ == 0) reconnecting.set_value();
    gate.wait_for(kWait);
    return {};
  });
  auto client = start(std::move(config));

  // Queued at once, before the first connection can exist.
  auto r1 = client.handle.request(dealloc("a"));
  EXPECT_FALSE(client.handle.notify(CSE(JobRequest{2})).has_value());
  auto r3 = client.handle.request(dealloc("c"));
  ASSERT_TRUE(r1 && r3);

  Records first = wait_records(srv, [](const Records& r) { return r.data().size() >= 3; });
  const auto sent = first.data(0);
  ASSERT_EQ(sent.size(), 3u) << first.text();
  EXPECT_EQ(sent[0].variant, "Request");
  EXPECT_EQ(sent[0].seq, 1u);
  EXPECT_EQ(sent[0].data_hex, "000001" + dealloc_body_hex("a"));
  EXPECT_EQ(sent[1].variant, "Event");
  EXPECT_EQ(sent[1].seq, 2u);
  EXPECT_EQ(sent[1].data_hex, "00020200" "02");  // Event 2: JobRequest (index 0) with num_gpus 2
  EXPECT_EQ(sent[2].variant, "Request");
  EXPECT_EQ(sent[2].seq, 3u);
  EXPECT_EQ(sent[2].data_hex, "000003" + dealloc_body_hex("c"));

  ASSERT_TRUE(srv.cut()) << srv.error();
  ASSERT_EQ(reconnecting.get_future().wait_for(kWait), std::future_status::ready);
  auto r4 = client.handle.request(dealloc("d"));  // no connection exists now
  ASSERT_TRUE(r4);
  let_go.set_value();

  Records second = wait_records(srv, [](const Records& r) { return r.data().size() >= 7; });
  const auto again = second.data(1);
  ASSERT_EQ(again.size(), 4u) << second.text();
  // The queued request first, under the next number; then the history, re-sent as it was.
  EXPECT_EQ(again[0].seq, 4u);
  EXPECT_EQ(again[0].data_hex, "000004" + dealloc_body_hex("d"));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(again[i].seq, i);
    EXPECT_EQ(again[i].data_hex, sent[i - 1].data_hex);
  }
  EXPECT_EQ(rewrites.load(), 1);
  EXPECT_TRUE(logs_.wait_for(Level::Warn, "client error: WebSocketError("));
  EXPECT_EQ(logs_.count(Level::Info, "on reconnect policy found"), 1u);

  EXPECT_TRUE(close_and_wait(client));
}

TEST_F(Channel, HeldLateAndWithheldRepliesReachTheirCallersInOrderAndAreAcknowledged) {
  struct Case {
    const char* name;
    const char* scenario;
    int requests;
    std::vector<int> completion_order;  // empty: not checked
    std::vector<AckSeen> acks;  // each one the client may send, in order; the last one it must
    Clock::duration at_least;
    std::vector<std::string> sent;  // what the server sent, in order (empty: not checked)
  };
  const Case cases[] = {
      // Four replies held, then sent last first: the server numbers them as it sends.
      {"held and reversed", R"({"reply_hold":4})", 4, {3, 2, 1, 0},
       {{1, {}}, {2, {}}, {3, {}}, {4, {}}}, Clock::duration::zero(), {}},
      {"late", R"({"reply_delay":0.4})", 3, {}, {{1, {}}, {2, {}}, {3, {}}}, 400ms, {}},
      // Reply 1 is withheld: reply 2 waits in the buffer until the client's
      // acknowledgement names 1 as missing and the server sends it.
      {"gap filled on request", R"({"withhold_server_seqs":[1]})", 2, {0, 1},
       {{0, {1}}, {2, {}}}, Clock::duration::zero(),
       {"Ack", "Ack", "Reply seq=2", "Reply seq=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv(c.scenario);
    ASSERT_TRUE(srv.ok()) << srv.error();
    auto client = start(config_for(srv.url()));

    std::mutex m;
    std::vector<int> order;
    std::vector<ReplyRx> rxs;
    const auto t0 = Clock::now();
    for (int i = 0; i < c.requests; ++i) {
      auto rx = client.handle.request(dealloc("r" + std::to_string(i)));
      ASSERT_TRUE(rx);
      rx->on_ready([&m, &order, i] {
        std::lock_guard lock(m);
        order.push_back(i);
      });
      rxs.push_back(std::move(*rx));
    }
    for (int i = 0; i < c.requests; ++i) {
      Got g = wait_reply(rxs[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(g.ready && g.reply) << i;
      EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("r" + std::to_string(i)));
    }
    EXPECT_GE(Clock::now() - t0, c.at_least);
    if (!c.completion_order.empty()) {
      std::lock_guard lock(m);
      EXPECT_EQ(order, c.completion_order);
    }
    // Acknowledgements coalesce: an unsent one is superseded by a later one,
    // so those seen are the expected ones in order, some possibly left out,
    // and the last is always there.
    Records rec = wait_records(srv, [&](const Records& r) { return !r.acks().empty() && r.acks().back() == c.acks.back(); });
    const auto seen = rec.acks();
    auto expected = c.acks.begin();
    for (const auto& a : seen) {
      expected = std::find(expected, c.acks.end(), a);
      ASSERT_NE(expected, c.acks.end()) << "unexpected or out-of-order acknowledgement, rx_contig " << a.rx_contig;
    }
    if (!c.sent.empty()) {
      EXPECT_EQ(rec.sent(0), c.sent);
    }
    EXPECT_TRUE(close_and_wait(client));
  }
}

TEST_F(Channel, StreamRequestDeliversItsItemsThenEnds) {
  FakeServerProcess srv(R"({"stream_items":3})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start(config_for(srv.url()));

  auto items = client.handle.stream_request(dealloc("s"));
  ASSERT_TRUE(items);
  const std::string body = dealloc_body_hex("s");
  for (int i = 0; i < 3; ++i) {
    auto next = next_item(*items);
    ASSERT_TRUE(next.item.has_value()) << "item " << i << (next.ended ? ": stream ended early" : ": timed out");
    EXPECT_EQ(string_reply(*next.item), body + "/" + std::to_string(i));
  }
  auto last = next_item(*items);
  EXPECT_TRUE(last.ended);
  EXPECT_FALSE(last.item.has_value());

  // The stream's end leaves the channel as it was.
  auto rx = client.handle.request(dealloc("after"));
  ASSERT_TRUE(rx);
  Got g = wait_reply(*rx);
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("after"));

  Records rec(srv.events());
  const auto data = rec.data();
  ASSERT_GE(data.size(), 2u);
  EXPECT_EQ(data[0].variant, "StreamRequest");
  EXPECT_EQ(data[0].data_hex, "000101" + body);
  EXPECT_EQ(data[1].variant, "Request");
  EXPECT_EQ(data[1].seq, 2u);
  EXPECT_TRUE(close_and_wait(client));
}

// A literal address is connected to as it stands; a host name goes through
// name resolution first. Either way the channel carries a request.
TEST_F(Channel, ConnectsToALiteralAddressAndToAHostName) {
  FakeServerProcess srv(R"({"session_per_connection":true})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto client = start(config_for("ws://" + std::string(host) + ":" + std::to_string(srv.port())));
    auto rx = client.handle.request(dealloc(host));
    ASSERT_TRUE(rx);
    Got g = wait_reply(*rx);
    ASSERT_TRUE(g.ready && g.reply);
    EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex(host));
    EXPECT_TRUE(close_and_wait(client));
  }
  EXPECT_EQ(Records(srv.events()).connections().size(), 2u);
}

TEST_F(Channel, UpgradeRefusedWithClientErrorEndsAfterOneAttemptAndReleasesCallers) {
  struct Case {
    const char* scenario;
    const char* log;
  };
  const Case cases[] = {
      // The refusal waits a little, so that the request is queued before it.
      {R"({"refuse":{"status":401,"headers":[["x-error-message","token expired"]],"delay":0.3}})",
       "connection failed with HTTP 401 Unauthorized: token expired"},
      {R"({"refuse":{"status":403,"delay":0.3}})", "connection failed with HTTP 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    FakeServerProcess srv(c.scenario);
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.limits.retry_delay = kShortRetry;
    auto client = start(std::move(config));
    auto ended = ended_future(client.handle);
    auto waiting = client.handle.request(dealloc("queued"));  // never leaves the writer queue
    ASSERT_TRUE(waiting);

    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready) << "ClientHandle::closed not released";
    EXPECT_EQ(logs_.count(Level::Error, c.log), 1u);
    Got g = wait_reply(*waiting);
    EXPECT_TRUE(g.ready);
    EXPECT_FALSE(g.reply.has_value()) << "the caller sees its channel closed";
    EXPECT_TRUE(hands_requests_back(client));

    // A retry would come one retry delay after the refusal: give it a few.
    std::this_thread::sleep_for(3 * kShortRetry);
    Records rec(srv.events());
    ASSERT_TRUE(rec.ok()) << srv.error();
    EXPECT_EQ(rec.connections().size(), 1u) << "one attempt only";
    EXPECT_EQ(logs_.count(Level::Info, "Client trying to connect to"), 1u);
    logs_.clear();
  }
}

// Servers that end the upgrade in ways of their own, on a raw socket: only a
// reply the server sent is logged with an HTTP status, and only a refusal
// with a client error's status ends the client; everything else is retried.
TEST_F(Channel, AnUpgradeEndedBeforeAnyReplyIsNoRefusal) {
  using boost::asio::ip::tcp;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  enum class Then { CloseUnread, CloseAfterRequest, Answer };
  struct Case {
    const char* name;
    Then then;
    std::string_view answer;  // for Then::Answer; the socket stays open after it
    const char* log;
    bool retried;
  };
  const Case cases[] = {
      {"closes at once, the request unread (the kernel resets the connection)", Then::CloseUnread, "",
       "error while trying to connect: WebSocketError: Connection reset by peer", true},
      {"closes after reading the request", Then::CloseAfterRequest, "",
       "error while trying to connect: WebSocketError: end of stream", true},
      {"answers bytes that are no HTTP reply", Then::Answer, "SSH-2.0-OpenSSH_9.6\r\n\r\n",
       "error while trying to connect: WebSocketError: bad version", true},
      {"answers 200 without switching", Then::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "connection failed with HTTP 200 OK", true},
      {"refuses with 403", Then::Answer, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "connection failed with HTTP 403 Forbidden", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context server_ioc;
    tcp::acceptor acceptor(server_ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<int> connections = 0;
    auto serve_one = [&](tcp::socket socket) -> asio::awaitable<void> {
      if (c.then == Then::CloseUnread) {
        // Closed with the request in its buffer, the socket answers with a reset.
        co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        co_return;
      }
      std::string request;
      if (auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kTuple);
          ec || c.then == Then::CloseAfterRequest)
        co_return;
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(c.answer), kTuple); ec) co_return;
      char ignored[256];
      for (;;)  // until the client lets go
        if (auto [ec, n] = co_await socket.async_read_some(asio::buffer(ignored), kTuple); ec) co_return;
    };
    auto serve = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        ++connections;
        asio::co_spawn(server_ioc, serve_one(std::move(socket)), asio::detached);
      }
    };
    asio::co_spawn(server_ioc, serve(), asio::detached);
    std::thread server([&] { server_ioc.run_for(kWait); });

    Config config = config_for("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    config.limits.retry_delay = kShortRetry;
    auto client = start(std::move(config));
    auto ended = ended_future(client.handle);
    // Clients of the cases before go on trying their servers, which are gone:
    // their lines read "Connection refused".
    auto lines_of = [&](std::string_view text) {
      std::size_t n = 0;
      for (const auto& line : logs_.lines()) n += line.level == Level::Error && line.message == text;
      return n;
    };
    auto refusals = [&] {
      std::size_t n = 0;
      for (const auto& line : logs_.lines())
        n += line.level == Level::Error && line.message.starts_with("connection failed with HTTP");
      return n;
    };
    if (c.retried) {
      EXPECT_TRUE(logs_.wait_for(Level::Error, c.log, 2)) << "every attempt fails so, and is retried";
      EXPECT_GE(lines_of(c.log), 2u) << "the whole line is the text";
      if (!std::string_view(c.log).starts_with("connection failed with HTTP")) {
        EXPECT_EQ(refusals(), 0u) << "no status the server did not send";
      }
      EXPECT_NE(ended.wait_for(0s), std::future_status::ready);
      client.handle.close();
    } else {
      ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready) << "ClientHandle::closed not released";
      // A retry would come one retry delay after the refusal: give it a few.
      std::this_thread::sleep_for(3 * kShortRetry);
      EXPECT_EQ(connections.load(), 1) << "one attempt only";
      EXPECT_EQ(lines_of(c.log), 1u);
      EXPECT_EQ(refusals(), 1u);
    }
    server_ioc.stop();
    server.join();
    logs_.clear();
  }
}

TEST_F(Channel, AConnectionThatFailsRightAfterTheUpgradeIsRetriedOnlyAfterTheRetryDelay) {
  // Each server spoils every connection at once; without the pause the client
  // reconnected in a tight loop, hundreds of times a second.
  const char* scenarios[] = {
      R"({"on_connect":[{"binary_hex":"ff"}]})",                  // garbage
      R"({"on_connect":[{"log":"far ahead","seq":10000000}]})",   // a sequence number far ahead
      R"({"on_connect":[{"closed":{}}]})",                        // the server's Closed
  };
  constexpr auto kWatch = 1500ms;
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    FakeServerProcess srv(scenario);
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.limits.retry_delay = 300ms;
    auto client = start(std::move(config));
    std::this_thread::sleep_for(kWatch);
    Records rec(srv.events());
    ASSERT_TRUE(rec.ok()) << srv.error();
    EXPECT_GE(rec.connections().size(), 2u) << "it does reconnect";
    EXPECT_LE(rec.connections().size(), 7u) << "at most one attempt per retry delay, and the first";
    client.handle.close();
    logs_.clear();
  }
}

TEST_F(Channel, AnUpgradeThatNeverAnswersFailsAtTheHandshakeDeadlineAndIsRetried) {
  // A listening socket that nobody accepts from: TCP connects, the upgrade
  // request is never answered.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config config = config_for("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  config.limits.handshake = 200ms;
  config.limits.retry_delay = 100ms;
  auto client = start(std::move(config));
  EXPECT_TRUE(logs_.wait_for(Level::Error, "error while trying to connect: WebSocketError: ")) << logs_.dump();
  EXPECT_TRUE(logs_.any_containing("timeout")) << logs_.dump();
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(logs_.count(Level::Info, "Client trying to connect to"), 2u) << "an expired attempt is retried";
  client.handle.close();
}

TEST_F(Channel, AServerThatNeverEndsTheSocketAfterACloseIsLeftAtTheClosingHandshakeLimit) {
  // After the upgrade the server sends one frame, then neither answers the
  // client's close nor ends the TCP connection. Without a bound the client
  // would hold that socket until the heartbeat watchdog (60 s here).
  namespace websocket = boost::beast::websocket;
  using boost::asio::ip::tcp;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  struct Case {
    const char* name;
    std::vector<unsigned char> frame;
    const char* log;
  };
  const Case cases[] = {
      {"the server's close frame", {0x88, 0x02, 0x03, 0xe8}, "close received with code 1000"},
      {"a protocol violation (reserved opcode), which the client closes", {0x83, 0x00}, "WebSocketError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context server_ioc;
    tcp::acceptor acceptor(server_ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<tcp::socket> held;  // open, never read
    std::promise<void> second_connection;
    auto serve = [&]() -> asio::awaitable<void> {
      for (int n = 1;; ++n) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        if (n == 2) {
          second_connection.set_value();
          co_return;
        }
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          res.set(boost::beast::http::field::sec_websocket_protocol, vintu::kBinaryMediaType);
        }));
        if (auto [aec] = co_await ws.async_accept(kTuple); aec) co_return;
        if (auto [wec, wn] = co_await asio::async_write(ws.next_layer(), asio::buffer(c.frame), kTuple); wec)
          co_return;
        held.push_back(std::move(ws.next_layer()));
      }
    };
    asio::co_spawn(server_ioc, serve(), asio::detached);
    std::thread server([&] { server_ioc.run_for(kWait); });

    Config config = config_for("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    config.limits.closing_handshake = 300ms;
    config.limits.retry_delay = 100ms;
    auto client = start(std::move(config));
    EXPECT_EQ(second_connection.get_future().wait_for(10s), std::future_status::ready)
        << "the closing handshake was not cut short\n" << logs_.dump();
    EXPECT_TRUE(logs_.any_containing(c.log)) << logs_.dump();
    client.handle.close();
    server_ioc.stop();
    server.join();
    logs_.clear();
  }
}

TEST_F(Channel, UpgradeRefusedWithServerErrorIsRetriedAfterTheRetryDelay) {
  FakeServerProcess srv(R"({"refuse":{"status":503,"body":"maintenance","times":2}})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  Config config = config_for(srv.url());
  config.limits.retry_delay = kShortRetry;
  const auto t0 = Clock::now();
  auto client = start(std::move(config));
  auto rx = client.handle.request(dealloc("patient"));
  ASSERT_TRUE(rx);

  Got g = wait_reply(*rx);
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("patient"));
  EXPECT_GE(Clock::now() - t0, 2 * kShortRetry) << "a retry delay before each of the two retries";
  EXPECT_EQ(logs_.count(Level::Error, "connection failed with HTTP 503 Service Unavailable: maintenance"), 2u);
  EXPECT_EQ(logs_.count(Level::Info, "Client trying to connect to " + srv.url()), 3u);

  Records rec(srv.events());
  ASSERT_EQ(rec.connections().size(), 3u);
  EXPECT_EQ(num(rec.connection(0).find("refused")), 503u);
  EXPECT_EQ(num(rec.connection(1).find("refused")), 503u);
  EXPECT_EQ(rec.accepted(), 1u);
  // Queued before any connection existed, it still is number 1.
  EXPECT_EQ(rec.data().at(0).seq, 1u);
  EXPECT_TRUE(close_and_wait(client));
}

TEST_F(Channel, ServerThatDoesNotSelectTheSubprotocolFailsEveryAttempt) {
  for (const char* scenario : {R"({"select_subprotocol":null})", R"({"select_subprotocol":"application/json"})"}) {
    SCOPED_TRACE(scenario);
    FakeServerProcess srv(scenario);
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.limits.retry_delay = kShortRetry;
    auto client = start(std::move(config));
    auto rx = client.handle.request(dealloc("never-sent"));
    ASSERT_TRUE(rx);

    Records rec = wait_records(srv, [](const Records& r) { return r.connections().size() >= 2; });
    ASSERT_GE(rec.connections().size(), 2u) << "the failed attempt is retried";
    for (std::size_t i = 0; i < rec.connections().size(); ++i) {
      EXPECT_NE(str(rec.connection(i).find("selected")), "application/postcard");
      EXPECT_TRUE(arr(rec.connection(i).find("received")).empty()) << "nothing is sent on a failed attempt";
    }
    EXPECT_TRUE(logs_.wait_for(Level::Error, "error while trying to connect: WebSocketError: ", 2));
    EXPECT_EQ(logs_.count(Level::Info, "read task returned"), 0u);
    EXPECT_FALSE(wait_ready(*rx, 10ms));
    logs_.clear();
  }
}

TEST_F(Channel, UpgradeRequestCarriesConfiguredHeadersInOrderThenTheSubprotocol) {
  struct Case {
    const char* name;
    Headers configured;  // bearer token "tok-123" appended after these
  };
  const Case cases[] = {
      {"a name given twice", {{"x-a", "1"}, {"x-a", "2"}}},
      {"a name given twice in two spellings", {{"x-a", "1"}, {"X-A", "2"}}},
      {"a configured user agent", {{"User-Agent", "velmora-test/1"}, {"x-a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url() + "/api/v1/recipe?num_gpus=2");
    for (const auto& [n, v] : c.configured) config = std::move(config).with_header(n, v);
    config = std::move(config).with_auth_bearer("tok-123");
    // A header added before the reconnection goes out with the next attempt.
    config = std::move(config).on_reconnect([](Config& cfg) -> std::expected<void, std::string> {
      cfg = std::move(cfg).with_header("x-b", "3");
      return {};
    });
    auto client = start(std::move(config));

    auto r1 = client.handle.request(dealloc("h1"));
    ASSERT_TRUE(r1);
    ASSERT_TRUE(wait_reply(*r1).reply);
    ASSERT_TRUE(srv.cut());
    auto r2 = client.handle.request(dealloc("h2"));
    ASSERT_TRUE(r2);
    ASSERT_TRUE(wait_reply(*r2).reply);

    Records rec(srv.events());
    ASSERT_EQ(rec.connections().size(), 2u);
    Headers expected = c.configured;
    expected.emplace_back("Authorization", "Bearer tok-123");
    for (std::size_t conn = 0; conn < 2; ++conn) {
      SCOPED_TRACE("connection " + std::to_string(conn));
      EXPECT_EQ(str(rec.connection(conn).find("path")), "/api/v1/recipe?num_gpus=2");
      Headers tail = expected;
      if (conn == 1) tail.emplace_back("x-b", "3");
      tail.emplace_back("Sec-WebSocket-Protocol", "application/postcard");
      const Headers got = rec.headers(conn);
      ASSERT_EQ(got.size(), 5 + tail.size()) << rec.text();
      // First the handshake's own five, then ours in order, then the subprotocol.
      std::set<std::string> own;
      for (std::size_t i = 0; i < 5; ++i) {
        std::string lower;
        for (char ch : got[i].first) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        own.insert(lower);
        if (lower == "host") {
          EXPECT_EQ(got[i].second, "127.0.0.1:" + std::to_string(srv.port()));
        } else if (lower == "sec-websocket-version") {
          EXPECT_EQ(got[i].second, "13");
        } else if (lower == "upgrade") {
          EXPECT_TRUE(iequals(got[i].second, "websocket"));
        }
      }
      EXPECT_EQ(own, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                            "sec-websocket-version"}));
      EXPECT_EQ(Headers(got.begin() + 5, got.end()), tail);
      std::size_t agents = 0;
      for (const auto& [n, v] : got) agents += iequals(n, "User-Agent");
      EXPECT_EQ(agents, c.configured.front().first == "User-Agent" ? 1u : 0u) << "no user agent unless configured";
    }
    EXPECT_TRUE(close_and_wait(client));
  }
}

TEST_F(Channel, HeartbeatPingsGoOutAtTheConfiguredPeriodFirstOneAtOnce) {
  struct Case {
    std::optional<std::uint64_t> interval;
    std::size_t min_pongs, max_pongs;
  };
  // Over 3.5 s from the first pong: a 1 s period gives the first ping at once
  // and then one per second; the default of 5 s gives only the first.
  const Case cases[] = {{1, 4, 5}, {std::nullopt, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval ? std::to_string(*c.interval) + " s" : "default");
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.heartbeat_interval = c.interval;
    auto client = start(std::move(config));
    ASSERT_TRUE(logs_.wait_for(Level::Trace, R"(pong received with value b"ping")"));
    std::this_thread::sleep_for(3500ms);
    // The server answers each ping with a pong carrying the ping's payload.
    const auto pongs = logs_.count(Level::Trace, R"(pong received with value b"ping")");
    EXPECT_GE(pongs, c.min_pongs);
    EXPECT_LE(pongs, c.max_pongs);
    EXPECT_TRUE(close_and_wait(client));
    logs_.clear();
  }
}

TEST_F(Channel, HeartbeatLossAfterTheSilenceLimitThenReconnects) {
  // The server stops reading and writing when the first data frame arrives and
  // keeps the TCP connection open.
  FakeServerProcess srv(R"({"faults":[{"after_data":1,"action":"silent"}]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Pongs every second keep the healthy connections well inside the limit.
  constexpr auto kSilence = 2s;
  Config config = config_with_silence_limit(srv.url(), kSilence);
  const auto t0 = Clock::now();
  auto client = start(std::move(config));
  auto rx = client.handle.request(dealloc("across-the-silence"));
  ASSERT_TRUE(rx);

  Got g = wait_reply(*rx);
  const auto waited = Clock::now() - t0;
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("across-the-silence"));
  EXPECT_GE(waited, kSilence);
  EXPECT_LT(waited, kSilence + 5s);
  EXPECT_EQ(logs_.count(Level::Info, "read task returned with value: Ok(Err(HeartbeatLoss)). canceling write task"), 1u);
  EXPECT_EQ(logs_.count(Level::Warn, "client error: HeartbeatLoss. will attempt reconnection"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "on reconnect policy found"), 1u);
  // The client closed the socket itself: a ping that met the closed socket
  // does not blame the server as well.
  EXPECT_EQ(logs_.count(Level::Error, "Unable to send ping"), 0u);

  Records rec(srv.events());
  ASSERT_EQ(rec.connections().size(), 2u);
  EXPECT_EQ(str(rec.connection(0).find("ended")), "silent");
  const auto resent = rec.data(1);
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0].seq, 1u);
  EXPECT_EQ(resent[0].data_hex, rec.data(0).at(0).data_hex);
  EXPECT_TRUE(close_and_wait(client));
}

// Bytes still moving keep a connection alive, both ways. A reply one and a half
// times the silence limit on the wire (as a 3 MB reply is on a 40 KB/s link)
// arrives on its first connection, whether the link carries it at a capped rate
// or one byte at a time. So does a request as long on the wire: the server
// answers nothing before it is whole, and the client's own ping waits behind
// it, so no pong can come either; the bytes the server keeps taking tell.
TEST_F(Channel, AMessageLongerOnTheWireThanTheSilenceLimitArrivesOnItsFirstConnection) {
  constexpr auto kSilence = 2s;
  using Shape = velmora_test::ShapingProxy::Shape;
  struct Case {
    const char* name;
    Shape link;
    std::size_t tag_bytes;  // the request is about this long, the reply about twice
  };
  // About 3 s on the wire each: 4 KiB per 5 ms carries 2.4 MB, 512 bytes per
  // 2 ms 768 kB, one byte per millisecond 3 kB.
  const Case cases[] = {
      {"reply at a capped rate", Shape::paced(4096, 5ms), 1'200'000},
      {"reply one byte at a time", Shape::paced(1, 1ms), 1'500},
      {"request at a capped rate", Shape::paced(4096, 5ms).towards_server(), 2'400'000},
      {"request in small pieces", Shape::paced(512, 2ms).towards_server(), 768'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    velmora_test::ShapingProxy proxy(srv.port(), c.link);
    ASSERT_TRUE(proxy.ok());
    Config config = config_with_silence_limit(proxy.url(), kSilence);
    auto client = start(std::move(config));
    const std::string tag(c.tag_bytes, 'r');
    const auto t0 = Clock::now();
    auto rx = client.handle.request(dealloc(tag));
    ASSERT_TRUE(rx);

    Got g = wait_reply(*rx);
    ASSERT_TRUE(g.ready && g.reply);
    EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex(tag));
    // The link made the message outlast the limit; the connection lived through it.
    EXPECT_GT(Clock::now() - t0, kSilence);
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_EQ(logs_.count(Level::Warn, "client error:"), 0u);
    EXPECT_FALSE(logs_.any_containing("HeartbeatLoss"));
    EXPECT_TRUE(close_and_wait(client));
    logs_.clear();
  }
}

// A server that goes quiet in the middle of a reply, or stops reading in the
// middle of a request and sends nothing, is still found: the silence limit runs
// from the last bytes that came, or that it took (after the link's small
// buffer filled). The reply then comes on the next connection.
TEST_F(Channel, APeerSilentInTheMiddleOfAMessageIsFoundAtTheLimitAfterItsLastBytes) {
  constexpr auto kSilence = 2s;
  using Shape = velmora_test::ShapingProxy::Shape;
  struct Case {
    const char* name;
    const char* scenario;
    Shape link;
    std::size_t tag_bytes;
  };
  // At 800 KB/s, then nothing that way on the first connection; the next one
  // passes as it is.
  const Case cases[] = {
      // 2 MB of the 2.4 MB reply; the server sends again on the next
      // connection what it sent unacknowledged.
      {"the server stops sending a reply", R"({"resend_on_reconnect":true})",
       Shape::paced(4096, 5ms).stalling_after(2'000'000).first_connections_only(1), 1'200'000},
      // 1 MB of the 2.4 MB request; the client sends it again.
      {"the server stops reading a request", "{}",
       Shape::paced(4096, 5ms).stalling_after(1'000'000).first_connections_only(1).towards_server(), 2'400'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv(c.scenario);
    ASSERT_TRUE(srv.ok()) << srv.error();
    velmora_test::ShapingProxy proxy(srv.port(), c.link);
    ASSERT_TRUE(proxy.ok());
    Config config = config_with_silence_limit(proxy.url(), kSilence);
    auto client = start(std::move(config));
    const std::string tag(c.tag_bytes, 's');
    auto rx = client.handle.request(dealloc(tag));
    ASSERT_TRUE(rx);

    ASSERT_TRUE(logs_.wait_for(Level::Warn, "client error: HeartbeatLoss. will attempt reconnection"));
    const auto found = Clock::now();
    const auto stalled = proxy.stalled_at();
    ASSERT_TRUE(stalled);
    EXPECT_GE(found - *stalled, kSilence);
    EXPECT_LT(found - *stalled, kSilence + 5s);

    Got g = wait_reply(*rx);
    ASSERT_TRUE(g.ready && g.reply);
    EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex(tag));
    EXPECT_EQ(proxy.connections(), 2u);
    EXPECT_EQ(logs_.count(Level::Info, "read task returned with value: Ok(Err(HeartbeatLoss)). canceling write task"),
              1u);
    EXPECT_EQ(logs_.count(Level::Warn, "client error:"), 1u);
    EXPECT_EQ(logs_.count(Level::Error, "Unable to send ping"), 0u);
    EXPECT_TRUE(close_and_wait(client));
    logs_.clear();
  }
}

// A ping that fails on a connection the client has closed itself says nothing
// of its own: the cause of the close is told where it was found. One that fails
// on a connection the server dropped blames the server. The write task ends
// well either way.
TEST_F(Channel, AFailedPingBlamesTheServerOnlyWhenTheClientDidNotCloseTheConnection) {
  using vintu::client::ControlMsg;
  using vintu::client::PingDue;
  using WriterMsg = vintu::client::WriterMsg<Protocol>;
  for (const bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "closed by the client" : "dropped by the server");
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    const Config config = config_for(srv.url());
    const auto request = vintu::client::builder(config);
    auto attempt = asio::co_spawn(ioc_, vintu::client::connect(ioc_.get_executor(), request), asio::use_future);
    ASSERT_EQ(attempt.wait_for(kWait), std::future_status::ready);
    auto connected = attempt.get();
    ASSERT_TRUE(connected);
    std::shared_ptr<vintu::client::Connection> conn = *connected;

    if (client_closes)
      conn->abort();
    else
      ASSERT_TRUE(srv.cut());
    // The connection has seen its end before the ping.
    auto read = asio::co_spawn(conn->executor(), conn->read(), asio::use_future);
    ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
    ASSERT_FALSE(read.get());

    auto created = vintu::client::ClientState<Protocol>::create();
    auto rx = created.state->take_writer_rx();
    ASSERT_TRUE(rx);
    ASSERT_FALSE(created.state->writer_tx.send(WriterMsg(ControlMsg(PingDue{}))));
    vintu::client::RWCancellation rw;
    auto write = asio::co_spawn(conn->executor(),
                                vintu::client::write<Protocol>(conn, created.state, rw, config.content_type, *rx),
                                asio::use_future);
    const bool ended = write.wait_for(kWait) == std::future_status::ready;
    if (!ended) {  // the ping went out after all: the task waits for more
      vintu::client::stop_tasks(*created.state, rw);
      write.wait();
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(write.get());
    EXPECT_EQ(logs_.count(Level::Error, "Unable to send ping (server might have dropped). Dropping the connection."),
              client_closes ? 0u : 1u);
    created.state->return_writer_rx(std::move(*rx));
    logs_.clear();
  }
}

TEST_F(Channel, GracefulCloseSendsANumberedClosedAndEndsOnTheServersAnswer) {
  for (bool drop_handle : {false, true}) {
    SCOPED_TRACE(drop_handle ? "handle dropped" : "close()");
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    std::optional<Started> client;
    client.emplace(start(config_for(srv.url())));
    auto rx = client->handle.request(dealloc("before-close"));
    ASSERT_TRUE(rx);
    ASSERT_TRUE(wait_reply(*rx).reply);

    vintu::sync::Notify ended_signal = client->handle.ended();
    auto ended = signal_future(ended_signal);
    const auto t0 = Clock::now();
    if (drop_handle)
      client.reset();
    else
      client->handle.close();
    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 5s);

    Records rec(srv.events());
    const auto data = rec.data();
    ASSERT_EQ(data.size(), 2u) << rec.text();
    EXPECT_EQ(data[1].variant, "Closed");
    EXPECT_EQ(data[1].data_hex, "000302");  // Closed number 2, with an empty body
    const long closing = logs_.index_of(Level::Info, "Closing connection because of cancellation");
    const long sending = logs_.index_of(Level::Info, "sending final close message");
    const long done = logs_.index_of(Level::Info, "done canceling read and write task");
    EXPECT_GE(closing, 0);
    EXPECT_GT(sending, closing);
    EXPECT_GT(done, sending);
    EXPECT_EQ(logs_.count(Level::Warn, "did not receive graceful close message from the server"), 0u);
    if (!drop_handle) {
      EXPECT_TRUE(hands_requests_back(*client));
    }
    logs_.clear();
  }
}

TEST_F(Channel, GracefulCloseWithASilentServerGivesUpAfterTheCloseWait) {
  FakeServerProcess srv(R"({"answer_closed":false})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  constexpr auto kCloseWait = 1s;
  Config config = config_for(srv.url());
  config.limits.close_wait = kCloseWait;
  auto client = start(std::move(config));
  auto rx = client.handle.request(dealloc("before-close"));
  ASSERT_TRUE(rx);
  ASSERT_TRUE(wait_reply(*rx).reply);

  const auto t0 = Clock::now();
  ASSERT_TRUE(close_and_wait(client));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, kCloseWait);
  EXPECT_LT(waited, kCloseWait + 5s);
  const long warn = logs_.index_of(Level::Warn, "did not receive graceful close message from the server");
  const long done = logs_.index_of(Level::Info, "done canceling read and write task");
  EXPECT_GE(warn, 0);
  EXPECT_GT(done, warn);
  Records rec(srv.events());
  EXPECT_EQ(rec.data().back().variant, "Closed");
  EXPECT_TRUE(hands_requests_back(client));
}

TEST_F(Channel, ReleasedStateClosesWaitingCallersEndsStreamsAndHandsRequestsBack) {
  // No replies; the stream's Finish (server number 3) is held back; the fifth
  // data frame cuts the connection; the client does not reconnect.
  FakeServerProcess srv(
      R"({"reply":"never","withhold_server_seqs":[3],"faults":[{"after_data":5,"action":"cut"}]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  Config config = config_for(srv.url());
  config = std::move(config).should_reconnect([](const TaskResult&) { return false; });
  auto client = start(std::move(config));
  auto ended = ended_future(client.handle);

  auto stream = client.handle.stream_request(dealloc("stream"));
  ASSERT_TRUE(stream);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_item(*stream).item.has_value()) << i;
  std::vector<ReplyRx> waiting;
  for (int i = 0; i < 3; ++i) {
    auto rx = client.handle.request(dealloc("w" + std::to_string(i)));
    ASSERT_TRUE(rx);
    waiting.push_back(std::move(*rx));
  }
  // Registered before being sent: once the server has them, they wait in `pending`.
  ASSERT_EQ(wait_records(srv, [](const Records& r) { return r.data().size() >= 4; }).data().size(), 4u);
  auto last = client.handle.request(dealloc("cut"));
  ASSERT_TRUE(last);
  waiting.push_back(std::move(*last));

  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Got g = wait_reply(waiting[i]);
    EXPECT_TRUE(g.ready) << i;
    EXPECT_FALSE(g.reply.has_value()) << i;
  }
  auto end_of_stream = next_item(*stream);
  EXPECT_TRUE(end_of_stream.ended);
  EXPECT_TRUE(next_item(client.events).ended) << "the event queue ends with the state";
  EXPECT_TRUE(hands_requests_back(client));
  auto event_back = client.handle.notify(CSE(JobRequest{4}));
  ASSERT_TRUE(event_back.has_value());
  EXPECT_EQ(std::get<0>(*event_back).num_gpus, 4u);
  auto stream_back = client.handle.stream_request(dealloc("late-stream"));
  ASSERT_FALSE(stream_back);
  EXPECT_EQ(std::get<13>(stream_back.error()).model_tag, "late-stream");

  EXPECT_EQ(logs_.count(Level::Info, "exiting client with reason `Err(WebSocketError("), 1u);
  // This exit does not give the end signal.
  EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout);
}

TEST_F(Channel, AbsurdSequenceNumberEndsTheConnectionWithoutAllocatingThenReconnects) {
  FakeServerProcess srv(R"({"faults":[{"after_data":1,"action":"absurd_seq"}]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::size_t rss_before = resident_bytes();
  auto client = start(config_for(srv.url()));

  auto r1 = client.handle.request(dealloc("first"));
  ASSERT_TRUE(r1);
  Got g1 = wait_reply(*r1);
  ASSERT_TRUE(g1.ready && g1.reply);
  ASSERT_TRUE(logs_.wait_for(Level::Info, "read task returned with value: Ok(Err(ProtocolViolation("));
  EXPECT_TRUE(logs_.wait_for(Level::Warn, "client error: ProtocolViolation("));

  auto r2 = client.handle.request(dealloc("second"));
  ASSERT_TRUE(r2);
  Got g2 = wait_reply(*r2);
  ASSERT_TRUE(g2.ready && g2.reply);
  EXPECT_EQ(string_reply(*g2.reply), dealloc_body_hex("second"));
  Records rec(srv.events());
  EXPECT_EQ(rec.accepted(), 2u);
  EXPECT_LT(resident_bytes(), rss_before + (64u << 20));
  EXPECT_TRUE(close_and_wait(client));
}

TEST_F(Channel, RawTextsReachTheEventQueueUnacknowledged) {
  FakeServerProcess srv(R"({"hello_text":"fingerprint-text"})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start(config_for(srv.url()));

  auto first = next_item(client.events);
  ASSERT_TRUE(first.item.has_value());
  EXPECT_EQ(describe(*first.item), "Raw fingerprint-text");

  // One command line: a Raw frame, a JSON frame sent as a text message, plain
  // text, then a numbered event.
  ASSERT_TRUE(srv.send(
      R"([{"raw":"raw frame"},{"text":"{\"Data\":{\"Raw\":\"json frame in a text message\"}}"},)"
      R"({"text":"plain words, not a frame"},{"log":"numbered"}])"))
      << srv.error();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto next = next_item(client.events);
    ASSERT_TRUE(next.item.has_value()) << i;
    got.push_back(describe(*next.item));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Raw raw frame", "Raw json frame in a text message",
                                           "Raw plain words, not a frame", "Log numbered"}));
  // Only the numbered event is acknowledged.
  Records rec = wait_records(srv, [](const Records& r) { return !r.acks().empty(); });
  std::this_thread::sleep_for(200ms);
  rec = Records(srv.events());
  EXPECT_EQ(rec.acks(), (std::vector<AckSeen>{{1, {}}}));
  EXPECT_TRUE(close_and_wait(client));
}


TEST_F(Channel, ServerClosedOutsideACloseEndsTheConnectionAndLetsALaterCloseFinishAtOnce) {
  // The server sends Closed as soon as the first connection opens, and never
  // answers the client's own Closed.
  FakeServerProcess srv(R"({"answer_closed":false,"faults":[{"on_connection":1,"action":"closed"}]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start(config_for(srv.url()));
  ASSERT_TRUE(logs_.wait_for(Level::Info, "read task returned with value: Ok(Ok(())). canceling write task"));
  // Queued only once the next connection is there: a request that the ending
  // write task still sends would get its reply on a connection nobody reads.
  ASSERT_EQ(wait_records(srv, [](const Records& r) { return r.accepted() >= 2; }).accepted(), 2u);
  auto rx = client.handle.request(dealloc("after-server-closed"));
  ASSERT_TRUE(rx);
  Got g = wait_reply(*rx);
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(logs_.count(Level::Warn, "client error"), 0u) << "a success end reconnects without a warning";

  // The signal the server's Closed gave is still stored: no wait for the close limit.
  const auto t0 = Clock::now();
  ASSERT_TRUE(close_and_wait(client));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(logs_.count(Level::Warn, "did not receive graceful close message from the server"), 0u);
}

// A close during an outage is seen on the next connection, which then closes
// gracefully. The same when the client was also closed to its callers (as a
// session's close does once it gives up): a request queued meanwhile ends at
// once and never goes out, and the manager still closes gracefully.
TEST_F(Channel, CloseDuringAnOutageWaitsForTheNextConnectionThenClosesGracefully) {
  for (const bool to_callers : {false, true}) {
    SCOPED_TRACE(to_callers ? "closed to callers too" : "close alone");
    logs_.clear();
    FakeServerProcess srv(R"({"refuse":{"status":502,"times":2}})");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.limits.retry_delay = kShortRetry;
    auto client = start(std::move(config));
    auto first_ended = ended_future(client.handle);
    auto second_ended = ended_future(client.handle);
    std::optional<ReplyRx> queued;
    if (to_callers) {
      auto rx = client.handle.request(dealloc("queued"));
      ASSERT_TRUE(rx);
      queued = std::move(*rx);
    }
    client.handle.close();
    if (to_callers) {
      client.handle.close_to_callers();
      Got g = wait_reply(*queued);
      EXPECT_TRUE(g.ready);
      EXPECT_FALSE(g.reply.has_value());
      EXPECT_FALSE(client.handle.request(dealloc("late")));
    }

    // Unnoticed while refused: the attempts go on after each retry delay.
    ASSERT_TRUE(logs_.wait_for(Level::Error, "connection failed with HTTP 502 Bad Gateway"));
    EXPECT_EQ(first_ended.wait_for(0s), std::future_status::timeout);
    // The third attempt connects; then the close runs as usual.
    ASSERT_EQ(first_ended.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(logs_.count(Level::Error, "connection failed with HTTP 502 Bad Gateway"), 2u);
    EXPECT_GE(logs_.index_of(Level::Info, "done canceling read and write task"), 0);
    Records rec(srv.events());
    const auto data = rec.data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data_hex, "000301");  // Closed, number 1: the client's first message
    // One end, one signal: the second waiter is not released.
    EXPECT_EQ(second_ended.wait_for(500ms), std::future_status::timeout);
  }
}

// A close that gives up on a server that has gone away (its process ended)
// closes the client to its callers: what they wait for ends at once, sent or
// still queued, and what they send from then on is handed back. The
// connection manager goes on trying to reach the server, and has not ended.
TEST_F(Channel, ClosedToCallersWhileTheServerIsGoneEndsEveryWaitAndTheManagerGoesOnTrying) {
  FakeServerProcess srv(R"({"reply":"never","stream_items":0,"withhold_server_seqs":[1]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start_retrying_soon(srv.url());
  auto ended = ended_future(client.handle);
  auto stream = client.handle.stream_request(dealloc("stream"));
  ASSERT_TRUE(stream);
  auto sent = client.handle.request(dealloc("sent"));
  ASSERT_TRUE(sent);
  ASSERT_EQ(wait_records(srv, [](const Records& r) { return r.data().size() >= 2; }).data().size(), 2u);

  srv.stop();
  ASSERT_TRUE(logs_.wait_for(Level::Error, "error while trying to connect: "));
  auto queued = client.handle.request(dealloc("queued"));
  ASSERT_TRUE(queued);
  client.handle.close();
  client.handle.close_to_callers();

  for (auto* rx : {&*sent, &*queued}) {
    Got g = wait_reply(*rx);
    EXPECT_TRUE(g.ready);
    EXPECT_FALSE(g.reply.has_value());
  }
  EXPECT_TRUE(next_item(*stream).ended);
  auto back = client.handle.request(dealloc("late"));
  ASSERT_FALSE(back);
  EXPECT_EQ(std::get<13>(back.error()).model_tag, "late");
  auto stream_back = client.handle.stream_request(dealloc("late-stream"));
  ASSERT_FALSE(stream_back);
  EXPECT_EQ(std::get<13>(stream_back.error()).model_tag, "late-stream");
  EXPECT_TRUE(client.handle.notify(CSE(JobRequest{1})).has_value());

  const std::size_t attempts = logs_.count(Level::Info, "Client trying to connect to ");
  EXPECT_TRUE(logs_.wait_for(Level::Info, "Client trying to connect to ", attempts + 2));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
}

TEST_F(Channel, ConnectionEndWithoutRewritePolicyOrWithAFailingOneEndsTheClient) {
  struct Case {
    const char* name;
    bool with_rewrite;
    const char* last_log;
  };
  const Case cases[] = {
      {"no on_reconnect", false, "client error: WebSocketError("},
      {"on_reconnect fails", true, "error while building new config for reconnection: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config;
    config.uri = srv.url();
    config.content_type = vintu::ContentType::Binary;
    config = std::move(config).should_reconnect([](const TaskResult&) { return true; });
    if (c.with_rewrite)
      config = std::move(config).on_reconnect(
          [](Config&) -> std::expected<void, std::string> { return std::unexpected("no more tokens"); });
    auto client = start(std::move(config));
    auto ended = ended_future(client.handle);
    auto rx = client.handle.request(dealloc("one"));
    ASSERT_TRUE(rx);
    ASSERT_TRUE(wait_reply(*rx).reply);
    ASSERT_TRUE(srv.cut());

    ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(logs_.wait_for(c.with_rewrite ? Level::Error : Level::Warn, c.last_log));
    EXPECT_EQ(logs_.count(Level::Info, "on reconnect policy found"), c.with_rewrite ? 1u : 0u);
    if (c.with_rewrite) {
      EXPECT_TRUE(logs_.any_containing("no more tokens"));
    }
    EXPECT_TRUE(hands_requests_back(client));
    EXPECT_EQ(Records(srv.events()).accepted(), 1u);
    logs_.clear();
  }
}

// The connection manager failing itself (here: its callbacks run out of
// memory) ends the channel as a streak of faults does: the caller still
// waiting is told why, the end is signalled, and requests are handed back.
TEST_F(Channel, AConnectionManagerThatFailsItselfEndsTheChannelAndTellsTheWaitingCallers) {
  struct Case {
    const char* name;
    bool in_should_reconnect;
  };
  for (const Case& c : {Case{"should_reconnect", true}, Case{"on_reconnect", false}}) {
    SCOPED_TRACE(c.name);
    FakeServerProcess srv(R"({"reply":"never"})");
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config;
    config.uri = srv.url();
    config.content_type = vintu::ContentType::Binary;
    const bool in_should_reconnect = c.in_should_reconnect;
    config = std::move(config)
                 .should_reconnect([in_should_reconnect](const TaskResult&) -> bool {
                   if (in_should_reconnect) throw std::bad_alloc();
                   return true;
                 })
                 .on_reconnect([](Config&) -> std::expected<void, std::string> { throw std::bad_alloc(); });
    auto client = start(std::move(config));
    auto ended = ended_future(client.handle);
    auto waiting = client.handle.request(dealloc("waits"));
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(wait_records(srv, [](const Records& r) { return !r.data(0).empty(); }).ok());
    ASSERT_TRUE(srv.cut());

    const std::string cause = "the channel to the server has ended: the connection manager failed: out of memory";
    Got g = wait_reply(*waiting);
    ASSERT_TRUE(g.ready && g.reply);
    ASSERT_FALSE(g.reply->is_ok());
    EXPECT_EQ(g.reply->err(), cause);
    EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(logs_.count(Level::Error, cause), 1u);
    EXPECT_TRUE(hands_requests_back(client, 1s));
    logs_.clear();
  }
}

// The read's watcher and the heartbeat ticker run beside the connection's two
// tasks with nobody awaiting them. Should one fail (it can only run out of
// memory), its connection is ended and the log says why; before, the failure
// vanished and left the connection unwatched or unpinged.
TEST_F(Channel, AHelperTaskThatFailsEndsItsConnection) {
  struct Aborts final : vintu::client::Connection {
    asio::any_io_executor ex;
    int aborts = 0;
    explicit Aborts(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor executor() override { return ex; }
    asio::awaitable<std::expected<Message, vintu::client::error::WsError>> read() override { co_return Message{}; }
    asio::awaitable<std::expected<void, vintu::client::error::WsError>> write_binary(const wire::Buffer&) override {
      co_return std::expected<void, vintu::client::error::WsError>{};
    }
    void hold_writes() override {}
    asio::awaitable<std::expected<void, vintu::client::error::WsError>> flush() override {
      co_return std::expected<void, vintu::client::error::WsError>{};
    }
    asio::awaitable<std::expected<void, vintu::client::error::WsError>> ping(std::string_view) override {
      co_return std::expected<void, vintu::client::error::WsError>{};
    }
    void set_control_handler(std::function<void(Control, std::string_view)>) override {}
    Clock::time_point last_arrival() const override { return {}; }
    std::optional<vintu::SendQueue> send_queue() override { return std::nullopt; }
    void abort() override { ++aborts; }
    bool aborted() const override { return aborts > 0; }
  };
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* log;  // empty: the task ended well, nothing is said or ended
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); },
       "the connection's watcher failed: out of memory; the connection is ended"},
      {"other failure", [] { throw std::length_error("too long"); },
       "the connection's watcher failed: too long; the connection is ended"},
      {"ends well", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn = std::make_shared<Aborts>(io.get_executor());
    std::exception_ptr noted;
    asio::co_spawn(
        io, [&c]() -> asio::awaitable<void> {
          c.body();
          co_return;
        },
        vintu::client::end_connection_on_failure(conn, "watcher",
                                                 [&noted](const std::exception_ptr& e) noexcept { noted = e; }));
    io.run();
    const bool fails = *c.log != '\0';
    EXPECT_EQ(conn->aborts, fails ? 1 : 0);
    EXPECT_EQ(noted != nullptr, fails);
    EXPECT_EQ(logs_.count(Level::Error, "the connection's watcher failed"), fails ? 1u : 0u);
    if (fails) {
      EXPECT_EQ(logs_.count(Level::Error, c.log), 1u);
    }
    logs_.clear();
  }
}

TEST_F(Channel, RepliesForNobodyEndTheConnectionAndTheClientReconnects) {
  struct Case {
    const char* message;
    const char* error;
  };
  // The first reply takes the server's number 1, so each numbered message here
  // is number 2: the error names the arriving frame's own number, not req_id 77.
  const Case cases[] = {
      {R"({"reply":{"req_id":77,"string":"x"}})", "CriticalMissingResponseReceiver(2)))"},
      {R"({"stream_item":{"req_id":77,"string":"x"}})", "CriticalMissingResponseReceiver(2)))"},
      {R"({"stream_finish":{"req_id":77}})", "CriticalMissingResponseReceiver(2)))"},
      // Data frame with ServerMessage index 7: no such variant.
      {R"({"binary_hex":"0007"})", "SerializationDeserializationError(BinaryCodecError("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServerProcess srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    auto client = start(config_for(srv.url()));
    auto rx = client.handle.request(dealloc("before"));
    ASSERT_TRUE(rx);
    ASSERT_TRUE(wait_reply(*rx).reply);
    ASSERT_TRUE(srv.send(std::string("[") + c.message + "]")) << srv.error();

    const std::string expected = std::string("read task returned with value: Ok(Err(") + c.error;
    ASSERT_TRUE(logs_.wait_for(Level::Info, expected)) << expected;
    ASSERT_EQ(wait_records(srv, [](const Records& r) { return r.accepted() >= 2; }).accepted(), 2u);
    auto again = client.handle.request(dealloc("after"));
    ASSERT_TRUE(again);
    Got g = wait_reply(*again);
    ASSERT_TRUE(g.ready && g.reply);
    EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("after"));
    EXPECT_TRUE(close_and_wait(client));
    logs_.clear();
  }
}

TEST_F(Channel, ReplyForACallerThatStoppedWaitingIsDroppedAndTheChannelGoesOn) {
  FakeServerProcess srv(R"({"reply_delay":0.3})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start(config_for(srv.url()));
  {
    auto gone = client.handle.request(dealloc("gone"));
    ASSERT_TRUE(gone);
  }  // the caller stops waiting
  auto rx = client.handle.request(dealloc("stays"));
  ASSERT_TRUE(rx);
  Got g = wait_reply(*rx);
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(string_reply(*g.reply), dealloc_body_hex("stays"));
  // The id is the reply frame's own number.
  EXPECT_EQ(logs_.count(Level::Trace, "Unable to send back response to the caller for id=1. Channel dropped"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "read task returned"), 0u);
  EXPECT_TRUE(close_and_wait(client));
}

// Callers that stop waiting take their registrations with them, whether the
// reply would have come or not; a reply or stream end that comes later anyway
// is dropped without ending the connection.
TEST_F(Channel, CallersThatStopWaitingLeaveNoEntryAndTheirLateAnswersAreDropped) {
  // No default replies; the stream's Finish (server number 3) is held back
  // until an acknowledgement reports it missing.
  FakeServerProcess srv(R"({"reply":"never","withhold_server_seqs":[3]})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start_inspectable(config_for(srv.url()));
  auto& handle = client.started.handle;
  auto entries = [&] {
    auto pending = client.state->handler.pending.with([](auto& m) { return m.size(); });
    auto streams = client.state->handler.streams.with([](auto& m) { return m.size(); });
    return std::pair(pending.value_or(SIZE_MAX), streams.value_or(SIZE_MAX));
  };
  using Entries = std::pair<std::size_t, std::size_t>;  // pending, streams

  auto stream_or = handle.stream_request(dealloc("stream"));  // number 1
  ASSERT_TRUE(stream_or);
  auto stream = std::make_optional(std::move(*stream_or));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(next_item(*stream).item.has_value()) << i;
  auto waiting_or = handle.request(dealloc("waits"));  // number 2
  ASSERT_TRUE(waiting_or);
  auto waiting = std::make_optional(std::move(*waiting_or));
  ASSERT_TRUE(wait_records(srv, [](const Records& r) { return r.data().size() >= 2; }).ok());
  EXPECT_EQ(entries(), Entries(1, 1));

  stream.reset();
  waiting.reset();
  EXPECT_EQ(entries(), Entries(0, 0));

  // Many more, each dropped at once: before or after the write task took it.
  constexpr int kDropped = 500;
  for (int i = 0; i < kDropped; ++i) {
    auto r = handle.request(dealloc("dropped"));
    ASSERT_TRUE(r);
  }
  ASSERT_TRUE(wait_records(srv, [](const Records& r) { return r.data().size() >= 2 + kDropped; }).ok());
  EXPECT_EQ(entries(), Entries(0, 0));

  // The late reply to number 2 is the server's number 4: the gap before it
  // brings the withheld Finish of the stream too.
  ASSERT_TRUE(srv.send(R"([{"reply":{"req_id":2,"string":"late"}}])")) << srv.error();
  ASSERT_TRUE(logs_.wait_for(Level::Trace, "Unable to send back response to the caller for id=4. Channel dropped"));
  EXPECT_EQ(logs_.count(Level::Trace, "Unable to send back response to the caller for id=3. Channel dropped"), 1u);

  // The connection goes on: a new caller gets its reply.
  auto after = handle.request(dealloc("after"));
  ASSERT_TRUE(after);
  const u64 after_id = 3 + kDropped;
  ASSERT_TRUE(wait_records(srv, [&](const Records& r) { return r.data().size() >= 3 + kDropped; }).ok());
  ASSERT_TRUE(srv.send(fmt::format(R"([{{"reply":{{"req_id":{},"string":"x"}}}}])", after_id))) << srv.error();
  Got g = wait_reply(*after);
  ASSERT_TRUE(g.ready && g.reply);
  EXPECT_EQ(string_reply(*g.reply), "x");
  EXPECT_EQ(entries(), Entries(0, 0));
  EXPECT_EQ(logs_.count(Level::Info, "read task returned"), 0u);
  EXPECT_EQ(Records(srv.events()).accepted(), 1u);
  EXPECT_TRUE(close_and_wait(client.started));
}

// A reply from the server that cannot be decoded ends the connection; the
// server sends it again on the next. The streak of connections it ends is
// what counts: fewer than the limit and the channel carries on as before; at
// the limit it ends, and every caller learns why.
TEST_F(Channel, AnUndecodableFrameEndsTheChannelOnlyAfterEndingConnectionsInARow) {
  // A reply of variant 127 (no such variant), under a number of its own that
  // the server's history does not hold: each connection that sends it is a
  // fault of the server's own making.
  const std::string poison = R"({"reply":{"req_id":1,"payload_hex":"7f"},"seq":1000})";
  for (unsigned poisoned : {1u, 2u, vintu::client::kFrameFaultLimit}) {
    SCOPED_TRACE(poisoned);
    std::string faults;
    for (unsigned k = 1; k <= poisoned; ++k)
      faults += fmt::format(R"({}{{"on_connection":{},"action":"send","messages":[{}]}})", k > 1 ? "," : "", k, poison);
    FakeServerProcess srv(fmt::format(R"({{"reply":"never","faults":[{}]}})", faults));
    ASSERT_TRUE(srv.ok()) << srv.error();
    auto client = start_retrying_soon(srv.url());
    auto ended = ended_future(client.handle);
    auto waiting = client.handle.request(dealloc("waits"));  // number 1
    ASSERT_TRUE(waiting);
    const std::string expected_cause =
        "the channel to the server has ended: message 1000 from the server cannot be decoded: "
        "SerializationDeserializationError: BinaryCodecError: ";

    if (poisoned < vintu::client::kFrameFaultLimit) {
      // Once the connection after the faults carries a frame of ours, the
      // server's reply reaches the caller that waited through them all.
      auto probe = client.handle.request(dealloc("probe"));
      ASSERT_TRUE(probe);
      ASSERT_TRUE(wait_records(srv, [&](const Records& r) { return !r.data(poisoned).empty(); }).ok());
      ASSERT_TRUE(srv.send(R"([{"reply":{"req_id":1,"string":"through"}}])")) << srv.error();
      Got g = wait_reply(*waiting);
      ASSERT_TRUE(g.ready && g.reply);
      EXPECT_EQ(string_reply(*g.reply), "through");
      EXPECT_EQ(Records(srv.events()).accepted(), poisoned + 1);
      EXPECT_EQ(logs_.count(Level::Error, "the channel to the server has ended"), 0u);
      client.handle.close();
      EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready);
    } else {
      Got g = wait_reply(*waiting);
      ASSERT_TRUE(g.ready && g.reply);
      ASSERT_FALSE(g.reply->is_ok());
      EXPECT_TRUE(g.reply->err().starts_with(expected_cause)) << g.reply->err();
      EXPECT_TRUE(g.reply->err().ends_with(", on 3 connections in a row")) << g.reply->err();
      EXPECT_TRUE(hands_requests_back(client, 1s));
      EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready);
      EXPECT_EQ(logs_.count(Level::Error, expected_cause), 1u);
      EXPECT_EQ(Records(srv.events()).accepted(), poisoned);
    }
    logs_.clear();
  }
}

// A frame of ours too big for the server: it closes with 1009 on every
// connection the frame is sent again on. At the limit every caller still
// waiting, the one whose request is too big first, is told why.
TEST_F(Channel, AFrameTheServerRefusesAsTooBigEndsTheChannelAfterTheLimit) {
  FakeServerProcess srv(R"({"max_size":100000})");
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto client = start_retrying_soon(srv.url());
  auto ended = ended_future(client.handle);

  auto small = client.handle.request(dealloc("small"));  // number 1
  ASSERT_TRUE(small);
  Got first = wait_reply(*small);
  ASSERT_TRUE(first.ready && first.reply);
  EXPECT_EQ(string_reply(*first.reply), dealloc_body_hex("small"));

  auto big = client.handle.request(dealloc(std::string(200'000, 'b')));  // number 2
  auto behind = client.handle.request(dealloc("behind"));                // number 3
  ASSERT_TRUE(big && behind);
  const std::string expected_cause = "the channel to the server has ended: the server refuses message 2 (";
  auto told_the_cause = [&](const Reply& r) {
    EXPECT_TRUE(r.err().starts_with(expected_cause)) << r.err();
    EXPECT_NE(r.err().find(" bytes) as too big: frame with "), std::string::npos) << r.err();
    EXPECT_TRUE(r.err().ends_with(", on 3 connections in a row")) << r.err();
  };
  Got g = wait_reply(*big);
  ASSERT_TRUE(g.ready && g.reply);
  ASSERT_FALSE(g.reply->is_ok());
  told_the_cause(*g.reply);
  // The request behind it is answered when the write task had not taken it
  // before the first close: it then leaves ahead of the re-sent frames.
  Got b = wait_reply(*behind);
  ASSERT_TRUE(b.ready && b.reply);
  if (b.reply->is_ok())
    EXPECT_EQ(string_reply(*b.reply), dealloc_body_hex("behind"));
  else
    told_the_cause(*b.reply);
  EXPECT_TRUE(hands_requests_back(client, 1s));
  EXPECT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(logs_.count(Level::Info, "close received with code 1009"), 3u);
  Records rec(srv.events());
  EXPECT_EQ(rec.accepted(), 3u);
}

TEST_F(Channel, JsonEncodingSendsBinaryMessagesAndReadsJsonInBothMessageKinds) {
  for (const char* kind : {"text", "binary"}) {
    SCOPED_TRACE(kind);
    FakeServerProcess srv(fmt::format(R"({{"json_messages_as":"{}"}})", kind));
    ASSERT_TRUE(srv.ok()) << srv.error();
    Config config = config_for(srv.url());
    config.content_type = vintu::ContentType::Json;
    auto client = start(std::move(config));
    auto rx = client.handle.request(dealloc("ab"));
    ASSERT_TRUE(rx);
    Got g = wait_reply(*rx);
    ASSERT_TRUE(g.ready && g.reply);
    // The fake server answers with the hex of the request's compact JSON body.
    EXPECT_EQ(string_reply(*g.reply), hex(R"({"DeallocModel":{"model_tag":"ab"}})"));

    Records rec = wait_records(srv, [](const Records& r) { return !r.acks().empty(); });
    EXPECT_EQ(str(rec.connection(0).find("selected")), "application/json");
    const auto data = rec.data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].kind, "binary") << "JSON frames go out as binary messages too";
    EXPECT_EQ(data[0].data_hex, hex(R"({"Data":{"Request":{"seq":1,"body":{"DeallocModel":{"model_tag":"ab"}}}}})"));
    EXPECT_EQ(rec.acks(), (std::vector<AckSeen>{{1, {}}}));

    // A binary message that is not UTF-8 ends the connection on a JSON channel.
    ASSERT_TRUE(srv.send(R"([{"binary_hex":"ff"}])"));
    EXPECT_TRUE(logs_.wait_for(
        Level::Info, "read task returned with value: Ok(Err(SerializationDeserializationError(Utf8Error("));
    EXPECT_TRUE(close_and_wait(client));
    logs_.clear();
  }
}

}  // namespace channel_test
