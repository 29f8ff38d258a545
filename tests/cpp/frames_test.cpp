// Channel frames: layouts in both encodings, decoding of incoming messages by
// kind, and the codec error's texts. Byte vectors and JSON texts are written out
// by hand from the frame layout and the value rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vintu/frames.hpp"

namespace frames_test {

using wire::f32;
using wire::u32;
using wire::u64;
using wire::usize;
using Bytes = std::vector<std::uint8_t>;

// A cut-down command set: variant 13 carries a record with one text, as the
// model server's DeallocModel does; variant 0 carries a token list.
struct DeallocModelRequest {
  std::string model_tag;
  friend bool operator==(const DeallocModelRequest&, const DeallocModelRequest&) = default;
};

using M = std::monostate;
// Twelve monostate placeholders sit between the token list at index 0 and DeallocModelRequest, so
// the record lands at index 13 and is written as the varint 0D. The placeholders encode as unit
// commands with no payload, as Load at index 1 does in the encode cases.
struct TestRequest : std::variant<std::vector<u32>, M, M, M, M, M, M, M, M, M, M, M, M, DeallocModelRequest> {
  using variant::variant;
};

// Index 1 holds float arrays and index 4 texts, matching FloatArray and StringResponse in the
// Describe list below; indices 2 and 3 are placeholders with no payload.
struct TestResponse : std::variant<std::vector<u32>, std::vector<f32>, M, M, std::string> {
  using variant::variant;
};
using TestReply = wire::Result<TestResponse, std::string>;

struct JobRequest {
  // Written as a varint in binary, so the value 300 used in the encode cases becomes AC 02.
  usize num_gpus = 0;
  friend bool operator==(const JobRequest&, const JobRequest&) = default;
};
// With a single alternative, every JobRequest event writes variant index 00 before its fields.
struct TestClientEvent : std::variant<JobRequest> {
  using variant::variant;
};
// Log and Error both hold a std::string, so values must be built with std::in_place_index to pick
// one; index 1, the Uuid, is SessionId.
struct TestServerEvent : std::variant<std::string, wire::Uuid, std::string> {
  using variant::variant;
};

// Ask and stream requests share TestRequest, and ask replies and stream items share TestReply, so
// only the ClientMessage or ServerMessage index tells these roles apart on the wire.
struct TestProtocol {
  using AskRequest = TestRequest;
  using AskReply = TestReply;
  using StreamRequest = TestRequest;
  using StreamItem = TestReply;
  using ClientEvent = TestClientEvent;
  using ServerEvent = TestServerEvent;
};

// A client event whose field codec always fails, to reach the writers' one failure.
struct Unwritable {};
// Its one alternative holds Unwritable, so writing any frame that carries this event reaches
// Unwritable's failing codec.
struct FailingEvent : std::variant<Unwritable> {
  using variant::variant;
};
// Inherits every role from TestProtocol and replaces only ClientEvent, so the rest of the frame
// layout stays as in the passing cases.
struct FailingProtocol : TestProtocol {
  using ClientEvent = FailingEvent;
};

}  // namespace frames_test

namespace wire {

template <>
struct Describe<frames_test::DeallocModelRequest> {
  static constexpr std::string_view name = "DeallocModelRequest";
  static constexpr auto fields = std::tuple{field("model_tag", &frames_test::DeallocModelRequest::model_tag)};
};
// Variant names pair with the alternatives by position: the fourteen names line up with
// TestRequest's fourteen alternatives, so JSON writes "DeallocModel" for index 13 and "Load" for
// index 1.
template <>
struct Describe<frames_test::TestRequest> {
  static constexpr std::string_view name = "Request";
  static constexpr std::array variants{
      variant("Forward"),      variant("Load"),         variant("OptimStep"),   variant("Save"),
      variant("Signals"),      variant("Spawn"),        variant("AdapterSpawn"), variant("AdapterSave"),
      variant("AdapterLoad"),  variant("StringCreate"), variant("TokenCreate"), variant("TrainRequest"),
      variant("TrainTangents"), variant("DeallocModel")};
};
template <>
struct Describe<frames_test::TestResponse> {
  static constexpr std::string_view name = "Response";
  static constexpr std::array variants{variant("IntArray"), variant("FloatArray"), variant("Progress"),
                                       variant("CreateResponse"), variant("StringResponse")};
};
template <>
struct Describe<frames_test::JobRequest> {
  static constexpr std::string_view name = "JobRequest";
  static constexpr auto fields = std::tuple{field("num_gpus", &frames_test::JobRequest::num_gpus)};
};
template <>
struct Describe<frames_test::TestClientEvent> {
  static constexpr std::string_view name = "CSE";
  static constexpr std::array variants{variant("JobRequest")};
};
template <>
struct Describe<frames_test::TestServerEvent> {
  static constexpr std::string_view name = "SSE";
  // By position, Log names index 0, SessionId index 1 and Error index 2; the JSON decode cases use
  // these keys.
  static constexpr std::array variants{variant("Log"), variant("SessionId"), variant("Error")};
};
template <>
struct Describe<frames_test::FailingEvent> {
  static constexpr std::string_view name = "FailingEvent";
  static constexpr std::array variants{variant("Image")};
};
// Every read and write hook reports failure through its reader or writer instead of producing a
// value, so any frame holding Unwritable fails to encode or decode; only the debug hook prints
// something.
template <>
struct CustomCodec<frames_test::Unwritable> {
  // The binary writer records the failure, which to_bytes turns into BinaryError::WriteFailed, as
  // the writer test checks.
  static void write_bin(BinWriter& w, const frames_test::Unwritable&) { w.fail(); }
  static bool read_bin(BinReader& r, frames_test::Unwritable&) { return r.fail(BinaryError::Rejected); }
  static void write_json(JsonWriter& w, const frames_test::Unwritable&) {
    // This text reappears verbatim after the "JsonCodecError: " prefix in the writer test.
    w.fail("field codec failed");
  }
  static bool read_json(JsonReader& r, frames_test::Unwritable&) { return r.fail_here("unreadable"); }
  static void debug(DebugWriter& w, const frames_test::Unwritable&) { w.out() += "Unwritable"; }
};

}  // namespace wire

namespace frames_test {
namespace {

using vintu::Ack;
using vintu::ContentType;
using vintu::SerializationDeserializationError;
using ClientMsg = vintu::ClientMessage<TestProtocol>;
using ServerMsg = vintu::ServerMessage<TestProtocol>;
using ClientFrame = vintu::Frame<ClientMsg>;
using ServerFrame = vintu::Frame<ServerMsg>;

// Copies the buffer's bytes into a vector so that EXPECT_EQ compares contents and prints them on
// mismatch.
Bytes bytes_of(const wire::Buffer& b) { return Bytes(b.data(), b.data() + b.size()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TestRequest dealloc(std::string tag) {
  return TestRequest(std::in_place_index<13>, DeallocModelRequest{std::move(tag)});
}
TestRequest forward(std::vector<u32> tokens) { return TestRequest(std::in_place_index<0>, std::move(tokens)); }
TestReply ok_string(std::string s) { return TestReply(std::in_place_index<0>, TestResponse(std::in_place_index<4>, std::move(s))); }

// Byte k is k times 0x11, giving 00 11 22 ... FF. These are the 16 bytes after the length 10 in
// the binary SessionId case, and the text 00112233-4455-6677-8899-aabbccddeeff in the JSON case.
wire::Uuid uuid_0123() {
  wire::Uuid u;
  for (int k = 0; k < 16; ++k) u.bytes[k] = static_cast<std::uint8_t>(k * 0x11);
  return u;
}

// ---------------------------------------------------------------------------
// Outgoing frames

struct EncodeCase {
  // Printed with every failed assertion to tell which case failed.
  const char* what;
  ClientFrame frame;
  Bytes binary;
  std::string json;
};

// In binary, the first byte is the Frame index (00 Data, 01 Ack). For Data it is followed by the
// ClientMessage index (00 Request, 01 StreamRequest, 02 Event, 03 Closed), the seq as a varint,
// then the body. Varints carry seven bits per byte, low bits first, with the high bit set on every
// byte but the last: 300 is 0x12C, so 0x2C|0x80 gives AC, then 300>>7 gives 02; 128 becomes 80 01.
// A Closed body is unit and adds no bytes, while JSON writes it as null.
std::vector<EncodeCase> encode_cases() {
  return {
      {"request 1 DeallocModel ab", ClientFrame::data(ClientMsg::request(1, dealloc("ab"))),
       {0x00, 0x00, 0x01, 0x0D, 0x02, 0x61, 0x62},
       R"({"Data":{"Request":{"seq":1,"body":{"DeallocModel":{"model_tag":"ab"}}}}})"},
      {"stream request 300 Forward [1,128]", ClientFrame::data(ClientMsg::stream_request(300, forward({1, 128}))),
       {0x00, 0x01, 0xAC, 0x02, 0x00, 0x02, 0x01, 0x80, 0x01},
       R"({"Data":{"StreamRequest":{"seq":300,"body":{"Forward":[1,128]}}}})"},
      {"request with a unit command", ClientFrame::data(ClientMsg::request(7, TestRequest(std::in_place_index<1>))),
       {0x00, 0x00, 0x07, 0x01},
       R"({"Data":{"Request":{"seq":7,"body":"Load"}}})"},
      {"event JobRequest 300 gpus", ClientFrame::data(ClientMsg::event(2, TestClientEvent(JobRequest{300}))),
       {0x00, 0x02, 0x02, 0x00, 0xAC, 0x02},
       R"({"Data":{"Event":{"seq":2,"body":{"JobRequest":{"num_gpus":300}}}}})"},
      {"closed 12", ClientFrame::data(ClientMsg::closed(12)),
       {0x00, 0x03, 0x0C},
       R"({"Data":{"Closed":{"seq":12,"body":null}}})"},
      {"ack 5 missing 7 9", ClientFrame::ack(Ack{5, {7, 9}}),
       {0x01, 0x05, 0x02, 0x07, 0x09},
       R"({"Ack":{"rx_contig":5,"missing":[7,9]}})"},
      {"ack of nothing", ClientFrame::ack(Ack{}),
       {0x01, 0x00, 0x00},
       R"({"Ack":{"rx_contig":0,"missing":[]}})"},
      {"ack with a two-byte seq", ClientFrame::ack(Ack{128, {130}}),
       {0x01, 0x80, 0x01, 0x01, 0x82, 0x01},
       R"({"Ack":{"rx_contig":128,"missing":[130]}})"},
  };
}

// Both encoding tests walk the same case list, so a case added to encode_cases is checked in each
// encoding.
TEST(FrameEncode, BinaryLayoutOfEveryClientFrameKind) {
  for (const auto& c : encode_cases()) {
    auto out = vintu::to_bytes(c.frame, ContentType::Binary);
    // ASSERT ends the test at the first case that fails to encode, since dereferencing out would
    // otherwise be invalid.
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(bytes_of(*out), c.binary) << c.what;
  }
}

TEST(FrameEncode, JsonLayoutOfEveryClientFrameKind) {
  for (const auto& c : encode_cases()) {
    // The JSON encoding goes through the same to_bytes call, and its buffer is compared as text.
    auto out = vintu::to_bytes(c.frame, ContentType::Json);
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(std::string(out->view()), c.json) << c.what;
  }
}

// The failure comes from a field codec rather than from the frame layout, showing how each writer
// reports a fail call from inside a nested value.
TEST(FrameEncode, FieldCodecFailureIsTheOnlyWriterError) {
  using FailingFrame = vintu::Frame<vintu::ClientMessage<FailingProtocol>>;
  auto frame = FailingFrame::data(vintu::ClientMessage<FailingProtocol>::event(1, FailingEvent{}));

  auto bin = vintu::to_bytes(frame, ContentType::Binary);
  ASSERT_FALSE(bin.has_value());
  // The alternative is checked before std::get, which would throw std::bad_variant_access on any
  // other alternative.
  ASSERT_EQ(bin.error().index(), SerializationDeserializationError::kBinaryCodecError);
  EXPECT_EQ(std::get<wire::BinaryError>(bin.error()), wire::BinaryError::WriteFailed);
  // to_string puts the alternative's name and a colon before binary_error_text of the stored code.
  EXPECT_EQ(vintu::to_string(bin.error()),
            "BinaryCodecError: " + std::string(wire::binary_error_text(wire::BinaryError::WriteFailed)));

  auto json = vintu::to_bytes(frame, ContentType::Json);
  ASSERT_FALSE(json.has_value());
  ASSERT_EQ(json.error().index(), SerializationDeserializationError::kJsonCodecError);
  // The JSON error keeps the exact text given to fail in Unwritable's write_json.
  EXPECT_EQ(vintu::to_string(json.error()), "JsonCodecError: field codec failed");
}

// seq returns the number each factory was given, for all four client message kinds.
TEST(FrameEncode, ClientMessageSeqAccessor) {
  EXPECT_EQ(ClientMsg::request(4, dealloc("a")).seq(), 4u);
  EXPECT_EQ(ClientMsg::stream_request(5, dealloc("a")).seq(), 5u);
  EXPECT_EQ(ClientMsg::event(6, TestClientEvent(JobRequest{1})).seq(), 6u);
  EXPECT_EQ(ClientMsg::closed(7).seq(), 7u);
  // Ask and stream requests share a type; only the index tells them apart.
  EXPECT_EQ(ClientMsg::request(1, dealloc("a")).index(), 0u);
  // Index 1 marks a stream request, index 0 an ask request, as in the binary byte after the Data
  // index.
  EXPECT_EQ(ClientMsg::stream_request(1, dealloc("a")).index(), 1u);
}

// ---------------------------------------------------------------------------
// Incoming binary frames

struct DecodeCase {
  const char* what;
  Bytes binary;
  ServerFrame expected;
};

// After the Data byte 00, the ServerMessage index is 00 Response, 01 StreamResponse, 02 Event, 03
// Raw or 04 Closed. Raw carries only a length-prefixed text, with no seq. Response and
// StreamResponse write the seq, then the reply or stream item, then req_id last. Result index 00
// is Ok and 01 is Err; stream item 00 is Item and 01 is Finish, which has no payload. The float
// 1.0f is its four little-endian bytes 00 00 80 3F. The last two cases show that bytes after a
// complete frame are ignored.
TEST(FrameDecodeBinary, EveryServerFrameKind) {
  const std::vector<DecodeCase> cases = {
      {"raw hi: no seq before the text", {0x00, 0x03, 0x02, 0x68, 0x69}, ServerFrame::data(ServerMsg::raw("hi"))},
      {"raw empty", {0x00, 0x03, 0x00}, ServerFrame::data(ServerMsg::raw(""))},
      {"response 3 to 2, Ok StringResponse x",
       {0x00, 0x00, 0x03, 0x00, 0x04, 0x01, 0x78, 0x02},
       ServerFrame::data(ServerMsg::response(3, ok_string("x"), 2))},
      {"response 5 to 4, Err no",
       {0x00, 0x00, 0x05, 0x01, 0x02, 0x6E, 0x6F, 0x04},
       ServerFrame::data(ServerMsg::response(5, TestReply(std::in_place_index<1>, "no"), 4))},
      {"stream finish: 01 then req_id directly",
       {0x00, 0x01, 0x04, 0x01, 0x02},
       ServerFrame::data(ServerMsg::stream_response(4, vintu::StreamItem<TestReply>::finish(), 2))},
      {"stream item Ok FloatArray [1.0]",
       {0x00, 0x01, 0x06, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x03},
       ServerFrame::data(ServerMsg::stream_response(
           6,
           vintu::StreamItem<TestReply>::item(
               TestReply(std::in_place_index<0>, TestResponse(std::in_place_index<1>, std::vector<f32>{1.0f}))),
           3))},
      {"event Log",
       {0x00, 0x02, 0x07, 0x00, 0x02, 0x6F, 0x6B},
       ServerFrame::data(ServerMsg::event(7, TestServerEvent(std::in_place_index<0>, "ok")))},
      {"event SessionId",
       {0x00, 0x02, 0x08, 0x01, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
        0xDD, 0xEE, 0xFF},
       ServerFrame::data(ServerMsg::event(8, TestServerEvent(std::in_place_index<1>, uuid_0123())))},
      {"closed 9", {0x00, 0x04, 0x09}, ServerFrame::data(ServerMsg::closed(9))},
      {"ack 5 missing 7 9", {0x01, 0x05, 0x02, 0x07, 0x09}, ServerFrame::ack(Ack{5, {7, 9}})},
      {"closed 9 with trailing bytes", {0x00, 0x04, 0x09, 0xFF, 0xFF, 0x00}, ServerFrame::data(ServerMsg::closed(9))},
      {"ack with trailing bytes", {0x01, 0x00, 0x00, 0x05}, ServerFrame::ack(Ack{})},
  };
  for (const auto& c : cases) {
    auto got = vintu::from_bytes<TestProtocol>(c.binary, ContentType::Binary);
    // On failure the codec error's display text is added to the message, since got holds no frame
    // to print.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << vintu::to_string(got.error());
    // Frames are compared with ==; on a mismatch the debug form of the decoded frame is printed.
    EXPECT_TRUE(*got == c.expected) << c.what << ": " << wire::debug_string(*got);
  }
}

// The bytes 82 00 form a two-byte varint whose value is still 2, so they are rejected like the
// one-byte index 2. Nine FF bytes already fill 63 bits, and a tenth byte may add only bit 63, so
// 02 overflows 64 bits and gives BadVarint. The session id length 0F declares 15 bytes where a
// UUID needs 16, which is Rejected rather than UnexpectedEnd.
TEST(FrameDecodeBinary, FailuresAreBinaryCodecErrors) {
  using wire::BinaryError;
  const struct {
    const char* what;
    Bytes binary;
    BinaryError error;
  } cases[] = {
      {"empty message", {}, BinaryError::UnexpectedEnd},
      {"frame index 2", {0x02}, BinaryError::Rejected},
      {"frame index 2 as a long varint", {0x82, 0x00}, BinaryError::Rejected},
      {"server message index 5", {0x00, 0x05, 0x01}, BinaryError::Rejected},
      {"stream item index 2", {0x00, 0x01, 0x04, 0x02, 0x02}, BinaryError::Rejected},
      {"result index 2", {0x00, 0x00, 0x03, 0x02}, BinaryError::Rejected},
      {"truncated inside the text", {0x00, 0x00, 0x03, 0x00, 0x04, 0x01}, BinaryError::UnexpectedEnd},
      {"truncated before req_id", {0x00, 0x00, 0x03, 0x00, 0x04, 0x01, 0x78}, BinaryError::UnexpectedEnd},
      {"truncated inside a seq varint", {0x00, 0x04, 0x80}, BinaryError::UnexpectedEnd},
      {"seq varint with a tenth byte 02",
       {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       BinaryError::BadVarint},
      {"raw text not UTF-8", {0x00, 0x03, 0x01, 0xFF}, BinaryError::BadUtf8},
      {"raw length beyond the message", {0x00, 0x03, 0x05, 0x68}, BinaryError::UnexpectedEnd},
      {"session id of 15 bytes", {0x00, 0x02, 0x08, 0x01, 0x0F}, BinaryError::Rejected},
      {"ack missing count beyond the message", {0x01, 0x00, 0x03, 0x01}, BinaryError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto got = vintu::from_bytes<TestProtocol>(c.binary, ContentType::Binary);
    ASSERT_FALSE(got.has_value()) << c.what;
    ASSERT_EQ(got.error().index(), SerializationDeserializationError::kBinaryCodecError) << c.what;
    // Each case names the exact BinaryError, so a different failure kind for the same input fails
    // the test.
    EXPECT_EQ(std::get<BinaryError>(got.error()), c.error) << c.what;
  }
}

// The length byte 01 announces one text byte that never arrives. The display text is a readable
// sentence, while the debug form uses the name DeserializeUnexpectedEnd.
TEST(FrameDecodeBinary, TruncatedFrameTexts) {
  auto got = vintu::from_bytes<TestProtocol>(Bytes{0x00, 0x00, 0x03, 0x00, 0x04, 0x01}, ContentType::Binary);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(vintu::to_string(got.error()), "BinaryCodecError: Hit the end of buffer, expected more data");
  EXPECT_EQ(wire::debug_string(got.error()), "BinaryCodecError(DeserializeUnexpectedEnd)");
}

// ---------------------------------------------------------------------------
// Incoming JSON frames

TEST(FrameDecodeJson, EveryServerFrameKindAndAcceptedForms) {
  // Besides the keyed forms the writer produces, the reader takes Finish as a bare string or as an
  // object with null. SessionId text is read back into the bytes 00 11 ... FF, and Response and
  // StreamResponse bodies carry resp or item beside req_id.
  const struct {
    const char* json;
    ServerFrame expected;
  } cases[] = {
      {R"({"Data":{"Raw":"hi"}})", ServerFrame::data(ServerMsg::raw("hi"))},
      {R"({"Data":{"StreamResponse":{"seq":4,"body":{"item":"Finish","req_id":2}}}})",
       ServerFrame::data(ServerMsg::stream_response(4, vintu::StreamItem<TestReply>::finish(), 2))},
      // Finish also as an object with a null payload.
      {R"({"Data":{"StreamResponse":{"seq":4,"body":{"item":{"Finish":null},"req_id":2}}}})",
       ServerFrame::data(ServerMsg::stream_response(4, vintu::StreamItem<TestReply>::finish(), 2))},
      {R"({"Data":{"StreamResponse":{"seq":6,"body":{"item":{"Item":{"Ok":{"FloatArray":[1,0.5]}}},"req_id":3}}}})",
       ServerFrame::data(ServerMsg::stream_response(
           6,
           vintu::StreamItem<TestReply>::item(TestReply(
               std::in_place_index<0>, TestResponse(std::in_place_index<1>, std::vector<f32>{1.0f, 0.5f}))),
           3))},
      {R"({"Data":{"Response":{"seq":3,"body":{"resp":{"Ok":{"StringResponse":"x"}},"req_id":2}}}})",
       ServerFrame::data(ServerMsg::response(3, ok_string("x"), 2))},
      {R"({"Data":{"Response":{"seq":5,"body":{"resp":{"Err":"no"},"req_id":4}}}})",
       ServerFrame::data(ServerMsg::response(5, TestReply(std::in_place_index<1>, "no"), 4))},
      {R"({"Data":{"Event":{"seq":8,"body":{"SessionId":"00112233-4455-6677-8899-aabbccddeeff"}}}})",
       ServerFrame::data(ServerMsg::event(8, TestServerEvent(std::in_place_index<1>, uuid_0123())))},
      {R"({"Data":{"Event":{"seq":9,"body":{"Error":"gone"}}}})",
       ServerFrame::data(ServerMsg::event(9, TestServerEvent(std::in_place_index<2>, "gone")))},
      {R"({"Data":{"Closed":{"seq":12,"body":null}}})", ServerFrame::data(ServerMsg::closed(12))},
      {R"({"Ack":{"rx_contig":5,"missing":[7,9]}})", ServerFrame::ack(Ack{5, {7, 9}})},
      // Members in another order, unknown members skipped with their values.
      {R"({"Ack":{"missing":[],"x":{"y":[1,{"z":null}]},"rx_contig":5}})", ServerFrame::ack(Ack{5, {}})},
      {R"({"Data":{"Response":{"seq":3,"extra":[1,true],"body":{"req_id":2,"resp":{"Ok":{"StringResponse":"x"}}}}}})",
       ServerFrame::data(ServerMsg::response(3, ok_string("x"), 2))},
      // Records as arrays of their field values.
      {R"({"Ack":[5,[7,9]]})", ServerFrame::ack(Ack{5, {7, 9}})},
      {R"({"Data":{"Closed":[12,null]}})", ServerFrame::data(ServerMsg::closed(12))},
      {R"({"Data":{"Response":[3,[{"Ok":{"StringResponse":"x"}},2]]}})",
       ServerFrame::data(ServerMsg::response(3, ok_string("x"), 2))},
      // Whitespace between tokens and after the frame.
      {" {\"Data\" :\t{\"Raw\":\r\n\"hi\"} } \n", ServerFrame::data(ServerMsg::raw("hi"))},
  };
  for (const auto& c : cases) {
    // from_text parses the whole text and returns either a frame or a codec error.
    auto got = vintu::from_text<TestProtocol>(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << vintu::to_string(got.error());
    EXPECT_TRUE(*got == c.expected) << c.json << ": " << wire::debug_string(*got);
  }
}

// Columns count the characters up to and including the last one read.
TEST(FrameDecodeJson, FailureTextsAndPositions) {
  // In the first case, {"Data":{"Closed":{"seq":12 is 27 characters, so column 28 is the closing
  // brace where the missing body is noticed. Empty input reports column 0 because nothing was
  // read, and "hello" reports column 1 after reading only h. Variant lists in the texts give names
  // in declaration order, and array records name their struct and field count, such as BodyWithSeq
  // with 2 elements.
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"Data":{"Closed":{"seq":12}}})", "missing field `body` at line 1 column 28"},
      {R"({"Data":{"Closed":{"seq":1,"body":{}}}})", "invalid type: map, expected unit at line 1 column 34"},
      {R"({"Data":"Raw"})", "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {R"({"Data":{"Raw":"hi"}}x)", "trailing characters at line 1 column 22"},
      {"{\"Data\":{\"Raw\":\"hi\"}} \n}", "trailing characters at line 2 column 1"},
      {R"({"Data":{"Hello":1}})",
       "unknown variant `Hello`, expected one of `Response`, `StreamResponse`, `Event`, `Raw`, `Closed` at line 1 "
       "column 16"},
      {R"({"Date":{}})", "unknown variant `Date`, expected `Data` or `Ack` at line 1 column 7"},
      {R"({"Data":{"StreamResponse":{"seq":4,"body":{"item":"Done","req_id":2}}}})",
       "unknown variant `Done`, expected `Item` or `Finish` at line 1 column 56"},
      {R"({"Data":{"StreamResponse":{"seq":4,"body":{"item":"Item","req_id":2}}}})",
       "invalid type: unit variant, expected newtype variant at line 1 column 56"},
      {R"({"Ack":[5]})", "invalid length 1, expected struct Ack with 2 elements at line 1 column 10"},
      {R"({"Ack":[]})", "invalid length 0, expected struct Ack with 2 elements at line 1 column 9"},
      {R"({"Data":{"Closed":[12]}})", "invalid length 1, expected struct BodyWithSeq with 2 elements at line 1 column 22"},
      {R"({"Ack":[5,[],1]})", "trailing characters at line 1 column 14"},
      {R"({"Data":{"Response":{"seq":3,"body":5}}})", "invalid type: integer `5`, expected struct Response at line 1 column 37"},
      {R"({"Data":{"StreamResponse":{"seq":4,"body":"x"}}})",
       "invalid type: string \"x\", expected struct StreamResponse at line 1 column 45"},
      {R"({"Data":{"Event":{"seq":4,"seq":5}}})", "duplicate field `seq` at line 1 column 31"},
      {R"({"Data":{5:"hi"}})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({null:1})", "invalid type: null, expected variant identifier at line 1 column 5"},
      {R"({"Data":{"Raw":"hi"},"Ack":{}})", "expected value at line 1 column 20"},
      {R"({"Ack":{"rx_contig":-1,"missing":[]}})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"Ack":{"rx_contig":1.5,"missing":[]}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"Data":{"Raw":"hi")", "EOF while parsing an object at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = vintu::from_text<TestProtocol>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    ASSERT_EQ(got.error().index(), SerializationDeserializationError::kJsonCodecError) << c.json;
    // The bare error text must match exactly, and to_string must add only the "JsonCodecError: "
    // prefix.
    EXPECT_EQ(std::get<wire::JsonError>(got.error()).text(), c.text) << c.json;
    EXPECT_EQ(vintu::to_string(got.error()), std::string("JsonCodecError: ") + c.text) << c.json;
  }
}

TEST(FrameDecodeJson, ErrorDebugFormCarriesMessageAndPlace) {
  auto got = vintu::from_text<TestProtocol>(R"({"Data":{"Closed":{"seq":12}}})");
  ASSERT_FALSE(got.has_value());
  // The debug form keeps the message separate from its line and column, unlike the display text,
  // which joins them with "at line".
  EXPECT_EQ(wire::debug_string(got.error()), "JsonCodecError(Error(\"missing field `body`\", line: 1, column: 28))");
}

// ---------------------------------------------------------------------------
// Decoding by message kind

TEST(FrameDecodeByKind, BinaryMessageOnJsonConnectionIsCheckedUtf8ThenJson) {
  // A binary message on a JSON connection is checked as UTF-8 first and parsed afterwards, so a
  // valid JSON frame decodes as if it were text.
  auto ok = vintu::from_bytes<TestProtocol>(bytes_of(R"({"Data":{"Raw":"hi"}})"), ContentType::Json);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok == ServerFrame::data(ServerMsg::raw("hi")));

  // valid_up_to counts the bytes before the bad sequence, and error_len is its length. A sequence
  // cut off by the end of the message, like E2 82 at the end of the third case, has no error_len
  // and gets the "incomplete" text instead.
  const struct {
    Bytes binary;
    vintu::Utf8Error error;
    const char* text;
    const char* debug;
  } bad[] = {
      {{0xFF}, {0, 1}, "Utf8Error: invalid utf-8 sequence of 1 bytes from index 0",
       "Utf8Error(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      // E2 82 starts a three-byte sequence; 41 cannot continue it.
      {{0x22, 0xE2, 0x82, 0x41}, {1, 2}, "Utf8Error: invalid utf-8 sequence of 2 bytes from index 1",
       "Utf8Error(Utf8Error { valid_up_to: 1, error_len: Some(2) })"},
      {{0x61, 0x62, 0xE2, 0x82}, {2, std::nullopt}, "Utf8Error: incomplete utf-8 byte sequence from index 2",
       "Utf8Error(Utf8Error { valid_up_to: 2, error_len: None })"},
  };
  for (const auto& c : bad) {
    auto got = vintu::from_bytes<TestProtocol>(c.binary, ContentType::Json);
    ASSERT_FALSE(got.has_value()) << c.text;
    ASSERT_EQ(got.error().index(), SerializationDeserializationError::kUtf8Error) << c.text;
    // The Utf8Error is compared field by field against the expected valid_up_to and error_len.
    EXPECT_EQ(std::get<vintu::Utf8Error>(got.error()), c.error) << c.text;
    EXPECT_EQ(vintu::to_string(got.error()), c.text);
    EXPECT_EQ(wire::debug_string(got.error()), c.debug);
  }

  // Valid UTF-8 that is not a frame is a JSON error, not a UTF-8 one.
  auto not_json = vintu::from_bytes<TestProtocol>(bytes_of("hi"), ContentType::Json);
  // "hi" is valid UTF-8, so it gets past the UTF-8 check and fails in the JSON reader at its first
  // character.
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(vintu::to_string(not_json.error()), "JsonCodecError: expected value at line 1 column 1");
}

TEST(FrameDecodeByKind, BinaryBytesAreNotReadAsJsonOnBinaryConnection) {
  // The JSON text of a frame starts with '{' (0x7B), which is no Frame index.
  auto got = vintu::from_bytes<TestProtocol>(bytes_of(R"({"Ack":[0,[]]})"), ContentType::Binary);
  ASSERT_FALSE(got.has_value());
  // Only the error kind is checked: on a binary connection the bytes are never retried as JSON.
  EXPECT_EQ(got.error().index(), SerializationDeserializationError::kBinaryCodecError);
}

// text_frame_or_raw always yields a frame: a text that decodes as a JSON frame becomes that frame,
// and any failure, including trailing junk or empty input, yields Raw holding the whole text
// unchanged.
TEST(FrameDecodeByKind, TextMessageIsJsonWhateverTheConnectionOrElseRaw) {
  auto frame = vintu::text_frame_or_raw<TestProtocol>(R"({"Data":{"Closed":{"seq":3,"body":null}}})");
  EXPECT_TRUE(frame == ServerFrame::data(ServerMsg::closed(3)));

  // The server's first text is its protocol digest: not a frame, so Raw.
  const std::string digest = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
  // The digest is not valid JSON, so it comes back as Raw with its text intact.
  EXPECT_TRUE(vintu::text_frame_or_raw<TestProtocol>(digest) == ServerFrame::data(ServerMsg::raw(digest)));
  // A JSON frame with junk after it is not a frame either.
  const std::string junk = R"({"Data":{"Raw":"hi"}}!)";
  EXPECT_TRUE(vintu::text_frame_or_raw<TestProtocol>(junk) == ServerFrame::data(ServerMsg::raw(junk)));
  // Empty text fails JSON parsing at column 0 and so becomes Raw of the empty string.
  EXPECT_TRUE(vintu::text_frame_or_raw<TestProtocol>("") == ServerFrame::data(ServerMsg::raw("")));
}

TEST(FrameDecodeByKind, ServerMessageSeqAccessor) {
  // Raw has no seq, so the accessor returns std::nullopt; every other server message returns its
  // own seq.
  EXPECT_EQ(ServerMsg::raw("x").seq(), std::nullopt);
  EXPECT_EQ(ServerMsg::closed(4).seq(), 4u);
  EXPECT_EQ(ServerMsg::response(5, ok_string("x"), 1).seq(), 5u);
  EXPECT_EQ(ServerMsg::stream_response(6, vintu::StreamItem<TestReply>::finish(), 1).seq(), 6u);
  EXPECT_EQ(ServerMsg::event(7, TestServerEvent(std::in_place_index<0>, "l")).seq(), 7u);
}

// ---------------------------------------------------------------------------
// Encoding selector, names, debug forms

TEST(ContentTypeText, SubprotocolTexts) {
  // These texts name the subprotocol, and the enumerators keep the numeric values 0 and 1.
  EXPECT_EQ(vintu::to_string(ContentType::Json), "application/json");
  EXPECT_EQ(vintu::to_string(ContentType::Binary), "application/postcard");
  EXPECT_EQ(static_cast<int>(ContentType::Json), 0);
  EXPECT_EQ(static_cast<int>(ContentType::Binary), 1);
}

// Generic records report their plain name without template arguments; JSON errors use these names,
// as in "expected struct BodyWithSeq".
TEST(FrameNames, GenericRecordsKeepTheirPlainNames) {
  EXPECT_EQ(wire::Describe<vintu::BodyWithSeq<TestRequest>>::name, "BodyWithSeq");
  EXPECT_EQ(wire::Describe<vintu::Ack>::name, "Ack");
  EXPECT_EQ(wire::Describe<vintu::Response<TestReply>>::name, "Response");
  EXPECT_EQ(wire::Describe<vintu::StreamResponse<TestReply>>::name, "StreamResponse");
  EXPECT_EQ(wire::Describe<vintu::StreamItem<TestReply>>::name, "StreamItem");
  EXPECT_EQ(wire::Describe<ClientFrame>::name, "Frame");
  EXPECT_EQ(wire::Describe<ClientMsg>::name, "ClientMessage");
  EXPECT_EQ(wire::Describe<ServerMsg>::name, "ServerMessage");
}

TEST(FrameDebug, GeneralRulesApplyToFrames) {
  // Variants print as their name wrapping the payload, and records print in braces with field
  // names.
  EXPECT_EQ(wire::debug_string(ClientFrame::ack(Ack{5, {7, 9}})), "Ack(Ack { rx_contig: 5, missing: [7, 9] })");
  EXPECT_EQ(wire::debug_string(ClientFrame::data(ClientMsg::closed(2))),
            "Data(Closed(BodyWithSeq { seq: 2, body: () }))");
  EXPECT_EQ(wire::debug_string(ServerFrame::data(ServerMsg::stream_response(4, vintu::StreamItem<TestReply>::finish(), 2))),
            "Data(StreamResponse(BodyWithSeq { seq: 4, body: StreamResponse { item: Finish, req_id: 2 } }))");
  // Text inside the debug form is quoted, and an inner quote is escaped with a backslash.
  EXPECT_EQ(wire::debug_string(ServerFrame::data(ServerMsg::raw("a\"b"))), "Data(Raw(\"a\\\"b\"))");
}

TEST(FrameDebug, CodecErrorPrettyForm) {
  SerializationDeserializationError e(vintu::Utf8Error{0, 1});
  // The pretty form puts each nested level on its own lines with four more spaces of indent, and
  // puts a trailing comma after every member, even the last.
  EXPECT_EQ(wire::debug_pretty(e),
            "Utf8Error(\n"
            "    Utf8Error {\n"
            "        valid_up_to: 0,\n"
            "        error_len: Some(\n"
            "            1,\n"
            "        ),\n"
            "    },\n"
            ")");
  // The debug form of a binary error wraps binary_error_name of the code, not its display text.
  EXPECT_EQ(wire::debug_string(SerializationDeserializationError(wire::BinaryError::Rejected)),
            "BinaryCodecError(" + std::string(wire::binary_error_name(wire::BinaryError::Rejected)) + ")");
}

}  // namespace
}  // namespace frames_test
