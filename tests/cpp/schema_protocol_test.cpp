// The schema text of the real protocol types: the six documents the
// fingerprint hashes, and the definitions whose bodies the server derives from
// the same type descriptions. One differing byte here means the server refuses
// the session, so the expectations below are written out by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_schema/fingerprint.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"

namespace {

using protocol_schema::Value;
using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;

// The exact second line of every root text: two-space indent, trailing comma and newline. Expected
// heads are built as "{\n" followed by this line.
constexpr std::string_view kSchemaLine = "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n";

// Builds the six root texts once, in a function-local static that is initialised on the first
// call, and every test reads that shared copy. Roles are numbered 1 to 6 while the array is
// indexed 0 to 5, so role 6 is texts()[5].
const std::array<std::string, 6>& texts() {
  static const std::array<std::string, 6> t = protocol_schema::root_texts<Protocol>();
  return t;
}

// Reads the printed text back, so checks see what is hashed, not the in-memory form.
Value parsed(int root) {
  // Converts the 1-based role number to an index, so parsed(1) reads texts()[0].
  auto v = wire::parse_value(texts()[static_cast<std::size_t>(root - 1)]);
  // A failed parse only records a non-fatal failure. The default Value returned next makes later
  // path lookups come back null, and the ASSERT_NE checks after them stop the test.
  EXPECT_TRUE(v.has_value()) << "root " << root << " does not read back as JSON";
  return v ? *v : Value();
}

// Parses an expectation literal with the same failure convention as parsed(). A malformed literal
// in a table then shows up as a failure quoting that literal, not as a crash.
Value json(std::string_view text) {
  auto v = wire::parse_value(text);
  EXPECT_TRUE(v.has_value()) << "bad expectation: " << text;
  return v ? *v : Value();
}

// Follows a '/'-separated path of member names and array indices.
const Value* at(const Value& v, std::string_view path) {
  // Each step takes the text up to the next '/'. For an array, std::stoul reads the step as a
  // decimal index, and an index past the end gives null. For anything else the step is a member
  // name looked up with find. For example, "$defs/LossArg/oneOf" descends three members, and
  // "oneOf/0" would pick the first array element. An empty path returns v itself.
  const Value* cur = &v;
  while (!path.empty() && cur) {
    const auto slash = path.find('/');
    const std::string step(path.substr(0, slash));
    // With no slash left, this step was the last one: the path empties and the loop ends after it.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (cur->is_array()) {
      const std::size_t i = std::stoul(step);
      cur = i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    } else {
      cur = cur->find(step);
    }
  }
  return cur;
}

// Returns the $defs keys in whatever order the object yields them, so comparing against the
// hand-written byte-ordered lists also pins that order. A root without "$defs" yields an empty
// vector.
std::vector<std::string> def_names(const Value& root) {
  std::vector<std::string> out;
  if (const Value* defs = root.find("$defs"))
    for (const auto& [name, body] : defs->as_object()) out.push_back(name);
  return out;
}

// Role 6 is checked byte for byte: three single-member variants, one of them with a uuid format.
// The raw string ends at the closing brace, so no trailing newline is allowed.
TEST(SchemaProtocol, ServerEventRootIsExact) {
  const std::string expected = std::string("{\n") + std::string(kSchemaLine) +
                               R"(  "title": "SSE",
  "oneOf": [
    {
      "type": "object",
      "properties": {
        "Log": {
          "type": "string"
        }
      },
      "additionalProperties": false,
      "required": [
        "Log"
      ]
    },
    {
      "type": "object",
      "properties": {
        "SessionId": {
          "type": "string",
          "format": "uuid"
        }
      },
      "additionalProperties": false,
      "required": [
        "SessionId"
      ]
    },
    {
      "type": "object",
      "properties": {
        "Error": {
          "type": "string"
        }
      },
      "additionalProperties": false,
      "required": [
        "Error"
      ]
    }
  ]
})";
  // Index 5 is role 6, the "SSE" root.
  EXPECT_EQ(texts()[5], expected);
}

// Roles 1, 2, 5 and 6 are checked for title, variant count, definition names and the order of
// top-level members. Roles 3 and 4 are covered by equality with roles 1 and 2.
TEST(SchemaProtocol, RootsAndTheirDefinitions) {
  // Roles 3 and 4 repeat roles 1 and 2, each built afresh.
  EXPECT_EQ(texts()[0], texts()[2]);
  // Because 3 and 4 must equal 1 and 2, the case table below lists only roles 1, 2, 5 and 6.
  EXPECT_EQ(texts()[1], texts()[3]);

  // Written in byte order of the names. A name that is a prefix of another sorts first, as
  // "FrontRequest" before "FrontRequestWithTag" and "Turn" before "TurnContentFragment".
  const std::vector<std::string> request_defs = {
      "AdapterLoad", "AdapterSave", "AdapterSpawn", "CharToTokenRewardsRequest", "CloneInfRequest",
      "DeallocModelRequest", "DetokenizeRequest", "EmbedImageRequest", "EmbeddingRequest", "FloatArray",
      "Forward", "FrontRequest", "FrontRequestWithTag", "FrontRequestWithoutTag", "GenerateParameters",
      "GenerateRequest", "GetLogsRequest", "GetModelInfoRequest", "GetStatsRequest", "IntArray",
      "Load", "LossArg", "OptimStep", "PostProcessor", "RecipeChatRequest",
      "RecipeTokenizedChatRequest", "Save", "SerializeStringThreadRequest", "SerializeTokenizedThreadRequest",
      "Signals", "Spawn", "SpawnedModelsRequest", "SpeculativeDecodingConfig", "ThreadWithToolsRequest",
      "TokenCreate", "TokenizeRequest", "TokenizeThreadRequest", "TokenizedTurn", "TokensOrString",
      "TrainRequest", "TrainTangents", "Turn", "TurnContentFragment", "TurnWeight", "TurnWeightEnum"};
  // Reply definitions share some names with the request list ("Turn", "TokenizedTurn",
  // "TurnContentFragment"). Each root files its own copy.
  const std::vector<std::string> reply_defs = {
      "ActiveModelsResponse", "CriticalError", "Duration", "EmbedImageResponse", "FinishReason",
      "GenerateResponse", "InferenceResponse", "ModelInfoResponse", "ProgressResponse", "Response",
      "SaveResponse", "SerializedThread", "SpawnResponse", "StatResponse", "Timings",
      "TokenCreateResponse", "TokenizedTurn", "Turn", "TurnContentFragment", "Unit",
      "UnitResult", "Usage", "WorkerError"};
  // These size checks stop an accidental edit of either list from weakening the per-name order
  // checks further down.
  ASSERT_EQ(request_defs.size(), 45u);
  ASSERT_EQ(reply_defs.size(), 23u);

  // One row per root: its role number, the title printed at the top, how many variants its
  // top-level "oneOf" holds, and its expected definition names. An empty list means the root has
  // no "$defs".
  struct Case {
    int root;
    const char* title;
    std::size_t one_of;
    std::vector<std::string> defs;
  } cases[] = {
      {1, "Request", 19, request_defs},
      {2, "Result_of_Response_or_string", 2, reply_defs},
      {5, "CSE", 1, {"JobRequest"}},
      {6, "SSE", 3, {}},
  };
  for (const auto& c : cases) {
    // Tags every failure inside this iteration with the root's title.
    SCOPED_TRACE(c.title);
    // The raw text is used for byte-level checks and the parsed value for structural ones, so both
    // views get tested.
    const std::string& text = texts()[static_cast<std::size_t>(c.root - 1)];
    const Value root = parsed(c.root);
    EXPECT_EQ(def_names(root), c.defs);
    // A root without definitions must omit "$defs" entirely rather than print an empty object.
    EXPECT_EQ(root.contains("$defs"), !c.defs.empty());
    ASSERT_NE(root.find("oneOf"), nullptr);
    // Expected counts: 19 request variants, 2 for the reply (Ok and Err), 1 for role 5 and 3 for
    // role 6.
    EXPECT_EQ(root.find("oneOf")->as_array().size(), c.one_of);
    // Top-level members: "$schema", "title", "oneOf", then "$defs" last.
    const std::string head = std::string("{\n") + std::string(kSchemaLine) + "  \"title\": \"" + c.title +
                             "\",\n  \"oneOf\": [\n";
    // For role 5, for example, the text must start with "{\n", the schema line, then `  "title":
    // "CSE",\n  "oneOf": [\n`. This fixes both the member order and the indentation. Only the
    // first 200 characters are printed on failure.
    EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 200);
    if (!c.defs.empty()) {
      // "$defs" must follow directly after the closing of the "oneOf" array, and its first entry
      // must be the first name in byte order.
      EXPECT_NE(text.find("\n  ],\n  \"$defs\": {\n    \"" + c.defs.front() + "\": {\n"), std::string::npos);
      // The last definition closes at four spaces, then "$defs" at two, then the root brace, with
      // nothing after it.
      EXPECT_TRUE(text.ends_with("\n    }\n  }\n}"));
      // Definitions print in byte order of their names.
      std::size_t last = 0;
      for (const auto& name : c.defs) {
        // Matching a newline, exactly four spaces, the quoted name and ": " hits only keys
        // directly under "$defs". Keys inside the "oneOf" elements sit at six or more spaces.
        const std::size_t pos = text.find("\n    \"" + name + "\": ");
        ASSERT_NE(pos, std::string::npos) << name;
        // Positions must strictly increase, so each name must appear after the one listed before
        // it.
        EXPECT_GT(pos, last) << name;
        last = pos;
      }
    } else {
      // Without definitions, the root closes right after the "oneOf" array.
      EXPECT_TRUE(text.ends_with("\n  ]\n}"));
    }
    // No root text ends in a newline. The fingerprint hashes the texts back to back, so a trailing
    // newline would change it.
    EXPECT_FALSE(text.ends_with("\n"));
  }
}

// The fingerprint must be deterministic, 40 lower-case hex digits, and exactly the SHA-1 of the
// six texts joined together.
TEST(SchemaProtocol, FingerprintIsStableLowerCaseHex) {
  const std::string a = protocol_schema::schema_hash<Protocol>();
  const std::string b = protocol_schema::schema_hash<Protocol>();
  // A SHA-1 digest is 160 bits, which is 40 hex digits.
  ASSERT_EQ(a.size(), 40u);
  // The cast to unsigned char keeps std::isdigit defined for chars with the high bit set.
  // Upper-case 'A' to 'F' is rejected here.
  for (char ch : a) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f')) << a;
  EXPECT_EQ(a, b);
  // The digest covers the six texts back to back, nothing between them.
  std::string all;
  // Joins all six texts in role order, including the repeated roles 3 and 4, with no separator.
  for (const auto& t : texts()) all += t;
  // Any extra separator, or a different order, would make schema_hash differ from this digest.
  EXPECT_EQ(a, protocol_schema::sha1_hex(all));
}

// Checks, variant by variant and in order, the externally tagged "oneOf" lists of the request,
// reply and role-5 roots. A variant's name can differ from the definition its payload refers to,
// as "StringCreate" to GenerateRequest.
TEST(SchemaProtocol, VariantNamesAndPayloads) {
  // path leads from the root to a "oneOf" array. Each pair gives a variant name and the compact
  // JSON of that variant's payload schema.
  struct Case {
    int root;
    const char* path;
    std::vector<std::pair<std::string, std::string>> variants;  // name, compact payload schema
  } cases[] = {
      {1,
       "oneOf",
       {{"Forward", R"({"$ref":"#/$defs/Forward"})"},
        {"Load", R"({"$ref":"#/$defs/Load"})"},
        {"OptimStep", R"({"$ref":"#/$defs/OptimStep"})"},
        {"Save", R"({"$ref":"#/$defs/Save"})"},
        {"Signals", R"({"$ref":"#/$defs/Signals"})"},
        {"Spawn", R"({"$ref":"#/$defs/Spawn"})"},
        {"AdapterSpawn", R"({"$ref":"#/$defs/AdapterSpawn"})"},
        {"AdapterSave", R"({"$ref":"#/$defs/AdapterSave"})"},
        {"AdapterLoad", R"({"$ref":"#/$defs/AdapterLoad"})"},
        {"StringCreate", R"({"$ref":"#/$defs/GenerateRequest"})"},
        {"TokenCreate", R"({"$ref":"#/$defs/TokenCreate"})"},
        {"TrainRequest", R"({"$ref":"#/$defs/TrainRequest"})"},
        {"TrainTangents", R"({"$ref":"#/$defs/TrainTangents"})"},
        {"DeallocModel", R"({"$ref":"#/$defs/DeallocModelRequest"})"},
        {"CloneInf", R"({"$ref":"#/$defs/CloneInfRequest"})"},
        {"EmbeddingRequest", R"({"$ref":"#/$defs/EmbeddingRequest"})"},
        {"FrontRequest", R"({"$ref":"#/$defs/FrontRequest"})"},
        {"EmbedImageRequest", R"({"$ref":"#/$defs/EmbedImageRequest"})"},
        {"GetLogs", R"({"$ref":"#/$defs/GetLogsRequest"})"}}},
      {1,
       "$defs/FrontRequestWithTag/oneOf",
       {{"Tokenize", R"({"$ref":"#/$defs/TokenizeRequest"})"},
        {"Detokenize", R"({"$ref":"#/$defs/DetokenizeRequest"})"},
        {"TokenizeThread", R"({"$ref":"#/$defs/TokenizeThreadRequest"})"},
        {"GetStats", R"({"$ref":"#/$defs/GetStatsRequest"})"},
        {"SerializeStringThread", R"({"$ref":"#/$defs/SerializeStringThreadRequest"})"},
        {"SerializeTokenizedThread", R"({"$ref":"#/$defs/SerializeTokenizedThreadRequest"})"},
        {"ChatRequest", R"({"$ref":"#/$defs/RecipeChatRequest"})"},
        {"TokenizedChatRequest", R"({"$ref":"#/$defs/RecipeTokenizedChatRequest"})"},
        {"CharToTokenRewards", R"({"$ref":"#/$defs/CharToTokenRewardsRequest"})"},
        {"GetModelInfoRequest", R"({"$ref":"#/$defs/GetModelInfoRequest"})"}}},
      {1,
       "$defs/FrontRequestWithoutTag/oneOf",
       {{"SpawnedModels", R"({"$ref":"#/$defs/SpawnedModelsRequest"})"},
        {"ThreadWithTools", R"({"$ref":"#/$defs/ThreadWithToolsRequest"})"},
        {"CheckExternalModelConnectivity", R"({"$ref":"#/$defs/Spawn"})"}}},
      {1,
       "$defs/LossArg/oneOf",
       {{"Floats", R"({"$ref":"#/$defs/FloatArray"})"},
        {"Ints", R"({"$ref":"#/$defs/IntArray"})"},
        {"Float", R"({"type":"number","format":"float"})"},
        {"Int", R"({"type":"integer","format":"uint32","minimum":0})"}}},
      {2,
       "$defs/Response/oneOf",
       {{"IntArray", R"({"type":"array","items":{"type":"integer","format":"uint32","minimum":0}})"},
        {"FloatArray", R"({"type":"array","items":{"type":"number","format":"float"}})"},
        {"Progress", R"({"$ref":"#/$defs/ProgressResponse"})"},
        {"CreateResponse", R"({"$ref":"#/$defs/GenerateResponse"})"},
        {"StringResponse", R"({"type":"string"})"},
        {"Result", R"({"$ref":"#/$defs/UnitResult"})"},
        {"SpawnResponse", R"({"$ref":"#/$defs/SpawnResponse"})"},
        {"CriticalError", R"({"$ref":"#/$defs/CriticalError"})"},
        {"TokenCreateResponse", R"({"$ref":"#/$defs/TokenCreateResponse"})"},
        {"CommandCompleted",
         R"({"type":"object","properties":{"model_tag":{"type":"string"},
             "dp_rank":{"type":"integer","format":"uint","minimum":0}},"required":["model_tag","dp_rank"]})"},
        {"InferenceResponse", R"({"$ref":"#/$defs/InferenceResponse"})"},
        {"ActiveModels", R"({"$ref":"#/$defs/ActiveModelsResponse"})"},
        {"Stats", R"({"$ref":"#/$defs/StatResponse"})"},
        {"TokenizedTurns", R"({"type":"array","items":{"$ref":"#/$defs/TokenizedTurn"}})"},
        {"SerializedThread", R"({"$ref":"#/$defs/SerializedThread"})"},
        {"ImageEmbedResponse", R"({"$ref":"#/$defs/EmbedImageResponse"})"},
        {"ModelInfoResponse", R"({"$ref":"#/$defs/ModelInfoResponse"})"},
        {"SaveResponse", R"({"$ref":"#/$defs/SaveResponse"})"},
        {"Turns", R"({"type":"array","items":{"$ref":"#/$defs/Turn"}})"}}},
      {5, "oneOf", {{"JobRequest", R"({"$ref":"#/$defs/JobRequest"})"}}},
  };
  // Each row is compared element by element, so both the number of variants and their order are
  // fixed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Value root = parsed(c.root);
    // A missing path gives null and stops this test through the ASSERT below.
    const Value* one_of = at(root, c.path);
    ASSERT_NE(one_of, nullptr);
    ASSERT_EQ(one_of->as_array().size(), c.variants.size());
    for (std::size_t i = 0; i < c.variants.size(); ++i) {
      const auto& [name, payload] = c.variants[i];
      // Rebuilds the wrapper every tagged variant is expected to have. For "StringCreate" this is
      // {"type":"object","additionalProperties":false,"properties":{"StringCreate":{"$ref":"#/$defs/GenerateRequest"}},"required":["StringCreate"]}.
      Value element = wire::Object{{"type", "object"}, {"additionalProperties", false}};
      // Puts the expected payload under the variant's own name, as the single property.
      element["properties"][name] = json(payload);
      element["required"] = wire::Array{Value(name)};
      // The comparison is between values, so the order of object members does not matter here;
      // PrintedFragments checks that order separately. Failures report the index and the variant
      // name.
      EXPECT_EQ(one_of->as_array()[i], element) << i << " " << name;
    }
  }
}

// Whole definitions (or sub-schemas), compared as JSON values: member order of
// objects is free here, array order ("required", "enum", "oneOf") is not.
TEST(SchemaProtocol, DefinitionBodies) {
  // Each row gives a role, a path to a whole definition or a sub-schema, and the expected JSON.
  // Rows can target "required" or a single property, so large records are checked piece by piece.
  struct Case {
    int root;
    const char* path;
    const char* expected;
  } cases[] = {
      {1, "$defs/Save",
       R"({"type":"object","properties":{
             "save_path":{"type":"string"},
             "model_tag":{"type":"string"},
             "inference_only":{"type":"boolean"},
             "model_key":{"type":["string","null"]},
             "project":{"type":"string"},
             "draft_target":{"type":["string","null"],"default":null},
             "num_draft_steps":{"type":["integer","null"],"format":"uint32","minimum":0,"default":null}},
           "required":["save_path","model_tag","inference_only","project"]})"},
      {1, "$defs/Spawn/required",
       R"(["model_tag","pp","dp","tokenizer","tokenizer_pretrained","kv_cache_len","max_seqlen_train",
           "max_seqlen_inf","num_adapters","max_tokens_in_inf_batch","max_tokens_in_train_batch",
           "is_bidirectional","is_trainable","override_with_scalar_head","vocab_size"])"},
      {1, "$defs/Spawn/properties/ranks", R"({"type":["array","null"],"items":{"type":"integer","format":"uint32","minimum":0}})"},
      {1, "$defs/Spawn/properties/vocab_size", R"({"type":"integer","format":"uint","minimum":0})"},
      {1, "$defs/Spawn/properties/spec_dec", R"({"anyOf":[{"$ref":"#/$defs/SpeculativeDecodingConfig"},{"type":"null"}]})"},
      {1, "$defs/SpeculativeDecodingConfig",
       R"({"type":"object","properties":{
             "draft_model_path":{"type":["string","null"]},
             "num_draft_steps":{"type":"integer","format":"uint32","minimum":0},
             "draft_model_tag":{"type":["string","null"]},
             "target_model_tag":{"type":["string","null"]},
             "concurrent_models_buffers":{"type":["array","null"],"items":{"type":"string"}}},
           "required":["num_draft_steps"]})"},
      {1, "$defs/ThreadWithToolsRequest", R"({"$ref":"#/$defs/RecipeChatRequest"})"},
      {1, "$defs/SpawnedModelsRequest", R"({"type":"object"})"},
      {1, "$defs/Signals", R"({"type":"string","enum":["Exit","SimulateWorkerError","DeallocAll"]})"},
      {1, "$defs/PostProcessor", R"({"type":"string","enum":["Logits","Logprobs","Score"]})"},
      {1, "$defs/TurnWeightEnum", R"({"type":"string","enum":["LastToken","PerToken","Normalized"]})"},
      {1, "$defs/AdapterSave/properties/adapter_idx", R"({"type":"integer","format":"int"})"},
      {1, "$defs/AdapterSave/required", R"(["save_path","backbone_model_tag","inference_only","adapter_idx"])"},
      {1, "$defs/Forward",
       R"({"type":"object","properties":{
             "model_tag":{"type":"string"},
             "tokens":{"type":"array","items":{"type":"integer","format":"uint32","minimum":0}},
             "image_tokens":{"type":"array","items":{"type":"array","maxItems":2,"minItems":2,"prefixItems":[
               {"type":"integer","format":"uint32","minimum":0},
               {"type":"array","items":{"type":"number","format":"float"}}]}},
             "post_processor":{"$ref":"#/$defs/PostProcessor"},
             "adapter_idx":{"type":["integer","null"],"format":"int"}},
           "required":["model_tag","tokens","image_tokens","post_processor"]})"},
      {1, "$defs/TrainRequest/properties/loss_args", R"({"type":"object","additionalProperties":{"$ref":"#/$defs/LossArg"}})"},
      {1, "$defs/EmbedImageRequest/properties/image",
       R"({"type":"array","items":{"type":"integer","format":"uint8","maximum":255,"minimum":0}})"},
      {1, "$defs/SerializeTokenizedThreadRequest/properties/tokenized_turns",
       R"({"type":"array","items":{"type":"array","maxItems":2,"minItems":2,
           "prefixItems":[{"$ref":"#/$defs/TokenizedTurn"},{"$ref":"#/$defs/TurnWeight"}]}})"},
      {1, "$defs/GenerateRequest",
       R"({"type":"object","properties":{
             "prompt":{"type":"string"},
             "model_tag":{"type":"string"},
             "create_params":{"$ref":"#/$defs/GenerateParameters","default":{
               "stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,
               "top_p":1.0,"max_ttft_ms":300000,"tool_uris":[]}},
             "streaming":{"description":"if `true` the response will be a stream","type":"boolean","default":false},
             "adapter_idx":{"type":["integer","null"],"format":"int"}},
           "required":["prompt","model_tag"]})"},
      {1, "$defs/GenerateParameters",
       R"({"type":"object","properties":{
             "stop_sequences":{"type":"array","items":{"type":"string"},"default":[]},
             "max_num_tokens":{"type":["integer","null"],"format":"uint32","minimum":0},
             "min_num_tokens":{"type":"integer","format":"uint32","minimum":0,"default":0},
             "temperature":{"type":"number","format":"float","default":1.0},
             "top_p":{"type":"number","format":"float","default":1.0},
             "max_ttft_ms":{"type":"integer","format":"uint64","minimum":0,"default":300000},
             "tool_uris":{"type":"array","items":{"type":"string"},"default":[]}}})"},
      {1, "$defs/TurnContentFragment",
       R"({"oneOf":[
             {"type":"object","properties":{"Text":{"type":"string"}},"required":["Text"],"additionalProperties":false},
             {"type":"object","properties":{"Image":{"type":"array","items":
               {"type":"integer","format":"uint8","maximum":255,"minimum":0}}},
              "required":["Image"],"additionalProperties":false}]})"},
      {2, "oneOf",
       R"([{"type":"object","properties":{"Ok":{"$ref":"#/$defs/Response"}},"required":["Ok"]},
           {"type":"object","properties":{"Err":{"type":"string"}},"required":["Err"]}])"},
      {2, "$defs/Timings",
       R"({"type":"object","properties":{
             "kv_cache_allocated":{"anyOf":[{"$ref":"#/$defs/Duration"},{"type":"null"}]},
             "ttft_from_creation":{"$ref":"#/$defs/Duration"},
             "ttft_from_cache_allocation":{"anyOf":[{"$ref":"#/$defs/Duration"},{"type":"null"}]},
             "tbt":{"anyOf":[{"$ref":"#/$defs/Duration"},{"type":"null"}]},
             "spec_dec_acceptance_rate":{"type":["number","null"],"format":"float"}},
           "required":["ttft_from_creation"]})"},
      {2, "$defs/Duration",
       R"({"type":"object","properties":{
             "nanos":{"type":"integer","format":"uint32","minimum":0},
             "secs":{"type":"integer","format":"uint64","minimum":0}},
           "required":["secs","nanos"]})"},
      {2, "$defs/TokenCreateResponse/properties/timings", R"({"$ref":"#/$defs/Timings"})"},
      {2, "$defs/TokenCreateResponse/required", R"(["data","timings","finish_reason"])"},
      {2, "$defs/GenerateResponse/properties/timings", R"({"anyOf":[{"$ref":"#/$defs/Timings"},{"type":"null"}]})"},
      {2, "$defs/GenerateResponse/properties/uuid", R"({"type":["string","null"],"format":"uuid"})"},
      {2, "$defs/GenerateResponse/required", R"(["completion","finish_reason"])"},
      {2, "$defs/UnitResult",
       R"({"oneOf":[{"type":"string","enum":["Ok"]},
           {"type":"object","properties":{"Error":{"$ref":"#/$defs/WorkerError"}},"required":["Error"],
            "additionalProperties":false}]})"},
      {2, "$defs/Unit", R"({"type":"string","enum":["Elements"]})"},
      {2, "$defs/FinishReason", R"({"type":"string","enum":["stop","length","running","timeout"]})"},
      {2, "$defs/InferenceResponse",
       R"js({"type":"object","description":"Response from an inference command, optionally containing logits",
           "properties":{
             "model_tag":{"type":"string"},
             "dp_rank":{"type":"integer","format":"uint","minimum":0},
             "tp_rank":{"description":"TP rank of the responding worker (used to order logit shards)",
                        "type":"integer","format":"uint","minimum":0},
             "logits":{"description":"Logits returned if respond_logits was set in the inference command",
                       "type":["array","null"],"items":{"type":"number","format":"float"}}},
           "required":["model_tag","dp_rank","tp_rank"]})js"},
      {2, "$defs/SpawnResponse",
       R"({"type":"object","properties":{"kv_caches":{"type":["array","null"],"items":
           {"type":"array","maxItems":2,"minItems":2,"prefixItems":[{"type":"string"},{"type":"integer","format":"int32"}]}}}})"},
      {2, "$defs/Usage",
       R"({"type":"object","properties":{
             "completion_tokens":{"type":"integer","format":"uint32","minimum":0},
             "prompt_tokens":{"type":"integer","format":"uint32","minimum":0},
             "usage_id":{"type":["string","null"],"format":"uuid"}},
           "required":["completion_tokens","prompt_tokens"]})"},
      {2, "$defs/ProgressResponse/properties/unit", R"({"$ref":"#/$defs/Unit"})"},
      {2, "$defs/StatResponse/required", R"(["num_output_tokens","num_input_tokens","num_trained_tokens"])"},
      {2, "$defs/TokenizedTurn/required", R"(["role","content","patch_indices","patches"])"},
      {5, "$defs/JobRequest",
       R"({"type":"object","properties":{"num_gpus":{"type":"integer","format":"uint","minimum":0}},
           "required":["num_gpus"]})"},
  };
  // An unresolved path stops the test at the ASSERT. A mismatch prints the actual sub-schema as
  // compact text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Value root = parsed(c.root);
    const Value* got = at(root, c.path);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, json(c.expected)) << wire::to_text(*got);
  }

  // Counts the tables fix: Spawn has 24 properties; records whose every field
  // may be absent carry no "required" at all.
  const Value req = parsed(1);
  const Value rep = parsed(2);
  // Spawn's "required" lists 15 names, so 9 of its 24 properties are optional or defaulted.
  EXPECT_EQ(at(req, "$defs/Spawn/properties")->as_object().size(), 24u);
  // A record whose fields may all be absent has no "required" member at all, not an empty array,
  // so at() returns null.
  EXPECT_EQ(at(req, "$defs/GenerateParameters/required"), nullptr);
  EXPECT_EQ(at(rep, "$defs/SpawnResponse/required"), nullptr);
  // A request with no fields prints only "type": "object", with no "properties" member.
  EXPECT_EQ(at(req, "$defs/SpawnedModelsRequest/properties"), nullptr);
}

// Where order is part of the text (keyword order, members of a plain default
// object, the indentation under "$defs"), the printed bytes themselves.
TEST(SchemaProtocol, PrintedFragments) {
  // Each fragment starts with a newline and ends with ",\n" or an open line. This anchors it to
  // whole lines at their exact indentation. The fragments pin orders that value comparison cannot
  // see: the default object for create_params sorts its keys (max_num_tokens before top_p), while
  // "default" comes after "format" and before "minimum" and "items".
  struct Case {
    int root;
    const char* fragment;
  } cases[] = {
      // A default object is a plain value: members in byte order of their names.
      {1, R"(
        "create_params": {
          "$ref": "#/$defs/GenerateParameters",
          "default": {
            "max_num_tokens": null,
            "max_ttft_ms": 300000,
            "min_num_tokens": 0,
            "stop_sequences": [],
            "temperature": 1.0,
            "tool_uris": [],
            "top_p": 1.0
          }
        },
)"},
      {1, R"(
        "streaming": {
          "description": "if `true` the response will be a stream",
          "type": "boolean",
          "default": false
        }
      },
      "required": [
        "prompt",
        "model_tag"
      ]
    },
)"},
      {1, R"(
        "max_ttft_ms": {
          "type": "integer",
          "format": "uint64",
          "default": 300000,
          "minimum": 0
        },
)"},
      {1, R"(
        "stop_sequences": {
          "type": "array",
          "default": [],
          "items": {
            "type": "string"
          }
        },
        "temperature": {
          "type": "number",
          "format": "float",
          "default": 1.0
        },
)"},
      {1, R"(
        "num_draft_steps": {
          "type": [
            "integer",
            "null"
          ],
          "format": "uint32",
          "default": null,
          "minimum": 0
        },
)"},
      {1, R"(
    "ThreadWithToolsRequest": {
      "$ref": "#/$defs/RecipeChatRequest"
    },
)"},
      {1, R"(
    "SpawnedModelsRequest": {
      "type": "object"
    },
)"},
      {2, R"(
    "Duration": {
      "type": "object",
      "properties": {
        "nanos": {
          "type": "integer",
          "format": "uint32",
          "minimum": 0
        },
        "secs": {
          "type": "integer",
          "format": "uint64",
          "minimum": 0
        }
      },
      "required": [
        "secs",
        "nanos"
      ]
    },
)"},
      {2, R"(
    "InferenceResponse": {
      "description": "Response from an inference command, optionally containing logits",
      "type": "object",
      "properties": {
        "dp_rank": {
)"},
      {2, R"(
        "kv_cache_allocated": {
          "anyOf": [
            {
              "$ref": "#/$defs/Duration"
            },
            {
              "type": "null"
            }
          ]
        },
)"},
      {2, R"(
    "UnitResult": {
      "oneOf": [
        {
          "type": "string",
          "enum": [
            "Ok"
          ]
        },
        {
          "type": "object",
          "properties": {
            "Error": {
              "$ref": "#/$defs/WorkerError"
            }
          },
          "additionalProperties": false,
          "required": [
            "Error"
          ]
        }
      ]
    },
)"},
      // The reply root's own variants carry no "additionalProperties".
      {2, R"(
  "oneOf": [
    {
      "type": "object",
      "properties": {
        "Ok": {
          "$ref": "#/$defs/Response"
        }
      },
      "required": [
        "Ok"
      ]
    },
)"},
  };
  // A plain substring search over the printed text, so a fragment matches only if every byte,
  // including spaces and line breaks, is the same.
  for (const auto& c : cases) {
    const std::string& text = texts()[static_cast<std::size_t>(c.root - 1)];
    // On failure, the whole missing fragment is printed next to the role number.
    EXPECT_NE(text.find(c.fragment), std::string::npos) << "root " << c.root << " lacks:" << c.fragment;
  }
}

}  // namespace
