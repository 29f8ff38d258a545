// The fake model server launcher: the child starts and reports its port, a
// WebSocket upgrade and frames written out by hand reach it and are answered, and
// the recorded traffic comes back as JSON. Later channel tests build on this.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_server_process.hpp"
#include "wire/value.hpp"

namespace fake_server_process_test {

using Bytes = std::vector<std::uint8_t>;

// A bare TCP client: just enough of a WebSocket peer to drive the fake server.
class RawClient {
 public:
  // Launches the fake model server as a child process from a JSON scenario and drives it over raw
  // TCP with RawClient. RawClient writes handshake text and hand-built frames, and reads exact
  // byte counts from a buffer that keeps extra bytes between reads. The main test checks the 101
  // upgrade, the greeting and session frames, the acknowledgement and response to one request, and
  // a pushed event. It then checks the JSON dump of headers and received frames. The other tests
  // cover a scenario the child rejects at startup and a configured HTTP refusal.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded instead of thrown, and the tests assert connected() before
    // writing.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool write(std::string_view data) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE. A
    // partial send counts as failure because nothing retries it.
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool write(const Bytes& data) {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

  // Reads until `terminator` has arrived; returns everything up to and including it.
  std::string read_until(std::string_view terminator) {
    // Bytes already buffered are searched first, so frames that arrived in the same read as the
    // handshake are not lost.
    while (buffer_.find(terminator) == std::string::npos)
      if (!fill()) return {};
    auto end = buffer_.find(terminator) + terminator.size();
    std::string out = buffer_.substr(0, end);
    // Whatever follows the terminator stays buffered for the next read_until or read_exact.
    buffer_.erase(0, end);
    return out;
  }

  Bytes read_exact(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return {};
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(0, n);
    return out;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most five seconds, so a silent server fails the test instead of hanging it.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // Zero means the peer closed the connection, and a negative value is a read error; both stop
    // the reading loops.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A missing key yields one shared static null value, so chained lookups on absent keys still
// return a valid reference.
const wire::Value& at(const wire::Value& v, const std::string& key) {
  static const wire::Value null;
  const wire::Value* found = v.find(key);
  return found != nullptr ? *found : null;
}

std::vector<std::string> strings(const wire::Value& pair) {
  std::vector<std::string> out;
  if (pair.is_array())
    for (const auto& s : pair.as_array()) out.push_back(s.is_string() ? s.as_string() : "?");
  return out;
}

TEST(FakeServerProcess, StartsAnswersAndRecords) {
  velmora_test::FakeServerProcess server(R"({"hello_text":"fp","session_events":[{"log":"hi"}]})");
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()));

  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // The key and its accept value are the opening handshake example of RFC 6455.
  ASSERT_TRUE(client.write(
      "GET /api/v1/recipe?num_gpus=2 HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "x-a: 1\r\n"
      "x-a: 2\r\n"
      "Sec-WebSocket-Protocol: application/postcard\r\n"
      "\r\n"));
  std::string response = client.read_until("\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 101 ")) << response;
  EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // The server echoes the offered subprotocol application/postcard in its reply.
  EXPECT_NE(response.find("Sec-WebSocket-Protocol: application/postcard\r\n"), std::string::npos);

  // Server frames are unmasked: FIN + opcode (1 text, 2 binary), then the length.
  EXPECT_EQ(client.read_exact(4), (Bytes{0x81, 0x02, 'f', 'p'}));
  // Binary frame of length 7. Its last four bytes match the Log encoding from the events tests:
  // index 0, length 2, "hi".
  EXPECT_EQ(client.read_exact(9), (Bytes{0x82, 0x07, 0x00, 0x02, 0x01, 0x00, 0x02, 'h', 'i'}));

  // Client Request number 1 (DeallocModel "ab"), masked with the key 00 00 00 00.
  ASSERT_TRUE(client.write(Bytes{0x82, 0x87, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x0D, 0x02, 0x61, 0x62}));
  // In 0x87 the high bit marks the client frame as masked and the low bits give length 7. An
  // all-zero key leaves the seven payload bytes unchanged.
  EXPECT_EQ(client.read_exact(5), (Bytes{0x82, 0x03, 0x01, 0x01, 0x00}));  // Ack rx_contig 1
  // Response number 2 answering request 1 with Ok(StringResponse("0d026162")).
  EXPECT_EQ(client.read_exact(17), (Bytes{0x82, 0x0F, 0x00, 0x00, 0x02, 0x00, 0x04, 0x08, '0', 'd', '0', '2',
                                          '6', '1', '6', '2', 0x01}));

  // send pushes more session events from a JSON array into the running child; the next frame must
  // carry the new Log "x".
  ASSERT_TRUE(server.send(R"([{"log":"x"}])")) << server.error();
  EXPECT_EQ(client.read_exact(8), (Bytes{0x82, 0x06, 0x00, 0x02, 0x03, 0x00, 0x01, 'x'}));

  // events() fetches the child's current JSON record of the connections it has handled.
  wire::Value events = server.events();
  ASSERT_TRUE(events.is_object()) << server.error();
  const auto& connections = at(events, "connections");
  ASSERT_TRUE(connections.is_array());
  ASSERT_EQ(connections.as_array().size(), 1u);
  const auto& conn = connections.as_array()[0];
  EXPECT_EQ(at(conn, "path"), wire::Value("/api/v1/recipe?num_gpus=2"));
  EXPECT_EQ(at(conn, "selected"), wire::Value("application/postcard"));
  std::vector<std::vector<std::string>> headers;
  for (const auto& h : at(conn, "headers").as_array()) headers.push_back(strings(h));
  // The eight headers are kept in arrival order with duplicates, so the two x-a lines stay
  // separate at positions 5 and 6.
  ASSERT_EQ(headers.size(), 8u);
  EXPECT_EQ(headers[0], (std::vector<std::string>{"Host", "127.0.0.1"}));
  EXPECT_EQ(headers[5], (std::vector<std::string>{"x-a", "1"}));
  EXPECT_EQ(headers[6], (std::vector<std::string>{"x-a", "2"}));
  EXPECT_EQ(headers[7], (std::vector<std::string>{"Sec-WebSocket-Protocol", "application/postcard"}));
  const auto& received = at(conn, "received").as_array();
  ASSERT_EQ(received.size(), 1u);
  // Because the mask key was zero, data_hex equals the seven payload bytes exactly as written
  // above.
  EXPECT_EQ(at(received[0], "data_hex"), wire::Value("0000010d026162"));
  const auto& frame = at(received[0], "frame");
  EXPECT_EQ(at(frame, "variant"), wire::Value("Request"));
  EXPECT_EQ(at(frame, "seq"), wire::Value(1));
  EXPECT_EQ(at(frame, "body_hex"), wire::Value("0d026162"));

  // Stopping hands back a last dump, taken after everything above.
  wire::Value last = velmora_test::FakeServerProcess::parse(server.stop());
  // The next server number stays at 4, so the dump from stop() reflects the frames already seen.
  EXPECT_EQ(at(last, "next_server_seq"), wire::Value(4));
  EXPECT_FALSE(server.send("[]"));  // the child is gone: an error, not a hang or SIGPIPE
}

TEST(FakeServerProcess, BadScenarioFailsFastWithAnError) {
  auto start = std::chrono::steady_clock::now();
  // The unknown option stops the child before it reports a port. The 20-second bound checks that
  // the launcher gives up quickly instead of waiting without end.
  velmora_test::FakeServerProcess server(R"({"no_such_option":1})");
  EXPECT_FALSE(server.ok());
  EXPECT_NE(server.error().find("did not report its port"), std::string::npos) << server.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // With no running child there is nothing to dump, so the result is empty.
  EXPECT_EQ(server.dump_events(), "");
}

TEST(FakeServerProcess, RefusalReachesTheClient) {
  // The refuse option makes the child answer the upgrade with this status, headers and body
  // instead of 101.
  velmora_test::FakeServerProcess server(
      R"({"refuse":{"status":503,"headers":[["x-error-message","busy"]],"body":"down"}})");
  ASSERT_TRUE(server.ok()) << server.error();
  RawClient client(server.port());
  ASSERT_TRUE(client.write(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head = client.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << head;
  EXPECT_NE(head.find("x-error-message: busy\r\n"), std::string::npos);
  // The body follows the blank line of the response head, so it arrives as the next four buffered
  // bytes.
  EXPECT_EQ(client.read_exact(4), (Bytes{'d', 'o', 'w', 'n'}));
  wire::Value events = server.events();
  ASSERT_TRUE(at(events, "connections").is_array()) << server.error();
  // at(0) throws if no connection was recorded, which fails the test instead of reading out of
  // range.
  const auto& conn = at(events, "connections").as_array().at(0);
  EXPECT_EQ(at(conn, "refused"), wire::Value(503));
}

}  // namespace fake_server_process_test
