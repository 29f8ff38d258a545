// Session events: the client's JobRequest written in both encodings, the
// server's events read from both, and the protocol's role binding.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "wire/wire.hpp"

namespace {

namespace p = tolvasen_shared::tolvasen_protocol;
using codec_fixtures::bin;
using codec_fixtures::Bytes;
using codec_fixtures::bytes;
using codec_fixtures::cat;

// 67e55044-10b1-426f-9247-bb680e5fe0c8
const Bytes kUuidBytes = bytes({0x67, 0xE5, 0x50, 0x44, 0x10, 0xB1, 0x42, 0x6F, 0x92, 0x47, 0xBB, 0x68, 0x0E, 0x5F,
                                0xE0, 0xC8});
// Tests the session event codecs. The client event holding a JobRequest is encoded to binary and
// JSON. The server event's Log, SessionId and Error variants are decoded from both encodings and
// checked against expected values, error kinds and messages. In binary, a varint variant index
// comes first, then the payload, with strings and the UUID prefixed by a varint length. The UUID
// built here is the expected session id in both encodings and in debug text.
wire::Uuid uuid() {
  wire::Uuid u;
  std::copy(kUuidBytes.begin(), kUuidBytes.end(), u.bytes.begin());
  return u;
}

TEST(ClientEvent, JobRequestInBothEncodings) {
  struct Case {
    wire::usize gpus;
    Bytes binary;
    const char* json;
  };
  // num_gpus follows index 0 as a base-128 varint, low seven bits first. 300 is 0xAC 0x02: the low
  // bits 0x2C plus the continuation bit, then 300 >> 7 = 2. The u64 maximum needs nine 0xFF bytes
  // and a final 0x01.
  const std::vector<Case> cases = {
      {0, bytes({0x00, 0x00}), R"({"JobRequest":{"num_gpus":0}})"},
      {4, bytes({0x00, 0x04}), R"({"JobRequest":{"num_gpus":4}})"},
      {127, bytes({0x00, 0x7F}), R"({"JobRequest":{"num_gpus":127}})"},
      {300, bytes({0x00, 0xAC, 0x02}), R"({"JobRequest":{"num_gpus":300}})"},
      {18446744073709551615ul,
       bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       R"({"JobRequest":{"num_gpus":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    const p::CSE event{p::JobRequest{c.gpus}};
    EXPECT_EQ(bin(event), c.binary) << c.gpus;
    // to_json returns an optional, so a failure to serialise stops this case at the assertion
    // instead of comparing against an empty string.
    auto j = wire::to_json(event);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, c.json);
  }
}

TEST(ClientEvent, Debug) {
  // Debug text prints the variant name wrapping the payload struct's own field listing.
  EXPECT_EQ(wire::debug_string(p::CSE{p::JobRequest{4}}), "JobRequest(JobRequest { num_gpus: 4 })");
}

TEST(ServerEvent, ReadsEachVariantFromBinary) {
  struct Case {
    const char* what;
    Bytes input;
    p::SSE expected;
  };
  // Each input is the variant index byte, a length, then the payload. The last row shows that a
  // byte after a complete event is ignored and does not cause a failure.
  const std::vector<Case> cases = {
      {"empty log", bytes({0x00, 0x00}), p::SSE::log("")},
      {"log", bytes({0x00, 0x05, 'w', 'a', 'i', 't', '.'}), p::SSE::log("wait.")},
      {"log in UTF-8", bytes({0x00, 0x02, 0xC3, 0xA9}), p::SSE::log("\xC3\xA9")},
      {"session id", cat({bytes({0x01, 0x10}), kUuidBytes}), p::SSE::session_id(uuid())},
      {"error", bytes({0x02, 0x03, 'b', 'a', 'd'}), p::SSE::error("bad")},
      {"bytes after the event", bytes({0x02, 0x00, 0x07}), p::SSE::error("")},
  };
  for (const auto& c : cases) {
    auto e = wire::from_binary<p::SSE>(c.input);
    ASSERT_TRUE(e.has_value()) << c.what;
    // Comparing the index first reports a wrong variant separately from a wrong payload.
    EXPECT_EQ(e->index(), c.expected.index()) << c.what;
    EXPECT_TRUE(*e == c.expected) << c.what << ": " << wire::debug_string(*e);
  }
}

TEST(ServerEvent, BinaryRejections) {
  struct Case {
    const char* what;
    Bytes input;
    wire::BinaryError error;
  };
  // A UUID length other than 16 is rejected outright, while a length of 16 with fewer bytes
  // present ends early. 0xC0 and 0xED 0xA0 cannot begin valid UTF-8 sequences. The five-byte index
  // encodes 0x10 << 28, which is 2^32.
  const std::vector<Case> cases = {
      {"index 3", bytes({0x03}), wire::BinaryError::Rejected},
      {"uuid length 15", cat({bytes({0x01, 0x0F}), Bytes(kUuidBytes.begin(), kUuidBytes.end() - 1)}),
       wire::BinaryError::Rejected},
      {"uuid length 17", cat({bytes({0x01, 0x11}), kUuidBytes, bytes({0x00})}), wire::BinaryError::Rejected},
      {"uuid cut short", cat({bytes({0x01, 0x10}), Bytes(kUuidBytes.begin(), kUuidBytes.end() - 1)}),
       wire::BinaryError::UnexpectedEnd},
      {"log cut short", bytes({0x00, 0x05, 'a'}), wire::BinaryError::UnexpectedEnd},
      {"nothing", {}, wire::BinaryError::UnexpectedEnd},
      {"log not UTF-8", bytes({0x00, 0x01, 0xC0}), wire::BinaryError::BadUtf8},
      {"error not UTF-8", bytes({0x02, 0x02, 0xED, 0xA0}), wire::BinaryError::BadUtf8},
      {"index varint too long", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), wire::BinaryError::BadVarint},
  };
  for (const auto& c : cases) {
    auto e = wire::from_binary<p::SSE>(c.input);
    ASSERT_FALSE(e.has_value()) << c.what;
    EXPECT_EQ(e.error(), c.error) << c.what;
  }
}

TEST(ServerEvent, ReadsEachVariantFromJson) {
  struct Case {
    const char* json;
    p::SSE expected;
  };
  // One UUID is accepted in hyphenated, upper-case, plain, braced and urn forms. Whitespace around
  // the object and the colon is allowed.
  const std::vector<Case> cases = {
      {R"({"Log":"waiting for GPUs"})", p::SSE::log("waiting for GPUs")},
      {R"({"Log":""})", p::SSE::log("")},
      {R"({"SessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", p::SSE::session_id(uuid())},
      {R"({"SessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", p::SSE::session_id(uuid())},
      {R"({"SessionId":"67e5504410b1426f9247bb680e5fe0c8"})", p::SSE::session_id(uuid())},
      {R"({"SessionId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", p::SSE::session_id(uuid())},
      {R"({"SessionId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})", p::SSE::session_id(uuid())},
      {R"( {"Error" : "no capacity"} )", p::SSE::error("no capacity")},
  };
  for (const auto& c : cases) {
    auto e = wire::from_json<p::SSE>(c.json);
    ASSERT_TRUE(e.has_value()) << c.json << ": " << e.error().text();
    EXPECT_EQ(e->index(), c.expected.index()) << c.json;
    EXPECT_TRUE(*e == c.expected) << c.json;
  }
}

TEST(ServerEvent, JsonRejections) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A bare string names a variant without a payload, and it is refused because every variant here
  // carries one.
  const std::vector<Case> cases = {
      {R"("Error")", "invalid type: unit variant, expected newtype variant"},
      {R"("Log")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Warn":"x"})", "unknown variant `Warn`, expected one of `Log`, `SessionId`, `Error`"},
      {R"({"Log":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Error":null})", "invalid type: null, expected a string"},
      {R"({"SessionId":7})", "invalid type: integer `7`, expected a UUID string"},
  };
  for (const auto& c : cases) {
    auto e = wire::from_json<p::SSE>(c.json);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().message, c.message) << c.json;
  }

  auto not_uuid = wire::from_json<p::SSE>(R"({"SessionId":"session-1"})");
  ASSERT_FALSE(not_uuid.has_value());
  // Only the prefix is pinned; the rest of this message is not fixed by the test.
  EXPECT_TRUE(not_uuid.error().message.starts_with("UUID parsing failed: ")) << not_uuid.error().message;

  // The object must close after the payload: a second key fails there.
  const std::string two_keys = R"({"Error":"x","Log":"y"})";
  auto second = wire::from_json<p::SSE>(two_keys);
  ASSERT_FALSE(second.has_value());
  // The text before the comma, {"Error":"x", is 12 characters long, so the column is 12.
  EXPECT_EQ(second.error().line, 1u);
  // Columns count the characters read so far: the reader stopped right
  // before the comma that follows the payload.
  EXPECT_EQ(second.error().column, two_keys.find(','));
  EXPECT_EQ(second.error().message, "expected value");
}

TEST(ServerEvent, Debug) {
  // Debug text escapes quotes inside strings and prints the UUID hyphenated in lower case, even
  // though it was built from raw bytes.
  EXPECT_EQ(wire::debug_string(p::SSE::log("a \"b\"")), R"(Log("a \"b\""))");
  EXPECT_EQ(wire::debug_string(p::SSE::session_id(uuid())), "SessionId(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ(wire::debug_string(p::SSE::error("")), R"(Error(""))");
  EXPECT_EQ(p::SSE::error("x").kind(), p::SSE::Error);
  EXPECT_EQ(p::SSE::log("x").kind(), p::SSE::Log);
}

}  // namespace
