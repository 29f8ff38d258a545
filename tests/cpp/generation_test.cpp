// Generation records: the settings and request the client writes, the
// timing/usage/finish records it reads, and their debug forms.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "shared_types/generation.hpp"
#include "wire/wire.hpp"

namespace {

using shared::types::Timings;
using shared::types::request::GenerateParameters;
using shared::types::request::GenerateRequest;
using shared::types::response::FinishReason;
using shared::types::response::Usage;
using namespace codec_fixtures;

// 00 no stop sequences, 00 no token limit, 00 minimum 0, 1.0f twice,
// 300000 as a varint, 00 no tool addresses.
const Bytes kDefaultParams =
    bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0xE0, 0xA7, 0x12, 0x00});

// Keys appear in wire order, an absent token limit is written as null, and whole floats keep ".0".
// serialized_python, resolved_tools and recursion_depth do not appear.
constexpr const char* kDefaultParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
    R"("max_ttft_ms":300000,"tool_uris":[]})";

// Its text form appears in lower case in the debug output, and JSON input in mixed case reads back
// to these bytes.
const wire::Uuid kUuid{{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Each wire field differs from its default and fits in one varint byte, so each field's bytes are
// easy to find in the encoded output.
GenerateParameters custom_params() {
  GenerateParameters p;
  p.stop_sequences = {"a"};
  p.max_num_tokens = 5;
  p.min_num_tokens = 1;
  p.temperature = 0.5f;
  p.top_p = 0.25f;
  p.max_ttft_ms = 1;
  p.tool_uris = {"u"};
  return p;
}

// --------------------------------------------------------------------------
// GenerateParameters

TEST(GenerateParameters, DefaultsAreTheDeclaredOnes) {
  GenerateParameters p;
  EXPECT_TRUE(p.stop_sequences.empty());
  EXPECT_FALSE(p.max_num_tokens.has_value());
  EXPECT_EQ(p.min_num_tokens, 0u);
  EXPECT_EQ(p.temperature, 1.0f);
  EXPECT_EQ(p.top_p, 1.0f);
  EXPECT_EQ(p.serialized_python, "");
  EXPECT_EQ(p.max_ttft_ms, 300000u);
  EXPECT_TRUE(p.tool_uris.empty());
  EXPECT_FALSE(p.resolved_tools.has_value());
  EXPECT_EQ(p.recursion_depth, 0);
}

// The default parameters take 15 bytes: three one-byte fields, two four-byte floats, three bytes
// for the varint 300000 and one count byte, so 1+1+1+4+4+3+1.
TEST(GenerateParameters, EncodesOnlyTheWireFieldsInWireOrder) {
  EXPECT_EQ(bin(GenerateParameters{}), kDefaultParams);
  EXPECT_EQ(bin(GenerateParameters{}).size(), 15u);
  EXPECT_EQ(json(GenerateParameters{}), kDefaultParamsJson);

  // Strings are a varint length followed by their bytes, and a present optional is 01 followed by
  // its value. 0.5f is 0x3F000000 and 0.25f is 0x3E800000, each written low byte first.
  EXPECT_EQ(bin(custom_params()), bytes({0x01, 0x01, 'a',                 // stop_sequences
                                         0x01, 0x05,                      // max_num_tokens
                                         0x01,                            // min_num_tokens
                                         0x00, 0x00, 0x00, 0x3F,          // temperature 0.5
                                         0x00, 0x00, 0x80, 0x3E,          // top_p 0.25
                                         0x01,                            // max_ttft_ms
                                         0x01, 0x01, 'u'}));              // tool_uris
  EXPECT_EQ(json(custom_params()),
            R"({"stop_sequences":["a"],"max_num_tokens":5,"min_num_tokens":1,"temperature":0.5,"top_p":0.25,)"
            R"("max_ttft_ms":1,"tool_uris":["u"]})");
}

// Changing serialized_python, resolved_tools and recursion_depth must leave both encodings equal
// to those of the unchanged base, for the default and the custom parameters alike.
TEST(GenerateParameters, InMemoryMembersNeverTravel) {
  for (const GenerateParameters& base : {GenerateParameters{}, custom_params()}) {
    GenerateParameters p = base;
    p.serialized_python = "def f(): pass";
    p.resolved_tools = std::map<std::string, std::string>{{"calc", R"({"name":"calc"})"}};
    p.recursion_depth = 3;
    EXPECT_EQ(bin(p), bin(base));
    EXPECT_EQ(json(p), json(base));
  }
}

// After b is changed through its map entry and its stop list, a must be unchanged, which shows
// that a copy owns its own optional map and vector.
TEST(GenerateParameters, CopyIsDeepIncludingTheToolMap) {
  GenerateParameters a = custom_params();
  a.resolved_tools = std::map<std::string, std::string>{{"calc", "{}"}};
  a.serialized_python = "x";
  a.recursion_depth = 2;
  GenerateParameters b = a;
  EXPECT_EQ(a, b);
  (*b.resolved_tools)["calc"] = "changed";
  b.stop_sequences.push_back("b");
  EXPECT_EQ(a.resolved_tools->at("calc"), "{}");
  EXPECT_EQ(a.stop_sequences.size(), 1u);
}

// Unlike the encodings, the debug form lists the in-memory members too. Optionals print as None or
// Some(...), and the map prints as {"key": "value"}.
TEST(GenerateParameters, DebugShowsAllTenMembersInDeclarationOrder) {
  EXPECT_EQ(wire::debug_string(GenerateParameters{}),
            "GenerateParameters { stop_sequences: [], max_num_tokens: None, min_num_tokens: 0, temperature: 1.0, "
            "top_p: 1.0, serialized_python: \"\", max_ttft_ms: 300000, tool_uris: [], resolved_tools: None, "
            "recursion_depth: 0 }");

  GenerateParameters p = custom_params();
  p.serialized_python = "py";
  p.resolved_tools = std::map<std::string, std::string>{{"calc", "{}"}};
  p.recursion_depth = 7;
  EXPECT_EQ(wire::debug_string(p),
            "GenerateParameters { stop_sequences: [\"a\"], max_num_tokens: Some(5), min_num_tokens: 1, "
            "temperature: 0.5, top_p: 0.25, serialized_python: \"py\", max_ttft_ms: 1, tool_uris: [\"u\"], "
            "resolved_tools: Some({\"calc\": \"{}\"}), recursion_depth: 7 }");
}

// Each member sits on its own line with a trailing comma; a non-empty vector opens onto indented
// lines, while an empty one stays [].
TEST(GenerateParameters, PrettyDebug) {
  GenerateParameters p;
  p.tool_uris = {"u"};
  EXPECT_EQ(wire::debug_pretty(p),
            "GenerateParameters {\n"
            "    stop_sequences: [],\n"
            "    max_num_tokens: None,\n"
            "    min_num_tokens: 0,\n"
            "    temperature: 1.0,\n"
            "    top_p: 1.0,\n"
            "    serialized_python: \"\",\n"
            "    max_ttft_ms: 300000,\n"
            "    tool_uris: [\n"
            "        \"u\",\n"
            "    ],\n"
            "    resolved_tools: None,\n"
            "    recursion_depth: 0,\n"
            "}");
}

// --------------------------------------------------------------------------
// GenerateRequest

TEST(GenerateRequest, BinaryEndsWithStreamingThenAdapter) {
  struct Case {
    bool streaming;
    std::optional<wire::isize> adapter;
    Bytes tail;
  };
  // adapter_idx is signed and zigzag coded after the option tag 01: 3 becomes 06, -1 becomes 01
  // and 0 stays 00. An absent index is the single byte 00, and streaming is the byte before it.
  const std::vector<Case> cases = {
      {false, std::nullopt, bytes({0x00, 0x00})},
      {true, std::nullopt, bytes({0x01, 0x00})},
      {true, 3, bytes({0x01, 0x01, 0x06})},
      {false, -1, bytes({0x00, 0x01, 0x01})},
      {false, 0, bytes({0x00, 0x01, 0x00})},
  };
  for (const auto& c : cases) {
    GenerateRequest r{"p", "m", GenerateParameters{}, c.streaming, c.adapter};
    // The prompt "p" and model tag "m" come first as length-prefixed texts, then the default
    // parameters, then the case's tail.
    EXPECT_EQ(bin(r), cat({bytes({0x01, 'p', 0x01, 'm'}), kDefaultParams, c.tail}));
  }
}

// All keys are written even when empty: an absent adapter_idx becomes null, and a negative one is
// written as a plain integer.
TEST(GenerateRequest, JsonWritesEveryKey) {
  GenerateRequest r{"hello", "m", GenerateParameters{}, false, std::nullopt};
  EXPECT_EQ(json(r), std::string(R"({"prompt":"hello","model_tag":"m","create_params":)") + kDefaultParamsJson +
                         R"(,"streaming":false,"adapter_idx":null})");
  r.streaming = true;
  r.adapter_idx = -2;
  EXPECT_EQ(json(r), std::string(R"({"prompt":"hello","model_tag":"m","create_params":)") + kDefaultParamsJson +
                         R"(,"streaming":true,"adapter_idx":-2})");
}

TEST(GenerateRequest, DebugShortensThePromptOnly) {
  GenerateRequest r{"hi \"there\"", "m", GenerateParameters{}, true, 2};
  const std::string params_debug = wire::debug_string(GenerateParameters{});
  // Only the prompt is printed without quotes or escaping, while model_tag keeps its quotes.
  EXPECT_EQ(wire::debug_string(r), "GenerateRequest { prompt: hi \"there\", model_tag: \"m\", create_params: " +
                                       params_debug + ", streaming: true, adapter_idx: Some(2) }");

  struct Case {
    std::string prompt;
    std::string shown;
  };
  const std::string a100(100, 'a');
  // A prompt of up to 100 bytes prints whole. A longer one prints its first 100 bytes, moved back
  // to the start of any character that byte 100 would split, followed by "... (N chars)" where N
  // is the prompt's size in bytes. For 99 a's, the two bytes of é and b, N is 102 although there
  // are 101 characters.
  const std::vector<Case> cases = {
      {"", ""},
      {a100, a100},
      {a100 + "b", a100 + "... (101 chars)"},
      {std::string(1000, 'x'), std::string(100, 'x') + "... (1000 chars)"},
      // Byte 100 falls inside the two-byte "é": the cut keeps 99 bytes.
      {std::string(99, 'a') + "\xC3\xA9" + "b", std::string(99, 'a') + "... (102 chars)"},
      // A character ending exactly at byte 100 is kept.
      {std::string(98, 'a') + "\xC3\xA9" + "b", std::string(98, 'a') + "\xC3\xA9" + "... (101 chars)"},
  };
  for (const auto& c : cases) {
    GenerateRequest q{c.prompt, "m", GenerateParameters{}, false, std::nullopt};
    // The prompt's size labels a failing case, since the prompts themselves can be long.
    EXPECT_EQ(wire::debug_string(q), "GenerateRequest { prompt: " + c.shown + ", model_tag: \"m\", create_params: " +
                                         params_debug + ", streaming: false, adapter_idx: None }")
        << c.prompt.size();
  }
}

// --------------------------------------------------------------------------
// Timings

TEST(Timings, BinaryReadsFieldByField) {
  // kv absent; ttft 1 s 5 ns; cache absent; tbt 2 s 0 ns; rate 0.5.
  auto t = wire::from_binary<Timings>(bytes({0x00, 0x01, 0x05, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3F}));
  // The fields are read in the order kv_cache_allocated, ttft_from_creation,
  // ttft_from_cache_allocation, tbt, spec_dec_acceptance_rate. ttft_from_creation is not optional,
  // so it has no tag byte.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (Timings{std::nullopt, wire::Duration{1, 5}, std::nullopt, wire::Duration{2, 0}, 0.5f}));

  // All present: 300 s as AC 02, 999999999 ns as FF 93 EB DC 03.
  auto full = wire::from_binary<Timings>(bytes({0x01, 0xAC, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF, 0x93, 0xEB,
                                                0xDC, 0x03, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3F}));
  // Durations are seconds then nanoseconds, both varints: 300 seconds takes two bytes and
  // 999999999 nanoseconds five.
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (Timings{wire::Duration{300, 0}, wire::Duration{0, 0}, wire::Duration{0, 999999999},
                            wire::Duration{0, 1}, 1.0f}));
}

TEST(Timings, BinaryFailures) {
  struct Case {
    const char* what;
    Bytes input;
    wire::BinaryError error;
  };
  // In "rate tag 2" the 02 sits where the rate's tag belongs, after tbt's 00. In "cut inside the
  // rate" only two of the float's four bytes are present.
  const std::vector<Case> cases = {
      {"option tag 2", bytes({0x02}), wire::BinaryError::BadOptionTag},
      {"rate tag 2", bytes({0x00, 0x01, 0x05, 0x00, 0x00, 0x02}), wire::BinaryError::BadOptionTag},
      {"cut inside the rate", bytes({0x00, 0x01, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00}), wire::BinaryError::UnexpectedEnd},
      {"nothing", {}, wire::BinaryError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = wire::from_binary<Timings>(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The display text of BadOptionTag spells out the rule broken in the first two cases.
  EXPECT_EQ(wire::binary_error_text(wire::BinaryError::BadOptionTag), "Found an Option discriminant that wasn't 0 or 1");
}

// A missing key and an explicit null both read as an absent value. Durations are accepted as
// {"secs","nanos"} or as [secs, nanos], unknown keys such as x are skipped, and the array form
// lists all five fields in order.
TEST(Timings, JsonOptionalKeysMayBeMissingOrNull) {
  const Timings only_ttft{std::nullopt, wire::Duration{1, 5}, std::nullopt, std::nullopt, std::nullopt};
  for (const char* text : {R"({"ttft_from_creation":{"secs":1,"nanos":5}})",
                           R"({"tbt":null,"ttft_from_creation":{"secs":1,"nanos":5}})",
                           R"({"kv_cache_allocated":null,"ttft_from_creation":[1,5],"spec_dec_acceptance_rate":null,"x":1})",
                           R"([null,{"secs":1,"nanos":5},null,null,null])"}) {
    auto t = wire::from_json<Timings>(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().text();
    EXPECT_EQ(*t, only_ttft) << text;
  }
  auto full = wire::from_json<Timings>(
      R"({"kv_cache_allocated":{"secs":0,"nanos":1},"ttft_from_creation":{"secs":2,"nanos":0},)"
      R"("ttft_from_cache_allocation":{"secs":3,"nanos":0},"tbt":{"secs":0,"nanos":1500000000},)"
      R"("spec_dec_acceptance_rate":1})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  // Nanoseconds beyond one second carry into seconds: 1500000000 nanoseconds read as Duration{1,
  // 500000000}. The integer 1 is accepted for the float rate.
  EXPECT_EQ(*full, (Timings{wire::Duration{0, 1}, wire::Duration{2, 0}, wire::Duration{3, 0},
                            wire::Duration{1, 500000000}, 1.0f}));
}

TEST(Timings, JsonFailureTexts) {
  // ttft_from_creation is the one required key, and a key given twice is an error even with equal
  // values.
  EXPECT_EQ(json_error<Timings>(R"({"tbt":null})"), "missing field `ttft_from_creation`");
  EXPECT_EQ(json_error<Timings>(R"({"ttft_from_creation":{"secs":1,"nanos":0},"ttft_from_creation":{"secs":1,"nanos":0}})"),
            "duplicate field `ttft_from_creation`");
  // The array form must hold all five fields, including trailing nulls.
  EXPECT_EQ(json_error<Timings>(R"([null,{"secs":1,"nanos":5},null,null])"),
            "invalid length 4, expected struct Timings with 5 elements");
  EXPECT_EQ(json_error<Timings>(R"("soon")"), R"(invalid type: string "soon", expected struct Timings)");
  EXPECT_EQ(json_error<Timings>("true"), "invalid type: boolean `true`, expected struct Timings");
}

// --------------------------------------------------------------------------
// Usage

TEST(Usage, BinaryAndJsonReads) {
  // completion_tokens 05, prompt_tokens 07, then usage_id as tag 01 and length 10, that is 16,
  // followed by the 16 UUID bytes.
  auto b = wire::from_binary<Usage>(cat({bytes({0x05, 0x07, 0x01, 0x10}), Bytes(kUuid.bytes.begin(), kUuid.bytes.end())}));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (Usage{5, 7, kUuid}));

  // 80 01 is the varint for 128, and the final 00 marks an absent usage_id.
  auto none = wire::from_binary<Usage>(bytes({0x00, 0x80, 0x01, 0x00}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (Usage{0, 128, std::nullopt}));

  // usage_id may be left out of the JSON, which reads as an absent value.
  auto j = wire::from_json<Usage>(R"({"completion_tokens":5,"prompt_tokens":7})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, (Usage{5, 7, std::nullopt}));

  // Hyphenated UUID text with upper-case hex digits reads back to the same bytes as kUuid.
  auto with_id = wire::from_json<Usage>(
      R"({"usage_id":"01234567-89AB-cdef-0123-456789abcdef","prompt_tokens":7,"completion_tokens":5})");
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(*with_id, (Usage{5, 7, kUuid}));
}

TEST(Usage, Failures) {
  EXPECT_EQ(json_error<Usage>(R"({"completion_tokens":5})"), "missing field `prompt_tokens`");
  EXPECT_EQ(json_error<Usage>(R"({"prompt_tokens":5})"), "missing field `completion_tokens`");
  EXPECT_EQ(json_error<Usage>("[1,2]"), "invalid length 2, expected struct Usage with 3 elements");
  EXPECT_EQ(json_error<Usage>("[]"), "invalid length 0, expected struct Usage with 3 elements");
  EXPECT_EQ(json_error<Usage>("3"), "invalid type: integer `3`, expected struct Usage");
  // 4294967296 is 2^32, one more than the largest u32, so the count is rejected as out of range.
  EXPECT_EQ(json_error<Usage>(R"({"completion_tokens":4294967296,"prompt_tokens":0})"),
            "invalid value: integer `4294967296`, expected u32");
  // A UUID is 16 bytes, no fewer.
  auto short_id = wire::from_binary<Usage>(
      cat({bytes({0x05, 0x07, 0x01, 0x0F}), Bytes(kUuid.bytes.begin(), kUuid.bytes.end())}));
  ASSERT_FALSE(short_id.has_value());
  // The length 0F declares 15 bytes, and a UUID of any length other than 16 is Rejected.
  EXPECT_EQ(short_id.error(), wire::BinaryError::Rejected);
}

// --------------------------------------------------------------------------
// FinishReason

TEST(FinishReason, ReadsLowerCaseNamesAndIndices) {
  struct Case {
    const char* name;
    FinishReason::Kind kind;
    std::uint8_t index;
    const char* debug;
  };
  // JSON names are lower case and may be a bare string or an object with a null payload. Binary is
  // the single index byte 0 to 3, and the debug form uses the capitalized name.
  for (const Case& c : {Case{"stop", FinishReason::Stop, 0, "Stop"}, Case{"length", FinishReason::Length, 1, "Length"},
                        Case{"running", FinishReason::Running, 2, "Running"},
                        Case{"timeout", FinishReason::Timeout, 3, "Timeout"}}) {
    const std::string quoted = std::string("\"") + c.name + "\"";
    for (const std::string& text : {quoted, "{" + quoted + ":null}"}) {
      auto r = wire::from_json<FinishReason>(text);
      ASSERT_TRUE(r.has_value()) << text;
      EXPECT_EQ(r->kind(), c.kind) << text;
    }
    auto b = wire::from_binary<FinishReason>(Bytes{c.index});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->kind(), c.kind);
    EXPECT_EQ(wire::debug_string(FinishReason(c.kind)), c.debug);
  }
}

TEST(FinishReason, Failures) {
  // Names are matched case-sensitively, and an object form must carry null as its payload.
  EXPECT_EQ(json_error<FinishReason>(R"("Stop")"),
            "unknown variant `Stop`, expected one of `stop`, `length`, `running`, `timeout`");
  EXPECT_EQ(json_error<FinishReason>(R"({"stop":0})"), "invalid type: integer `0`, expected unit");
  // Index 4 lies past the four kinds and is Rejected.
  EXPECT_EQ(wire::from_binary<FinishReason>(bytes({0x04})).error(), wire::BinaryError::Rejected);
}

// --------------------------------------------------------------------------
// Debug forms of the response-side records

TEST(GenerationDebug, TimingsAndUsage) {
  // Durations print in a short unit form: 1 s 500000000 ns as 1.5s, 2000000 ns as 2ms. The
  // required ttft prints bare, and optional fields print inside Some.
  Timings t{std::nullopt, wire::Duration{1, 500000000}, wire::Duration{0, 2000000}, std::nullopt, 0.75f};
  EXPECT_EQ(wire::debug_string(t),
            "Timings { kv_cache_allocated: None, ttft_from_creation: 1.5s, ttft_from_cache_allocation: Some(2ms), "
            "tbt: None, spec_dec_acceptance_rate: Some(0.75) }");
  // The UUID prints hyphenated in lower case inside Some.
  EXPECT_EQ(wire::debug_string(Usage{5, 7, kUuid}),
            "Usage { completion_tokens: 5, prompt_tokens: 7, usage_id: Some(01234567-89ab-cdef-0123-456789abcdef) }");
  // A default Usage has zero counts and no usage_id.
  EXPECT_EQ(wire::debug_string(Usage{}), "Usage { completion_tokens: 0, prompt_tokens: 0, usage_id: None }");
}

}  // namespace
