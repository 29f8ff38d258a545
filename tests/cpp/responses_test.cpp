// Reply results: every Response variant read from hand-written binary and
// JSON input, the rejections, and the debug forms.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "tolvasen_shared/responses.hpp"
#include "wire/wire.hpp"

namespace {

namespace r = tolvasen_shared::responses;
using r::ReplyResult;
using r::Response;
using tolvasen_shared::requests::TokenizedTurn;
using tolvasen_shared::requests::Turn;
using codec_fixtures::Bytes;
using codec_fixtures::bytes;
using codec_fixtures::cat;
using codec_fixtures::json_error;

// Builds the Ok side by alternative index 0 rather than by conversion, so each expected value
// lands in the Ok branch whatever Response type it converts from.
ReplyResult ok(Response resp) { return ReplyResult(std::in_place_index<0>, std::move(resp)); }
// Builds the Err side by alternative index 1. Picking the index stops the text from being taken as
// a StringResponse, which a string can also become.
ReplyResult err(std::string text) { return ReplyResult(std::in_place_index<1>, std::move(text)); }


// Sixteen raw UUID bytes. Their order matches the hyphenated JSON text used below, so the binary
// and JSON cases decode to the same value.
const wire::Uuid kUuid{{0x67, 0xE5, 0x50, 0x44, 0x10, 0xB1, 0x42, 0x6F, 0x92, 0x47, 0xBB, 0x68, 0x0E, 0x5F, 0xE0, 0xC8}};
// Plain byte copy of the UUID, spliced into binary inputs right after the 0x10 length prefix (16)
// that the UUID field carries in binary.
const Bytes kUuidBytes(kUuid.bytes.begin(), kUuid.bytes.end());

// Wraps a bare kind into a FinishReason so the expected values read briefly.
r::FinishReason finish(r::FinishReason::Kind k) { return r::FinishReason(k); }

// One hand-written reply in both encodings together with the value both must decode to. what
// labels the failure messages.
struct ReadCase {
  const char* what;
  Bytes binary;
  std::string json;
  // Compared with operator== against whatever either decoder yields.
  ReplyResult expected;
};

// One case per Response variant (and both Err shapes): the same value written
// by hand in both encodings.
std::vector<ReadCase> read_cases() {
  // Every binary input starts with a result tag (0x00 Ok, 0x01 Err). Ok inputs then carry the
  // Response index, which follows the variant order checked in CoversAllNineteenVariantsInOrder.
  std::vector<ReadCase> cases;
  // After the tags 0x00 (Ok) and 0x00 (IntArray) come the count 0x02 and varint items. 0x01 is 1,
  // and 0xAC 0x02 is 0x2C + 2*128 = 300, so a multi-byte varint is exercised.
  cases.push_back({"IntArray", bytes({0x00, 0x00, 0x02, 0x01, 0xAC, 0x02}), R"({"Ok":{"IntArray":[1,300]}})",
                   ok(std::vector<wire::u32>{1, 300})});
  // Floats are fixed four-byte little-endian IEEE values, not varints: 00 00 80 3F is 1.0 and 00
  // 00 00 BF is -0.5.
  cases.push_back({"FloatArray", bytes({0x00, 0x01, 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF}),
                   R"({"Ok":{"FloatArray":[1,-0.5]}})", ok(std::vector<wire::f32>{1.0f, -0.5f})});
  // Bytes 0x05 and 0x0A are current 5 and total 10. The last 0x00 is unit index 0, the only one
  // accepted ("unit index 1" is rejected below).
  cases.push_back({"Progress", bytes({0x00, 0x02, 0x05, 0x0A, 0x00}),
                   R"({"Ok":{"Progress":{"current":5,"total":10,"unit":"Elements"}}})",
                   ok(r::ProgressResponse{5, 10, r::Unit{}})});
  cases.push_back({"CreateResponse",
                   // "ok", stop, usage Some(5, 7, None), uuid None, timings None
                   bytes({0x00, 0x03, 0x02, 'o', 'k', 0x00, 0x01, 0x05, 0x07, 0x00, 0x00, 0x00}),
                   R"({"Ok":{"CreateResponse":{"completion":"ok","finish_reason":"stop",)"
                   R"("usage":{"completion_tokens":5,"prompt_tokens":7,"usage_id":null},"uuid":null,"timings":null}}})",
                   ok(r::GenerateResponse{"ok", finish(r::FinishReason::Stop), r::Usage{5, 7, std::nullopt},
                                          std::nullopt, std::nullopt})});
  // Binary: empty completion (0x00), finish index 1 = length, usage None, uuid Some with 16-byte
  // length prefix, then timings Some, kv_cache_allocated None, ttft_from_creation as bare secs 2
  // and nanos 3 with no option tag, and three Nones.
  cases.push_back({"CreateResponse with uuid and timings",
                   cat({bytes({0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x10}), kUuidBytes,
                        bytes({0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00})}),
                   R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"length","usage":null,)"
                   R"("uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","timings":{"ttft_from_creation":{"secs":2,"nanos":3}}}}})",
                   ok(r::GenerateResponse{"", finish(r::FinishReason::Length), std::nullopt, kUuid,
                                          r::Timings{std::nullopt, wire::Duration{2, 3}, std::nullopt, std::nullopt,
                                                     std::nullopt}})});
  // String length 2 followed by the UTF-8 bytes of "hi".
  cases.push_back({"StringResponse", bytes({0x00, 0x04, 0x02, 0x68, 0x69}), R"({"Ok":{"StringResponse":"hi"}})",
                   ok(Response(std::string("hi")))});
  // UnitResult index 0 is Ok. It carries no payload, so the input ends after three bytes.
  cases.push_back({"Result Ok", bytes({0x00, 0x05, 0x00}), R"({"Ok":{"Result":"Ok"}})", ok(r::UnitResult{})});
  // UnitResult index 1 is Error with three length-prefixed lists. The status 0xF4 0x03 decodes to
  // 0x74 + 3*128 = 500, and the rank byte 0x02 is 2.
  cases.push_back({"Result Error", bytes({0x00, 0x05, 0x01, 0x01, 0x01, 'x', 0x01, 0xF4, 0x03, 0x01, 0x02}),
                   R"({"Ok":{"Result":{"Error":{"msg":["x"],"status":[500],"rank":[2]}}}})",
                   ok(r::UnitResult(r::WorkerError{{"x"}, {500}, {2}}))});
  // Option tag 0 means no kv_caches. JSON shows the same absence by leaving the field out.
  cases.push_back({"SpawnResponse absent", bytes({0x00, 0x06, 0x00}), R"({"Ok":{"SpawnResponse":{}}})",
                   ok(r::SpawnResponse{std::nullopt})});
  // Option tag 1 followed by a zero count, so an empty list stays distinct from absence.
  cases.push_back({"SpawnResponse empty", bytes({0x00, 0x06, 0x01, 0x00}),
                   R"({"Ok":{"SpawnResponse":{"kv_caches":[]}}})",
                   ok(r::SpawnResponse{std::vector<std::pair<std::string, wire::i32>>{}})});
  // The kv cache value is a signed zigzag varint: byte 0x03 decodes to -2.
  cases.push_back({"SpawnResponse one", bytes({0x00, 0x06, 0x01, 0x01, 0x02, 'k', 'v', 0x03}),
                   R"({"Ok":{"SpawnResponse":{"kv_caches":[["kv",-2]]}}})",
                   ok(r::SpawnResponse{std::vector<std::pair<std::string, wire::i32>>{{"kv", -2}}})});
  cases.push_back({"CriticalError", bytes({0x00, 0x07, 0x03, 'b', 'a', 'd'}), R"({"Ok":{"CriticalError":{"error":"bad"}}})",
                   ok(r::CriticalError{"bad"})});
  cases.push_back({"TokenCreateResponse",
                   // data [7], timings (ttft 1 s), length, usage None, uuid None
                   bytes({0x00, 0x08, 0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
                   R"({"Ok":{"TokenCreateResponse":{"data":[7],"timings":{"ttft_from_creation":{"secs":1,"nanos":0}},)"
                   R"("finish_reason":"length"}}})",
                   ok(r::TokenCreateResponse{{7},
                                             r::Timings{std::nullopt, wire::Duration{1, 0}, std::nullopt, std::nullopt,
                                                        std::nullopt},
                                             finish(r::FinishReason::Length), std::nullopt, std::nullopt})});
  // Model tag "m" and dp_rank 3. In JSON, CommandCompleted is a struct variant, with its fields
  // inside the variant itself.
  cases.push_back({"CommandCompleted", bytes({0x00, 0x09, 0x01, 'm', 0x03}),
                   R"({"Ok":{"CommandCompleted":{"model_tag":"m","dp_rank":3}}})", ok(r::CommandCompleted{"m", 3})});
  // Bytes are model tag "m", dp_rank 0, tp_rank 1, then logits option tag 1, count 1 and -0.5 as
  // four little-endian bytes.
  cases.push_back({"InferenceResponse", bytes({0x00, 0x0A, 0x01, 'm', 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0xBF}),
                   R"({"Ok":{"InferenceResponse":{"model_tag":"m","dp_rank":0,"tp_rank":1,"logits":[-0.5]}}})",
                   ok(r::InferenceResponse{"m", 0, 1, std::vector<wire::f32>{-0.5f}})});
  // Count 2, then "a" and a zero-length string. The empty name must survive as its own entry.
  cases.push_back({"ActiveModels", bytes({0x00, 0x0B, 0x02, 0x01, 'a', 0x00}),
                   R"({"Ok":{"ActiveModels":{"spawned_models":["a",""]}}})", ok(r::ActiveModelsResponse{{"a", ""}})});
  // Three varint counts. The last, 0x80 0x01, is 0 + 1*128 = 128.
  cases.push_back({"Stats", bytes({0x00, 0x0C, 0x01, 0x02, 0x80, 0x01}),
                   R"({"Ok":{"Stats":{"num_output_tokens":1,"num_input_tokens":2,"num_trained_tokens":128}}})",
                   ok(r::StatResponse{1, 2, 128})});
  // One turn: role "a", content [5], then empty patch_indices and patches counts.
  cases.push_back({"TokenizedTurns", bytes({0x00, 0x0D, 0x01, 0x01, 'a', 0x01, 0x05, 0x00, 0x00}),
                   R"({"Ok":{"TokenizedTurns":[{"role":"a","content":[5],"patch_indices":[],"patches":[]}]}})",
                   ok(std::vector<TokenizedTurn>{TokenizedTurn{"a", {5}, {}, {}}})});
  // tokens [9], weights [0.5] (00 00 00 3F), patch_indices [0], then one patch holding one float
  // 1.0 (00 00 80 3F).
  cases.push_back({"SerializedThread",
                   bytes({0x00, 0x0E, 0x01, 0x09, 0x01, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00,
                          0x80, 0x3F}),
                   R"({"Ok":{"SerializedThread":{"tokens":[9],"weights":[0.5],"patch_indices":[0],"patches":[[1.0]]}}})",
                   ok(r::SerializedThread{{9}, {0.5f}, {0}, {{1.0f}}})});
  // Empty tokens, then one patch that is itself empty. The test checks that [[]] is not flattened
  // to [].
  cases.push_back({"ImageEmbedResponse", bytes({0x00, 0x0F, 0x00, 0x01, 0x00}),
                   R"({"Ok":{"ImageEmbedResponse":{"tokens":[],"patches":[[]]}}})",
                   ok(r::EmbedImageResponse{{}, {{}}})});
  // Bool byte 0x01 is true. Any byte other than 0 or 1 gives BadBool.
  cases.push_back({"ModelInfoResponse", bytes({0x00, 0x10, 0x01}),
                   R"({"Ok":{"ModelInfoResponse":{"scalar_head":true}}})", ok(r::ModelInfoResponse{true})});
  cases.push_back({"SaveResponse", bytes({0x00, 0x11, 0x01, 'k'}),
                   R"({"Ok":{"SaveResponse":{"final_model_key":"k"}}})", ok(r::SaveResponse{"k"})});
  // One turn with role "a" and one content item of kind 0, Text, holding "x". JSON writes that
  // item as {"Text":"x"}.
  cases.push_back({"Turns", bytes({0x00, 0x12, 0x01, 0x01, 'a', 0x01, 0x00, 0x01, 'x'}),
                   R"({"Ok":{"Turns":[{"role":"a","content":[{"Text":"x"}]}]}})",
                   ok(std::vector<Turn>{Turn::make("a", "x")})});
  // Err carries only a length-prefixed string, so the two-byte input is the smallest valid reply.
  cases.push_back({"Err empty", bytes({0x01, 0x00}), R"({"Err":""})", err("")});
  cases.push_back({"Err text", bytes({0x01, 0x04, 'b', 'o', 'o', 'm'}), R"({"Err":"boom"})", err("boom")});
  return cases;
}

// Each case must decode and then equal its expected value. The label and the error or debug text
// show which variant failed.
TEST(ReplyRead, EveryVariantFromBinary) {
  for (const auto& c : read_cases()) {
    auto res = wire::from_binary<ReplyResult>(c.binary);
    ASSERT_TRUE(res.has_value()) << c.what << ": " << wire::binary_error_text(res.error());
    EXPECT_TRUE(*res == c.expected) << c.what << ": " << wire::debug_string(*res);
  }
}

// Same cases read from their JSON text, so both decoders are held to one expected value.
TEST(ReplyRead, EveryVariantFromJson) {
  for (const auto& c : read_cases()) {
    auto res = wire::from_json<ReplyResult>(c.json);
    ASSERT_TRUE(res.has_value()) << c.what << ": " << res.error().text();
    EXPECT_TRUE(*res == c.expected) << c.what << ": " << wire::debug_string(*res);
  }
}

// Marks each Response index reached by an Ok case in read_cases. All 19 must be hit, so a new
// variant without a read case fails here.
TEST(ReplyRead, CoversAllNineteenVariantsInOrder) {
  std::vector<bool> seen(19, false);
  for (const auto& c : read_cases())
    if (c.expected.is_ok()) seen[c.expected.ok().index()] = true;
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;

  // Variant names in index order. They are also the JSON keys, and this order matches the list in
  // the unknown-variant error of JsonRejections.
  const std::vector<std::string_view> names = {
      "IntArray", "FloatArray", "Progress", "CreateResponse", "StringResponse", "Result", "SpawnResponse",
      "CriticalError", "TokenCreateResponse", "CommandCompleted", "InferenceResponse", "ActiveModels", "Stats",
      "TokenizedTurns", "SerializedThread", "ImageEmbedResponse", "ModelInfoResponse", "SaveResponse", "Turns"};
  for (const auto& c : read_cases()) {
    if (!c.expected.is_ok()) continue;
    // kind_name must agree with the index-ordered name list.
    EXPECT_EQ(c.expected.ok().kind_name(), names[c.expected.ok().index()]);
    // The kind enum's numeric value must equal the variant index, so casting kind() gives the
    // binary index.
    EXPECT_EQ(static_cast<std::size_t>(c.expected.ok().kind()), c.expected.ok().index());
  }
  // Spot-checks the enum constants for a default-built struct variant and an empty list variant.
  EXPECT_EQ(Response(r::CommandCompleted{}).kind(), Response::CommandCompleted);
  EXPECT_EQ(Response(std::vector<Turn>{}).kind(), Response::Turns);
}

// The binary reader stops after one complete reply: 0x00 0x04 0x00 is Ok, StringResponse, empty
// string, and the trailing 0xFF 0xFF bytes are never read.
TEST(ReplyRead, BinaryIgnoresBytesAfterTheResult) {
  auto res = wire::from_binary<ReplyResult>(bytes({0x00, 0x04, 0x00, 0xFF, 0xFF}));
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res == ok(Response(std::string())));
}

// Each input is malformed at exactly one spot, and the exact BinaryError kind is checked, not just
// failure.
TEST(ReplyRead, BinaryRejections) {
  struct Case {
    const char* what;
    Bytes input;
    wire::BinaryError error;
  };
  // Indices past the last variant (0x13 = 19) or past a nested enum are Rejected. A bad option tag
  // and a bad bool byte have their own kinds. Length prefixes longer than the input give
  // UnexpectedEnd. The varint 0xFF*4 0x1F holds 28 + 5 = 33 bits, which is too wide for u32, and
  // after zigzag it is also too wide for i32.
  const std::vector<Case> cases = {
      {"result tag 2", bytes({0x02}), wire::BinaryError::Rejected},
      {"response index 19", bytes({0x00, 0x13}), wire::BinaryError::Rejected},
      {"unit result index 2", bytes({0x00, 0x05, 0x02}), wire::BinaryError::Rejected},
      {"bool byte 2", bytes({0x00, 0x10, 0x02}), wire::BinaryError::BadBool},
      {"unit index 1", bytes({0x00, 0x02, 0x01, 0x02, 0x01}), wire::BinaryError::Rejected},
      {"finish reason 4", bytes({0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00}), wire::BinaryError::Rejected},
      {"uuid of 15 bytes", cat({bytes({0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0F}), kUuidBytes}),
       wire::BinaryError::Rejected},
      {"spawn option tag 2", bytes({0x00, 0x06, 0x02}), wire::BinaryError::BadOptionTag},
      {"text cut short", bytes({0x00, 0x04, 0x05, 'h'}), wire::BinaryError::UnexpectedEnd},
      {"text not UTF-8", bytes({0x00, 0x04, 0x01, 0xFF}), wire::BinaryError::BadUtf8},
      {"error text not UTF-8", bytes({0x01, 0x02, 0xC3, 0x28}), wire::BinaryError::BadUtf8},
      {"empty input", {}, wire::BinaryError::UnexpectedEnd},
      {"token list cut short", bytes({0x00, 0x00, 0x03, 0x01, 0x02}), wire::BinaryError::UnexpectedEnd},
      {"u32 varint too long", bytes({0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), wire::BinaryError::BadVarint},
      {"kv cache value beyond i32", bytes({0x00, 0x06, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
       wire::BinaryError::BadVarint},
      {"timings missing in TokenCreateResponse", bytes({0x00, 0x08, 0x00}), wire::BinaryError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto res = wire::from_binary<ReplyResult>(c.input);
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_EQ(res.error(), c.error) << c.what;
  }
}

// JSON inputs the reader accepts beyond the canonical forms: whitespace, unit variants written as
// {"Name":null}, fields in any order, omitted optional fields, records as arrays in field order,
// unknown fields skipped, i32 limits, durations as [secs, nanos] and UUIDs without hyphens.
TEST(ReplyRead, JsonAcceptedShapes) {
  struct Case {
    const char* json;
    ReplyResult expected;
  };
  // -2147483647 - 1 keeps the expected i32 minimum an int expression, whereas the literal
  // 2147483648 does not fit in int before it is negated.
  const std::vector<Case> cases = {
      {R"({"Ok":{"IntArray":[]}})", ok(std::vector<wire::u32>{})},
      {R"( { "Ok" : { "Result" : { "Ok" : null } } } )", ok(r::UnitResult{})},
      {R"({"Ok":{"Progress":{"unit":{"Elements":null},"total":2,"current":1}}})",
       ok(r::ProgressResponse{1, 2, r::Unit{}})},
      {R"({"Ok":{"CreateResponse":{"completion":"c","finish_reason":"running"}}})",
       ok(r::GenerateResponse{"c", finish(r::FinishReason::Running), std::nullopt, std::nullopt, std::nullopt})},
      {R"({"Ok":{"CreateResponse":{"completion":"c","finish_reason":{"timeout":null},"timings":null}}})",
       ok(r::GenerateResponse{"c", finish(r::FinishReason::Timeout), std::nullopt, std::nullopt, std::nullopt})},
      {R"({"Ok":{"CreateResponse":["c","stop",null,null,null]}})",
       ok(r::GenerateResponse{"c", finish(r::FinishReason::Stop), std::nullopt, std::nullopt, std::nullopt})},
      {R"({"Ok":{"InferenceResponse":{"model_tag":"m","dp_rank":1,"tp_rank":0,"logits":null,"extra":{"a":[1]}}}})",
       ok(r::InferenceResponse{"m", 1, 0, std::nullopt})},
      {R"({"Ok":{"InferenceResponse":{"model_tag":"m","dp_rank":1,"tp_rank":0}}})",
       ok(r::InferenceResponse{"m", 1, 0, std::nullopt})},
      {R"({"Ok":{"Stats":[1,2,3]}})", ok(r::StatResponse{1, 2, 3})},
      {R"({"Ok":{"SpawnResponse":{"kv_caches":null}}})", ok(r::SpawnResponse{std::nullopt})},
      {R"({"Ok":{"SpawnResponse":{"kv_caches":[["a",2147483647],["b",-2147483648]]}}})",
       ok(r::SpawnResponse{std::vector<std::pair<std::string, wire::i32>>{{"a", 2147483647}, {"b", -2147483647 - 1}}})},
      {R"({"Ok":{"CommandCompleted":["m",0]}})", ok(r::CommandCompleted{"m", 0})},
      {R"({"Ok":{"TokenCreateResponse":{"data":[],"finish_reason":"stop","timings":{"ttft_from_creation":[0,1]},"uuid":"67e5504410b1426f9247bb680e5fe0c8"}}})",
       ok(r::TokenCreateResponse{{},
                                 r::Timings{std::nullopt, wire::Duration{0, 1}, std::nullopt, std::nullopt, std::nullopt},
                                 finish(r::FinishReason::Stop), std::nullopt, kUuid})},
  };
  for (const auto& c : cases) {
    auto res = wire::from_json<ReplyResult>(c.json);
    ASSERT_TRUE(res.has_value()) << c.json << ": " << res.error().text();
    EXPECT_TRUE(*res == c.expected) << c.json << ": " << wire::debug_string(*res);
  }
}

// Exact error texts, so any change to the reader's wording or checks shows up here.
TEST(ReplyRead, JsonRejections) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A bare string names a unit variant and is refused where a payload is needed. Unknown names
  // list the allowed ones in order. Duplicate fields, too-short arrays, negative counts and values
  // past i32 are refused rather than clamped.
  const std::vector<Case> cases = {
      {R"("Ok")", "invalid type: unit variant, expected newtype variant"},
      {R"("Err")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Maybe":1})", "unknown variant `Maybe`, expected `Ok` or `Err`"},
      {R"({"Ok":"IntArray"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Ok":"CommandCompleted"})", "invalid type: unit variant, expected struct variant"},
      {R"({"Ok":{"Nope":1}})",
       "unknown variant `Nope`, expected one of `IntArray`, `FloatArray`, `Progress`, `CreateResponse`, "
       "`StringResponse`, `Result`, `SpawnResponse`, `CriticalError`, `TokenCreateResponse`, `CommandCompleted`, "
       "`InferenceResponse`, `ActiveModels`, `Stats`, `TokenizedTurns`, `SerializedThread`, `ImageEmbedResponse`, "
       "`ModelInfoResponse`, `SaveResponse`, `Turns`"},
      {R"({"Ok":{"Result":{"Ok":{}}}})", "invalid type: map, expected unit"},
      {R"({"Ok":{"Result":"Error"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Ok":{"Result":{"Fine":null}}})", "unknown variant `Fine`, expected `Ok` or `Error`"},
      {R"({"Ok":{"Progress":{"current":1,"total":2,"unit":"Items"}}})",
       "unknown variant `Items`, expected `Elements`"},
      {R"({"Ok":{"TokenCreateResponse":{"data":[],"finish_reason":"stop"}}})", "missing field `timings`"},
      {R"({"Ok":{"CreateResponse":{"completion":"c"}}})", "missing field `finish_reason`"},
      {R"({"Ok":{"CreateResponse":{"completion":"c","finish_reason":"done"}}})",
       "unknown variant `done`, expected one of `stop`, `length`, `running`, `timeout`"},
      {R"({"Ok":{"CommandCompleted":{"model_tag":"m"}}})", "missing field `dp_rank`"},
      {R"({"Ok":{"SaveResponse":{"final_model_key":"a","final_model_key":"b"}}})",
       "duplicate field `final_model_key`"},
      {R"({"Ok":{"Stats":[1,2]}})", "invalid length 2, expected struct StatResponse with 3 elements"},
      {R"({"Ok":{"ModelInfoResponse":{"scalar_head":1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Ok":{"CreateResponse":5}})", "invalid type: integer `5`, expected struct GenerateResponse"},
      {R"({"Ok":{"CommandCompleted":"m"}})",
       R"(invalid type: string "m", expected struct variant Response::CommandCompleted)"},
      {R"({"Ok":{"SpawnResponse":{"kv_caches":[["a",2147483648]]}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"Ok":{"SpawnResponse":{"kv_caches":[["a"]]}}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"Ok":{"Stats":{"num_output_tokens":-1,"num_input_tokens":0,"num_trained_tokens":0}}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"Err":5})", "invalid type: integer `5`, expected a string"},
  };
  // json_error yields the reader's message text for input that must fail.
  for (const auto& c : cases) EXPECT_EQ(json_error<ReplyResult>(c.json), c.message) << c.json;

  // A text that is no UUID is refused by the UUID parser.
  const std::string bad_uuid =
      json_error<ReplyResult>(R"({"Ok":{"CreateResponse":{"completion":"","finish_reason":"stop","uuid":"not-a-uuid"}}})");
  // Only the prefix is fixed, because the rest of the message comes from the UUID parser.
  EXPECT_TRUE(bad_uuid.starts_with("UUID parsing failed: ")) << bad_uuid;
}

// An array must hold one element per field, optional ones included: even CreateResponse needs all
// 5.
TEST(ReplyRead, JsonArrayFormNeedsEveryField) {
  // The record of each variant given as an empty array.
  struct Case {
    const char* json;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"Ok":{"CreateResponse":[]}})", "struct GenerateResponse with 5 elements"},
      {R"({"Ok":{"TokenCreateResponse":[]}})", "struct TokenCreateResponse with 5 elements"},
      {R"({"Ok":{"SerializedThread":[]}})", "struct SerializedThread with 4 elements"},
      {R"({"Ok":{"InferenceResponse":[]}})", "struct InferenceResponse with 4 elements"},
      {R"({"Ok":{"Progress":[]}})", "struct ProgressResponse with 3 elements"},
      {R"({"Ok":{"Stats":[]}})", "struct StatResponse with 3 elements"},
      {R"({"Ok":{"Result":{"Error":[]}}})", "struct WorkerError with 3 elements"},
      {R"({"Ok":{"ImageEmbedResponse":[]}})", "struct EmbedImageResponse with 2 elements"},
      {R"({"Ok":{"CommandCompleted":[]}})", "struct variant Response::CommandCompleted with 2 elements"},
      {R"({"Ok":{"SpawnResponse":[]}})", "struct SpawnResponse with 1 element"},
      {R"({"Ok":{"CriticalError":[]}})", "struct CriticalError with 1 element"},
      {R"({"Ok":{"ModelInfoResponse":[]}})", "struct ModelInfoResponse with 1 element"},
      {R"({"Ok":{"SaveResponse":[]}})", "struct SaveResponse with 1 element"},
      {R"({"Ok":{"ActiveModels":[]}})", "struct ActiveModelsResponse with 1 element"},
  };
  // Error text is "invalid length 0, expected" plus the record name and its field count, singular
  // for one field.
  for (const auto& c : cases)
    EXPECT_EQ(json_error<ReplyResult>(c.json), std::string("invalid length 0, expected ") + c.expected);

  // Wrong-kind errors name the record the same way.
  const std::vector<std::pair<const char*, const char*>> wrong_kind = {
      {R"({"Ok":{"TokenCreateResponse":true}})", "struct TokenCreateResponse"},
      {R"({"Ok":{"Stats":"x"}})", "struct StatResponse"},
      {R"({"Ok":{"ActiveModels":null}})", "struct ActiveModelsResponse"},
      {R"({"Ok":{"Result":{"Error":1}}})", "struct WorkerError"},
  };
  // A value of the wrong JSON kind names the same record. Only the prefix and suffix are checked,
  // since the middle describes the offending value.
  for (const auto& [json, name] : wrong_kind) {
    const std::string msg = json_error<ReplyResult>(json);
    // The middle part varies with the input (boolean, string, null, integer), so it is left out of
    // the comparison.
    EXPECT_TRUE(msg.starts_with("invalid type: ") && msg.ends_with(std::string(", expected ") + name)) << msg;
  }
}

// --------------------------------------------------------------------------
// Debug forms

TEST(ReplyDebug, CompactForms) {
  struct Case {
    ReplyResult value;
    const char* text;
  };
  // Debug text shows variant wrappers, then the record name with its fields in declaration order.
  // Strings are quoted and escaped, optional values print as Some(...) or None, and durations
  // print in short units: Duration{0, 1500} shows as 1.5µs. Floats keep a decimal point, as in
  // 2.0.
  const std::vector<Case> cases = {
      {ok(Response(std::string("hi"))), R"(Ok(StringResponse("hi")))"},
      {err("bad \"x\"\n"), R"(Err("bad \"x\"\n"))"},
      {ok(r::UnitResult{}), "Ok(Result(Ok))"},
      {ok(r::UnitResult(r::WorkerError{{"x"}, {500}, {2}})),
       R"(Ok(Result(Error(WorkerError { msg: ["x"], status: [500], rank: [2] }))))"},
      {ok(r::CommandCompleted{"m", 3}), R"(Ok(CommandCompleted { model_tag: "m", dp_rank: 3 }))"},
      {ok(r::ProgressResponse{5, 10, r::Unit{}}),
       "Ok(Progress(ProgressResponse { current: 5, total: 10, unit: Elements }))"},
      {ok(r::GenerateResponse{"ok", finish(r::FinishReason::Stop), r::Usage{5, 7, std::nullopt}, kUuid, std::nullopt}),
       R"(Ok(CreateResponse(GenerateResponse { completion: "ok", finish_reason: Stop, usage: Some(Usage { )"
       R"(completion_tokens: 5, prompt_tokens: 7, usage_id: None }), uuid: Some(67e55044-10b1-426f-9247-bb680e5fe0c8), )"
       R"(timings: None })))"},
      {ok(r::TokenCreateResponse{{1, 2},
                                 r::Timings{std::nullopt, wire::Duration{0, 1500}, std::nullopt, std::nullopt,
                                            std::nullopt},
                                 finish(r::FinishReason::Length), std::nullopt, std::nullopt}),
       "Ok(TokenCreateResponse(TokenCreateResponse { data: [1, 2], timings: Timings { kv_cache_allocated: None, "
       "ttft_from_creation: 1.5µs, ttft_from_cache_allocation: None, tbt: None, spec_dec_acceptance_rate: None }, "
       "finish_reason: Length, usage: None, uuid: None }))"},
      // Lists are rendered in full, however long.
      {ok(std::vector<wire::u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       "Ok(IntArray([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]))"},
      {ok(std::vector<wire::f32>{0.5f, 2.0f}), "Ok(FloatArray([0.5, 2.0]))"},
      {ok(r::SpawnResponse{std::vector<std::pair<std::string, wire::i32>>{{"kv", -2}}}),
       R"(Ok(SpawnResponse(SpawnResponse { kv_caches: Some([("kv", -2)]) })))"},
      {ok(r::SpawnResponse{}), "Ok(SpawnResponse(SpawnResponse { kv_caches: None }))"},
      {ok(r::CriticalError{"e"}), R"(Ok(CriticalError(CriticalError { error: "e" })))"},
      {ok(r::InferenceResponse{"m", 0, 1, std::vector<wire::f32>{}}),
       R"(Ok(InferenceResponse(InferenceResponse { model_tag: "m", dp_rank: 0, tp_rank: 1, logits: Some([]) })))"},
      {ok(r::ActiveModelsResponse{{"a"}}), R"(Ok(ActiveModels(ActiveModelsResponse { spawned_models: ["a"] })))"},
      {ok(r::StatResponse{1, 2, 3}),
       "Ok(Stats(StatResponse { num_output_tokens: 1, num_input_tokens: 2, num_trained_tokens: 3 }))"},
      {ok(std::vector<TokenizedTurn>{TokenizedTurn::assistant({4})}),
       R"(Ok(TokenizedTurns([TokenizedTurn { role: "assistant", content: [4], patch_indices: [], patches: [] }])))"},
      {ok(r::SerializedThread{{9}, {0.5f}, {0}, {{1.0f}}}),
       "Ok(SerializedThread(SerializedThread { tokens: [9], weights: [0.5], patch_indices: [0], patches: [[1.0]] }))"},
      {ok(r::EmbedImageResponse{{1}, {}}), "Ok(ImageEmbedResponse(EmbedImageResponse { tokens: [1], patches: [] }))"},
      {ok(r::ModelInfoResponse{false}), "Ok(ModelInfoResponse(ModelInfoResponse { scalar_head: false }))"},
      {ok(r::SaveResponse{"k"}), R"(Ok(SaveResponse(SaveResponse { final_model_key: "k" })))"},
      {ok(std::vector<Turn>{Turn::user("u")}), R"(Ok(Turns([Turn { role: "user", content: [Text("u")] }])))"},
  };
  // Compares the single-line debug form exactly.
  for (const auto& c : cases) EXPECT_EQ(wire::debug_string(c.value), c.text);
}

// The pretty form puts each nested value on its own line with four spaces per level and a trailing
// comma after every element and field. Empty lists stay as [] on one line.
TEST(ReplyDebug, PrettyForm) {
  EXPECT_EQ(wire::debug_pretty(ok(r::UnitResult(r::WorkerError{{"x"}, {}, {}}))),
            "Ok(\n"
            "    Result(\n"
            "        Error(\n"
            "            WorkerError {\n"
            "                msg: [\n"
            "                    \"x\",\n"
            "                ],\n"
            "                status: [],\n"
            "                rank: [],\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            ")");
  // A struct variant prints its fields in braces directly under Ok, with no separate record-name
  // layer.
  EXPECT_EQ(wire::debug_pretty(ok(r::CommandCompleted{"m", 1})),
            "Ok(\n"
            "    CommandCompleted {\n"
            "        model_tag: \"m\",\n"
            "        dp_rank: 1,\n"
            "    },\n"
            ")");
}

}  // namespace
