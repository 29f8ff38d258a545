// The model-server session: its URL, its error texts, and requests through a
// real channel to the fake model server.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>

#include "../support/fake_server_process.hpp"
#include "protocol_schema/fingerprint.hpp"
#include "tolvasen_shared/client.hpp"

namespace {

namespace ts = tolvasen_shared::client;
namespace rq = tolvasen_shared::requests;
namespace rs = tolvasen_shared::responses;
using namespace std::chrono_literals;

TEST(SessionUrl, QueryPairsInOrderAndFormEncoded) {
  struct Case {
    ts::SessionOptions options;
    std::string url;
  } cases[] = {
      {{.addr = "ws://h", .num_gpus = 2}, "ws://h/api/v1/recipe?num_gpus=2"},
      {{.addr = "ws://h/", .num_gpus = 1}, "ws://h//api/v1/recipe?num_gpus=1"},
      {{.addr = "ws://H:80", .num_gpus = 1}, "ws://h/api/v1/recipe?num_gpus=1"},
      {{.addr = "wss://h:8443",
        .num_gpus = 4,
        .project = "p a&b=c",
        .compute_pool = "pool",
        .job_id = "j",
        .ttl_after_disconnect_s = 30,
        .name = "n\xC3\xA9*-._~"},
       "wss://h:8443/api/v1/recipe?project=p+a%26b%3Dc&compute_pool=pool&job_id=j&ttl_after_disconnect_s=30&name=n%C3%A9*-._%7E&num_gpus=4"},
  };
  for (const auto& c : cases) {
    auto url = ts::session_url(c.options);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.url);
  }
  auto bad = ts::session_url({.addr = "not a url"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ts::to_string(bad.error()).starts_with("InvalidUri: "));
}

TEST(SessionErrors, DisplayTexts) {
  EXPECT_EQ(ts::to_string(ts::Error(ts::TolvasenError{"boom"})), "TolvasenError: boom");
  EXPECT_EQ(ts::to_string(ts::Error(ts::ClientError{"No response"})), "ClientError: \"No response\"");
  EXPECT_EQ(ts::to_string(ts::Error(ts::WebSocketReceiveError{})), "WebSocketReceiveError: channel closed");
  EXPECT_EQ(ts::to_string(ts::Error(ts::WorkerError{{"a", "b"}})), "WorkerError: [\n    \"a\",\n    \"b\",\n]");
  EXPECT_EQ(ts::to_string(ts::Error(ts::WorkerError{{}})), "WorkerError: []");
  EXPECT_EQ(ts::debug_string(ts::Error(ts::WorkerError{{"a", "b"}})), "WorkerError([\"a\", \"b\"])");
  EXPECT_EQ(ts::to_string(ts::BuildClientError(ts::ConnectionClosed{})), "Connection closed while waiting for resources");
  EXPECT_EQ(ts::to_string(ts::BuildClientError(ts::ProtocolVersionMismatch{"abc", "abd"})),
            "Cannot establish connection: mismatch between the velmora client protocol (hash=abc) and the velmra "
            "server (hash=abd). The user might want to update its velmora client. ");
  EXPECT_EQ(ts::to_string(ts::BuildClientError(ts::InvalidUrl{"x"})), "InvalidUri: x");
  EXPECT_EQ(ts::debug_string(ts::BuildClientError(ts::ProtocolVersionMismatch{"a", "b"})),
            "ProtocolVersionMismatch { client: \"a\", server: \"b\" }");
}

TEST(SessionErrors, UnitResults) {
  EXPECT_TRUE(ts::unit_result_to_result(rs::UnitResult(std::monostate{})));
  auto e = ts::unit_result_to_result(rs::UnitResult(rs::WorkerError{{"a", "b"}, {1, 2}, {0, 1}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(ts::to_string(e.error()), "WorkerError: [\n    \"a\",\n    \"b\",\n]");
}

// A runtime of three threads for one test.
struct Runtime {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::jthread> threads;
  Runtime() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    work.reset();
    ioc.stop();
  }
  // Runs an awaitable on the runtime and waits for it (bounded: a hang fails the test).
  template <class T>
  T run(boost::asio::awaitable<T> awaitable, std::chrono::seconds limit = 20s) {
    if constexpr (std::is_void_v<T>) {
      auto f = boost::asio::co_spawn(ioc, std::move(awaitable), boost::asio::use_future);
      if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
      f.get();
    } else {
      auto f = boost::asio::co_spawn(
          ioc,
          [a = std::move(awaitable)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
          boost::asio::use_future);
      if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
      return std::move(*f.get());
    }
  }
};

// Whether the fake server has recorded a client data frame of this variant.
bool recorded(const wire::Value& events, std::string_view variant) {
  const wire::Value* conns = events.find("connections");
  if (conns == nullptr || !conns->is_array()) return false;
  for (const auto& c : conns->as_array()) {
    const wire::Value* received = c.find("received");
    if (received == nullptr || !received->is_array()) continue;
    for (const auto& r : received->as_array()) {
      const wire::Value* frame = r.find("frame");
      const wire::Value* v = frame != nullptr ? frame->find("variant") : nullptr;
      if (v != nullptr && v->is_string() && v->as_string() == variant) return true;
    }
  }
  return false;
}

std::string scenario(const std::string& extra = "") {
  return R"({"hello_text":")" + protocol_schema::schema_hash<ts::Protocol>() +
         R"(","session_events":[{"session_id":"0191f3a4-1b2c-7d3e-8f40-123456789abc"}])" + extra + "}";
}

// A push on a session closed for requests hands the very request back at once.
void expect_handed_back(const ts::Client& client) {
  auto after = client.push(rq::Request(rq::DeallocModelRequest{"late"}));
  ASSERT_FALSE(after);
  auto* gone = std::get_if<ts::WebSocketDisconnectionError>(&after.error());
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(std::get<rq::DeallocModelRequest>(gone->request).model_tag, "late");
  EXPECT_EQ(ts::to_string(after.error()), "WebSocketDisconnectionError: channel closed");
}

TEST(Session, RequestsRepliesAndClose) {
  velmora_test::FakeServerProcess server(scenario());
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt;
  auto client = rt.run(ts::get_client_with_auth(rt.ioc.get_executor(), {.addr = server.url(), .num_gpus = 1}));
  ASSERT_TRUE(client) << ts::to_string(client.error());

  // The fake server answers StringResponse(hex of the request body): a
  // TokenizeRequest expects IntArray, so the extractor reports the mismatch.
  rq::TokenizeRequest tok{"m", "hi"};
  const std::string request_debug = wire::debug_string(tok);
  auto rx = client->push(rq::Request(rq::FrontRequest(rq::FrontRequestWithTag(tok))));
  ASSERT_TRUE(rx);
  auto ints = rt.run(ts::expect<rs::Response::IntArray>(std::move(*rx), request_debug));
  ASSERT_FALSE(ints);
  const std::string text = ts::to_string(ints.error());
  EXPECT_TRUE(text.starts_with("TolvasenError: did not receive the expected response type " + request_debug + " Ok(StringResponse(\""))
      << text;

  auto rx2 = client->push(rq::Request(rq::DeallocModelRequest{"ab"}));
  ASSERT_TRUE(rx2);
  auto str = rt.run(ts::expect<rs::Response::StringResponse>(std::move(*rx2), ""));
  ASSERT_TRUE(str);
  EXPECT_EQ(*str, "0d026162");  // the body bytes of DeallocModel("ab"), echoed as hex

  const auto start = std::chrono::steady_clock::now();
  rt.run(client->close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Once close has returned, a push hands the very request back at once.
  expect_handed_back(*client);
}

TEST(Session, ServerErrorTextBecomesTolvasenError) {
  velmora_test::FakeServerProcess server(scenario(R"(,"reply":"never")"));
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt;
  auto client = rt.run(ts::get_client_with_auth(rt.ioc.get_executor(), {.addr = server.url(), .num_gpus = 1}));
  ASSERT_TRUE(client);
  auto rx = client->push(rq::Request(rq::DeallocModelRequest{"x"}));
  ASSERT_TRUE(rx);
  // Request number 2 (after the JobRequest event) gets an error reply once the server has it.
  auto has_request = [](const wire::Value& v) { return recorded(v, "Request"); };
  ASSERT_TRUE(has_request(server.wait_events(has_request))) << server.error();
  ASSERT_TRUE(server.send(R"([{"reply":{"req_id":2,"err":"boom"}}])"));
  auto r = rt.run(ts::flatten(std::move(*rx)));
  ASSERT_FALSE(r);
  EXPECT_EQ(ts::to_string(r.error()), "TolvasenError: boom");
}

// A server that never answers the client's Closed: close gives up after the
// configured close wait (the channel's default, 32 s, is what the Python layer uses).
TEST(Session, CloseGivesUpAfterTheCloseWaitWhenTheServerNeverAnswers) {
  EXPECT_EQ(ts::SessionOptions{}.limits.close_wait, 32s);
  velmora_test::FakeServerProcess server(scenario(R"(,"answer_closed":false)"));
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt;
  constexpr auto kCloseWait = 1000ms;
  ts::SessionOptions options{.addr = server.url(), .num_gpus = 1};
  options.limits.close_wait = kCloseWait;
  auto client = rt.run(ts::get_client_with_auth(rt.ioc.get_executor(), options));
  ASSERT_TRUE(client) << ts::to_string(client.error());

  // A close its caller gives up on (cancelled) has seen no end: the next one
  // still waits for the server.
  auto give_up_early = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer caller_gives_up(co_await boost::asio::this_coro::executor, 100ms);
    co_await (client->close() || caller_gives_up.async_wait(boost::asio::use_awaitable));
  };
  const auto start = std::chrono::steady_clock::now();
  rt.run(give_up_early());
  const auto second = std::chrono::steady_clock::now();
  rt.run(client->close());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::steady_clock::now() - second, kCloseWait / 2) << "the cancelled close counted as an end";
  EXPECT_GE(waited, kCloseWait);
  EXPECT_LT(waited, kCloseWait + 5s);
  EXPECT_TRUE(recorded(server.events(), "Closed")) << "the client sent its Closed";

  // A close after one that gave up finds the session closed: it used to wait
  // the whole close wait again.
  const auto again = std::chrono::steady_clock::now();
  rt.run(client->close());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
  // And so does a request.
  expect_handed_back(*client);
}

// The server's process ends while a reply is awaited; the channel then tries
// to reach it again and again, so the close gives up at its close wait. From
// then on the session is closed for its requests as after a close the server
// confirmed: the awaited reply ends, and a request fails at once, handed back.
TEST(Session, ACloseThatGaveUpOnAGoneServerEndsTheSessionForItsRequests) {
  velmora_test::FakeServerProcess server(scenario(R"(,"reply":"never")"));
  ASSERT_TRUE(server.ok()) << server.error();
  Runtime rt;
  ts::SessionOptions options{.addr = server.url(), .num_gpus = 1};
  options.limits.close_wait = 500ms;
  options.limits.retry_delay = 100ms;
  auto client = rt.run(ts::get_client_with_auth(rt.ioc.get_executor(), options));
  ASSERT_TRUE(client) << ts::to_string(client.error());
  auto awaited = client->push(rq::Request(rq::DeallocModelRequest{"awaited"}));
  ASSERT_TRUE(awaited);
  auto has_request = [](const wire::Value& v) { return recorded(v, "Request"); };
  ASSERT_TRUE(has_request(server.wait_events(has_request))) << server.error();

  server.stop();
  rt.run(client->close());
  auto reply = rt.run(ts::flatten(std::move(*awaited)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(ts::to_string(reply.error()), "WebSocketReceiveError: channel closed");
  expect_handed_back(*client);
}

// ---------------------------------------------------------------------------
// Abandoned session starts

std::uint64_t count(const wire::Value& v, const std::string& key) {
  const wire::Value* n = v.find(key);
  if (n == nullptr) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&n->storage())) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&n->storage())) return static_cast<std::uint64_t>(*i);
  return 0;
}

// The connection the server accepted last (null before the first).
const wire::Value* last_connection(const wire::Value& events) {
  const wire::Value* conns = events.find("connections");
  if (conns == nullptr || !conns->is_array()) return nullptr;
  for (auto it = conns->as_array().rbegin(); it != conns->as_array().rend(); ++it) {
    const wire::Value* refused = it->find("refused");
    if (refused == nullptr || refused->is_null()) return &*it;
  }
  return nullptr;
}

// Whether the server's last connection received a client frame of this type
// ("Ack" or "Data") whose variant, for data, is `variant`.
bool last_connection_got(const wire::Value& events, std::string_view type, std::string_view variant = "") {
  const wire::Value* conn = last_connection(events);
  const wire::Value* received = conn != nullptr ? conn->find("received") : nullptr;
  if (received == nullptr || !received->is_array()) return false;
  for (const auto& r : received->as_array()) {
    const wire::Value* frame = r.find("frame");
    if (frame == nullptr || !frame->is_object()) continue;
    const wire::Value* t = frame->find("type");
    const wire::Value* v = frame->find("variant");
    if (t == nullptr || !t->is_string() || t->as_string() != type) continue;
    if (variant.empty() || (v != nullptr && v->is_string() && v->as_string() == variant)) return true;
  }
  return false;
}

// A session start given up in every way a caller meets: it fails by itself
// (the client then drops or closes its channel), or its caller cancels it at
// one of its waits. Each is given up both on a runtime that lives on and on a
// runtime of its own that is stopped right after (as the Python module's is
// when get_client fails). Either way the server must see every TCP connection
// end at once, and under ASan nothing may be left behind.
TEST(Session, AbandonedStartsEndEveryConnectionAtOnce) {
  const std::string fp = protocol_schema::schema_hash<ts::Protocol>();
  struct Case {
    const char* what;
    std::string scenario;
    // Cancels the start once the server's recorded traffic shows it got this
    // far; a start without one fails by itself, unless cancelled at once.
    std::function<bool(const wire::Value&, std::uint64_t accepted_before)> cancel_when;
    bool cancel_at_once = false;
    bool refused = false;
  };
  auto accepted = [](const wire::Value& v) { return count(v, "tcp_connections"); };
  const Case cases[] = {
      {"wrong fingerprint", R"({"hello_text":")" + std::string(40, '0') + R"("})", nullptr},
      {"server error", R"({"hello_text":")" + fp + R"(","session_events":[{"log":"a"},{"error":"no gpus"}]})", nullptr},
      {"refused", R"({"refuse":{"status":403}})", nullptr, false, true},
      {"cancelled before connecting", R"({"hello_text":")" + fp + R"("})", nullptr, true},
      {"cancelled waiting for the fingerprint", R"({"session_events":[]})",
       [](const wire::Value& v, std::uint64_t) { return last_connection_got(v, "Data", "Event"); }},
      {"cancelled waiting for resources", R"({"hello_text":")" + fp + R"(","session_events":[{"log":"queued"}]})",
       [](const wire::Value& v, std::uint64_t) { return last_connection_got(v, "Ack"); }},
      {"server Closed before the session id", R"({"hello_text":")" + fp + R"(","on_connect":[{"closed":{}}]})",
       // On the second connection, open: the server's Closed is then one the
       // client has had already, so the client stays on it.
       [&](const wire::Value& v, std::uint64_t before) {
         return accepted(v) >= before + 2 && count(v, "tcp_open") >= 1;
       }},
  };
  constexpr int kRounds = 40;
  constexpr auto kEndLimit = 1s;

  Runtime shared;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One session per connection: the sessions follow one another on one server.
    std::string scenario = c.scenario;
    scenario.insert(scenario.size() - 1, R"(,"session_per_connection":true)");
    velmora_test::FakeServerProcess server(scenario);
    ASSERT_TRUE(server.ok()) << server.error();
    ts::SessionOptions options{.addr = server.url(), .num_gpus = 1};
    options.limits.retry_delay = 20ms;

    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool own_runtime = round % 2 == 1;
      std::optional<Runtime> own;
      if (own_runtime) own.emplace();
      Runtime& rt = own_runtime ? *own : shared;
      const std::uint64_t accepted_before = accepted(server.events());

      // The start's error text; none when it succeeded. (A cancelled start may
      // also end in Asio's cancellation exception, from the first wait it
      // reaches after the cancellation.)
      auto outcome = [](boost::asio::awaitable<std::expected<ts::Client, ts::BuildClientError>> start)
          -> boost::asio::awaitable<std::optional<std::string>> {
        try {
          auto client = co_await std::move(start);
          if (client) co_return std::nullopt;
          co_return ts::to_string(client.error());
        } catch (const boost::system::system_error& e) {
          co_return e.what();
        }
      };
      std::optional<std::string> failure;
      {
        // (Gone before the runtime is.)
        auto strand = boost::asio::make_strand(rt.ioc);
        boost::asio::cancellation_signal cancel;
        auto start = boost::asio::co_spawn(strand, outcome(ts::get_client_with_auth(rt.ioc.get_executor(), options)),
                                           boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
        if (c.cancel_when) {
          auto reached = [&](const wire::Value& v) { return c.cancel_when(v, accepted_before); };
          ASSERT_TRUE(reached(server.wait_events(reached))) << server.error();
        }
        if (c.cancel_when || c.cancel_at_once)
          boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
        ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
        failure = start.get();
      }
      ASSERT_TRUE(failure) << "the start succeeded";
      own.reset();

      // On a runtime that lives on, a channel abandoned before its connection
      // existed still connects, and only then closes.
      const auto abandoned = std::chrono::steady_clock::now();
      auto all_ended = [&](const wire::Value& v) {
        return count(v, "tcp_open") == 0 && (own_runtime || c.refused || accepted(v) > accepted_before);
      };
      const wire::Value events = server.wait_events(all_ended, 5s);
      ASSERT_TRUE(all_ended(events)) << count(events, "tcp_open") << " TCP connection(s) still open after: "
                                     << *failure << "; " << accepted(events) - accepted_before
                                     << " new connection(s), the last: "
                                     << (last_connection(events) ? wire::to_text(*last_connection(events)) : "none");
      EXPECT_LT(std::chrono::steady_clock::now() - abandoned, kEndLimit);
    }
  }
}

}  // namespace
