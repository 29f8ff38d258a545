// The commands sent to the model server: binary bytes and JSON texts written
// out by hand from the protocol's layout rules (one table row per value), the
// Spawn constructor's derived limits, and the shortened and masked debug forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "logging/log.hpp"
#include "tolvasen_shared/requests.hpp"

namespace {

namespace rq = tolvasen_shared::requests;
using wire::f32;
using wire::u32;

// "0D 02 61 62" -> bytes. Blanks separate bytes; anything else is a test bug.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

using codec_fixtures::bin;
using codec_fixtures::json;

// The default GenerateParameters: no stop sequences, no token limit, minimum
// 0, temperature and top_p 1.0, 300000 ms, no tool addresses.
constexpr std::string_view kDefaultParamsBin = "00 00 00 00 00 80 3F 00 00 80 3F E0 A7 12 00";
constexpr std::string_view kDefaultParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
    R"("max_ttft_ms":300000,"tool_uris":[]})";
constexpr std::string_view kDefaultParamsDebug =
    "GenerateParameters { stop_sequences: [], max_num_tokens: None, min_num_tokens: 0, temperature: 1.0, "
    "top_p: 1.0, serialized_python: \"\", max_ttft_ms: 300000, tool_uris: [], resolved_tools: None, "
    "recursion_depth: 0 }";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty() && !p.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string sjoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::vector<u32> iota_u32(u32 first, std::size_t n) {
  std::vector<u32> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Keeps DEFAULT_MAX_TOKENS_IN_INF_BATCH unset during a test and captures the
// module's warnings.
class SpawnTest : public ::testing::Test {
 protected:
  static std::vector<std::pair<std::string, std::string>>& warnings() {
    static std::vector<std::pair<std::string, std::string>> w;
    return w;
  }
  static void capture(std::string_view target, logging::Level level, std::string_view message, void*) {
    if (level == logging::Level::Warn) warnings().emplace_back(std::string(target), std::string(message));
  }

  void SetUp() override {
    if (const char* v = std::getenv(kVar)) saved_env_ = v;
    unsetenv(kVar);
    warnings().clear();
    logging::set_test_sink(&capture, nullptr);
  }
  void TearDown() override {
    logging::set_test_sink(nullptr, nullptr);
    if (saved_env_)
      setenv(kVar, saved_env_->c_str(), 1);
    else
      unsetenv(kVar);
  }

  // A spawn with the limits under test and fixed values elsewhere.
  static rq::Spawn spawn(u32 kv_cache_len, u32 max_seqlen_train, std::optional<u32> inf_batch,
                         std::optional<u32> train_batch, std::optional<std::string> api_key = std::nullopt) {
    return rq::Spawn::new_without_ranks("m", std::nullopt, "p", 2, 1, 1, "t", true, kv_cache_len, max_seqlen_train,
                                        0, inf_batch, train_batch, false, std::nullopt, std::move(api_key),
                                        std::nullopt, std::nullopt);
  }

  static constexpr const char* kVar = "DEFAULT_MAX_TOKENS_IN_INF_BATCH";

 private:
  std::optional<std::string> saved_env_;
};

// The spawn(1024, 512, none, none) above: tp 2, pp 1, dp 1, tokenizer "t"
// pretrained, kv 1024, seqlen train and inf 512, inference budget 1024, train
// budget 512, every optional absent, vocab_size 0.
constexpr std::string_view kSpawnBin =
    "01 6D 00 01 01 70 01 02 01 01 01 74 01 80 08 80 04 80 04 00 80 08 80 04 00 00 00 00 00 00 00 00 00 00";
constexpr std::string_view kSpawnJson =
    R"({"model_tag":"m","model_config":null,"model_path":"p","tp":2,"pp":1,"dp":1,"tokenizer":"t",)"
    R"("tokenizer_pretrained":true,"kv_cache_len":1024,"max_seqlen_train":512,"max_seqlen_inf":512,)"
    R"("num_adapters":0,"max_tokens_in_inf_batch":1024,"max_tokens_in_train_batch":512,)"
    R"("is_bidirectional":false,"is_trainable":false,"spawn_lora":null,"override_with_scalar_head":false,)"
    R"("api_key":null,"ranks":null,"vocab_size":0,"extra_params":null,"spec_dec":null,"endpoint":null})";

// ===========================================================================
// Binary and JSON encodings

// One value's writers and readers, whatever its type.
struct Codec {
  std::function<std::vector<std::uint8_t>()> to_bin;
  std::function<std::string()> to_json;
  // Reads the encoding back and writes what was read.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const std::vector<std::uint8_t>&)> bin_again;
  std::function<std::expected<std::string, std::string>(std::string_view)> json_again;
};

template <class T>
Codec codec(T value) {
  auto v = std::make_shared<const T>(std::move(value));
  return {
      [v] { return bin(*v); },
      [v] { return json(*v); },
      [](const std::vector<std::uint8_t>& bytes) -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto back = wire::from_binary<T>(bytes);
        if (!back) return std::unexpected(std::string(wire::binary_error_text(back.error())));
        return bin(*back);
      },
      [](std::string_view text) -> std::expected<std::string, std::string> {
        auto back = wire::from_json<T>(text);
        if (!back) return std::unexpected(back.error().text());
        return json(*back);
      },
  };
}

// A value with its bytes and JSON text written out by hand. A row may pin only
// one of the two (the other left empty) when the case is about that form.
struct Golden {
  const char* name;
  Codec value;
  std::string bytes;
  std::string text;
  bool text_reads_back = true;  // false: the text drops what a reader needs (non-finite floats)
};

// Writes each form, compares it with the hand-written one, and reads the
// hand-written one back to the same value.
void check_golden(const Golden& g) {
  SCOPED_TRACE(g.name);
  if (!g.bytes.empty()) {
    const auto want = hex(g.bytes);
    EXPECT_EQ(hex_of(g.value.to_bin()), hex_of(want)) << "written";
    auto again = g.value.bin_again(want);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(hex_of(*again), hex_of(want)) << "read back and written again";
  }
  if (!g.text.empty()) {
    EXPECT_EQ(g.value.to_json(), g.text) << "written";
    if (g.text_reads_back) {
      auto again = g.value.json_again(g.text);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(*again, g.text) << "read back and written again";
    }
  }
}

rq::Request front(rq::FrontRequestWithTag r) { return rq::Request{rq::FrontRequest{std::move(r)}}; }
rq::Request front(rq::FrontRequestWithoutTag r) { return rq::Request{rq::FrontRequest{std::move(r)}}; }

TEST(RequestEncoding, Commands) {
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const f32 inf = std::numeric_limits<f32>::infinity();
  const rq::Forward forward{"m", {1, 300}, {{7, {1.0f}}}, rq::PostProcessor::Logprobs(), std::nullopt};
  auto forward_with_adapter = [&](std::optional<wire::isize> idx) {
    rq::Forward f = forward;
    f.adapter_idx = idx;
    return f;
  };
  auto one_black_pixel = [] {
    auto img = std::make_shared<images::Image>();
    img->width = 1;
    img->height = 1;
    img->layout = images::PixelLayout::Rgb8;
    img->samples = std::vector<std::uint8_t>{0, 0, 0};
    return img;
  };
  auto token_create_with_local_settings = [] {
    rq::TokenCreate t{"m", {}, {}, std::nullopt, {}, {}, false};
    t.create_params.serialized_python = "anything";
    t.create_params.recursion_depth = 7;
    t.create_params.resolved_tools.emplace();
    return t;
  };
  auto spawn_with_every_optional = [] {
    rq::Spawn s;
    s.model_tag = "m";
    s.model_config = "c";
    s.model_path = "p";
    s.tp = 1;
    s.pp = 2;
    s.dp = 3;
    s.tokenizer = "t";
    s.tokenizer_pretrained = false;
    s.kv_cache_len = 4;
    s.max_seqlen_train = 5;
    s.max_seqlen_inf = 6;
    s.num_adapters = 7;
    s.max_tokens_in_inf_batch = 8;
    s.max_tokens_in_train_batch = 9;
    s.is_bidirectional = true;
    s.is_trainable = true;
    s.spawn_lora = true;
    s.override_with_scalar_head = true;
    s.api_key = "k";
    s.ranks = std::vector<u32>{0, 1};
    s.vocab_size = 128;
    s.extra_params = "e";
    s.spec_dec = rq::SpeculativeDecodingConfig{"d", 4, std::nullopt, "t", std::vector<std::string>{"a", "b"}};
    s.endpoint = "u";
    return s;
  };

  const Golden cases[] = {
      // Signals: the command index, then the unit variant.
      {"Signals Exit", codec(rq::Request{rq::Signals::Exit()}), "04 00", R"({"Signals":"Exit"})"},
      {"Signals SimulateWorkerError", codec(rq::Request{rq::Signals::SimulateWorkerError()}), "04 01",
       R"({"Signals":"SimulateWorkerError"})"},
      {"Signals DeallocAll", codec(rq::Request{rq::Signals::DeallocAll()}), "04 02", R"({"Signals":"DeallocAll"})"},

      // Single-tag commands.
      {"DeallocModel one letter", codec(rq::Request{rq::DeallocModelRequest{"m"}}), "0D 01 6D", ""},
      {"DeallocModel", codec(rq::Request{rq::DeallocModelRequest{"ab"}}), "0D 02 61 62",
       R"({"DeallocModel":{"model_tag":"ab"}})"},
      {"GetLogs", codec(rq::Request{rq::GetLogsRequest{"m"}}), "12 01 6D", R"({"GetLogs":{"model_tag":"m"}})"},

      // Forward: index 0, tag, tokens [1, 300], one image token (7, [1.0]),
      // Logprobs, then the adapter.
      {"Forward", codec(rq::Request{forward}), "00 01 6D 02 01 AC 02 01 07 01 00 00 80 3F 01 00",
       R"({"Forward":{"model_tag":"m","tokens":[1,300],"image_tokens":[[7,[1.0]]],)"
       R"("post_processor":"Logprobs","adapter_idx":null}})"},
      {"Forward adapter 0", codec(forward_with_adapter(0)), "01 6D 02 01 AC 02 01 07 01 00 00 80 3F 01 01 00", ""},
      {"Forward adapter -1", codec(forward_with_adapter(-1)), "01 6D 02 01 AC 02 01 07 01 00 00 80 3F 01 01 01", ""},
      {"Forward adapter 3", codec(forward_with_adapter(3)), "",
       R"({"model_tag":"m","tokens":[1,300],"image_tokens":[[7,[1.0]]],)"
       R"("post_processor":"Logprobs","adapter_idx":3})"},
      // Every key is written even when empty.
      {"Forward empty Logits", codec(rq::Forward{"", {}, {}, rq::PostProcessor::Logits(), std::nullopt}),
       "00 00 00 00 00",
       R"({"model_tag":"","tokens":[],"image_tokens":[],"post_processor":"Logits","adapter_idx":null})"},
      {"Forward empty Logprobs", codec(rq::Forward{"", {}, {}, rq::PostProcessor::Logprobs(), std::nullopt}),
       "00 00 00 01 00",
       R"({"model_tag":"","tokens":[],"image_tokens":[],"post_processor":"Logprobs","adapter_idx":null})"},
      {"Forward empty Score", codec(rq::Forward{"", {}, {}, rq::PostProcessor::Score(), std::nullopt}),
       "00 00 00 02 00",
       R"({"model_tag":"","tokens":[],"image_tokens":[],"post_processor":"Score","adapter_idx":null})"},

      // The load path comes before the tag.
      {"Load", codec(rq::Request{rq::Load{"p", "m"}}), "01 01 70 01 6D",
       R"({"Load":{"load_path":"p","model_tag":"m"}})"},

      // OptimStep: the floats first, then step, tag, adapter; step is a 64-bit varint.
      {"OptimStep", codec(rq::Request{rq::OptimStep{0.5f, 0.0f, 1.0f, 300, "m", 2}}),
       "02 00 00 00 3F 00 00 00 00 00 00 80 3F AC 02 01 6D 01 04",
       R"({"OptimStep":{"lr":0.5,"wd":0.0,"max_grad_norm":1.0,"step":300,"model_tag":"m","adapter_idx":2}})"},
      {"OptimStep largest step",
       codec(rq::OptimStep{1.0f, 1.0f, 1.0f, std::numeric_limits<wire::u64>::max(), "", std::nullopt}),
       "00 00 80 3F 00 00 80 3F 00 00 80 3F FF FF FF FF FF FF FF FF FF 01 00 00", ""},
      // Non-finite floats are null in JSON; the binary encoding keeps the bits.
      {"OptimStep non-finite", codec(rq::OptimStep{nan, inf, -inf, 1, "m", std::nullopt}),
       "00 00 C0 7F 00 00 80 7F 00 00 80 FF 01 01 6D 00",
       R"({"lr":null,"wd":null,"max_grad_norm":null,"step":1,"model_tag":"m","adapter_idx":null})", false},
      {"LossArg non-finite", codec(rq::LossArg{nan}), "", R"({"Float":null})", false},

      // Save: save_path, model_tag, inference_only, model_key, project,
      // draft_target, num_draft_steps.
      {"Save", codec(rq::Request{rq::Save{"s", "m", true, std::nullopt, "p", "d", 3}}),
       "03 01 73 01 6D 01 00 01 70 01 01 64 01 03",
       R"({"Save":{"save_path":"s","model_tag":"m","inference_only":true,"model_key":null,"project":"p",)"
       R"("draft_target":"d","num_draft_steps":3}})"},
      {"Save to a model name", codec(rq::Save{"model_name://x", "m", false, "k", "", std::nullopt, std::nullopt}),
       "0E 6D 6F 64 65 6C 5F 6E 61 6D 65 3A 2F 2F 78 01 6D 00 01 01 6B 00 00 00", ""},

      // Adapter records.
      {"AdapterSpawn", codec(rq::Request{rq::AdapterSpawn{"b", "a", std::nullopt, 1}}), "06 01 62 01 61 00 01 02",
       R"({"AdapterSpawn":{"backbone_tag":"b","adapter_tag":"a","model_path":null,"adapter_idx":1}})"},
      {"AdapterSpawn with path", codec(rq::Request{rq::AdapterSpawn{"b", "a", "x", std::nullopt}}),
       "06 01 62 01 61 01 01 78 00", ""},
      // adapter_idx is a plain isize here: -1 is the zigzag byte 01, with no presence byte.
      {"AdapterSave", codec(rq::Request{rq::AdapterSave{"s", "b", false, -1, std::nullopt}}),
       "07 01 73 01 62 00 01 00",
       R"({"AdapterSave":{"save_path":"s","backbone_model_tag":"b","inference_only":false,"adapter_idx":-1,)"
       R"("model_key":null}})"},
      {"AdapterSave with key", codec(rq::Request{rq::AdapterSave{"s", "b", true, 64, "k"}}),
       "07 01 73 01 62 01 80 01 01 01 6B", ""},
      {"AdapterLoad", codec(rq::Request{rq::AdapterLoad{"l", "b", 5}}), "08 01 6C 01 62 0A",
       R"({"AdapterLoad":{"load_path":"l","backbone_model_tag":"b","adapter_idx":5}})"},

      // StringCreate carries the generate request.
      {"StringCreate streaming", codec(rq::Request{rq::GenerateRequest{"hi", "m", {}, true, 3}}),
       cat({"09 02 68 69 01 6D", kDefaultParamsBin, "01 01 06"}), ""},
      {"StringCreate", codec(rq::Request{rq::GenerateRequest{"hi", "m", {}, false, std::nullopt}}),
       cat({"09 02 68 69 01 6D", kDefaultParamsBin, "00 00"}),
       sjoin({R"({"StringCreate":{"prompt":"hi","model_tag":"m","create_params":)", kDefaultParamsJson,
              R"(,"streaming":false,"adapter_idx":null}})"})},

      // TokenCreate: tag, prompt, create_params, adapter_idx, patch_indices,
      // patches, stream_answer.
      {"TokenCreate", codec(rq::Request{rq::TokenCreate{"m", {5}, {}, std::nullopt, {2}, {{0.5f}}, true}}),
       cat({"0A 01 6D 01 05", kDefaultParamsBin, "00 01 02 01 01 00 00 00 3F 01"}),
       sjoin({R"({"TokenCreate":{"model_tag":"m","prompt":[5],"create_params":)", kDefaultParamsJson,
              R"(,"adapter_idx":null,"patch_indices":[2],"patches":[[0.5]],"stream_answer":true}})"})},
      // Only the wire fields of the settings are carried.
      {"TokenCreate local settings", codec(token_create_with_local_settings()),
       cat({"01 6D 00", kDefaultParamsBin, "00 00 00 00"}), ""},

      // Loss arguments.
      {"LossArg no floats", codec(rq::LossArg{rq::FloatArray{}}), "00 00", R"({"Floats":{"data":[]}})"},
      {"LossArg floats", codec(rq::LossArg{rq::FloatArray{{1.0f, -2.0f}}}), "00 02 00 00 80 3F 00 00 00 C0",
       R"({"Floats":{"data":[1.0,-2.0]}})"},
      {"LossArg no ints", codec(rq::LossArg{rq::IntArray{}}), "01 00", R"({"Ints":{"data":[]}})"},
      {"LossArg ints", codec(rq::LossArg{rq::IntArray{{1, 128}}}), "01 02 01 80 01", R"({"Ints":{"data":[1,128]}})"},
      {"LossArg float", codec(rq::LossArg{0.5f}), "02 00 00 00 3F", R"({"Float":0.5})"},
      {"LossArg int", codec(rq::LossArg{300u}), "03 AC 02", R"({"Int":300})"},
      {"LossArg zero", codec(rq::LossArg{0u}), "03 00", R"({"Int":0})"},

      // Training.
      {"TrainRequest with loss args",
       codec(rq::Request{
           rq::TrainRequest{"m", {1, 2}, {}, {1.0f, 0.0f}, "q", std::nullopt, {{"a", rq::LossArg{0.5f}}}, {0, 2}}}),
       "0B 01 6D 02 01 02 00 02 00 00 80 3F 00 00 00 00 01 71 00 01 01 61 02 00 00 00 3F 02 00 02",
       R"({"TrainRequest":{"model_tag":"m","tokens":[1,2],"image_tokens":[],"loss_target":[1.0,0.0],)"
       R"("loss_qualifier":"q","adapter_idx":null,"loss_args":{"a":{"Float":0.5}},"cum_lens":[0,2]}})"},
      {"TrainRequest without loss args", codec(rq::TrainRequest{"", {}, {{7, {1.0f}}}, {}, "", 1, {}, {}}),
       "00 00 01 07 01 00 00 80 3F 00 00 01 02 00 00",
       R"({"model_tag":"","tokens":[],"image_tokens":[[7,[1.0]]],"loss_target":[],)"
       R"("loss_qualifier":"","adapter_idx":1,"loss_args":{},"cum_lens":[]})"},
      {"TrainTangents", codec(rq::Request{rq::TrainTangents{"m", {1}, std::nullopt, {}, {}, {0.5f}, {9}}}),
       "0C 01 6D 01 01 00 00 00 01 00 00 00 3F 01 09",
       R"({"TrainTangents":{"model_tag":"m","prompt":[1],"adapter_idx":null,"patch_indices":[],"patches":[],)"
       R"("tangents":[0.5],"targets":[9]}})"},

      {"CloneInf", codec(rq::Request{rq::CloneInfRequest{"a", "a_clone_1", std::nullopt, -2}}),
       "0E 01 61 09 61 5F 63 6C 6F 6E 65 5F 31 00 01 03",
       R"({"CloneInf":{"source_model_tag":"a","target_model_tag":"a_clone_1","src_adapter_idx":null,)"
       R"("dst_adapter_idx":-2}})"},

      // Embeddings of tokens, text or an image.
      {"Embedding of tokens",
       codec(rq::Request{rq::EmbeddingRequest{"m", rq::TokensOrString{std::vector<u32>{1, 200}}, std::nullopt}}),
       "0F 01 6D 00 02 01 C8 01 00",
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"Tokens":[1,200]},"adapter_idx":null}})"},
      {"Embedding of text", codec(rq::Request{rq::EmbeddingRequest{"m", rq::TokensOrString{std::string("x")}, 0}}),
       "0F 01 6D 01 01 78 01 00",
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"String":"x"},"adapter_idx":0}})"},
      // The image goes as QOI bytes: "qoif", width 1, height 1, 3 channels,
      // colour space 0; the one pixel equals the initial previous pixel, so it
      // is a run of 1 (C0); then the end marker.
      {"EmbedImage", codec(rq::Request{rq::EmbedImageRequest{"m", one_black_pixel()}}),
       "11 01 6D 17 71 6F 69 66 00 00 00 01 00 00 00 01 03 00 C0 00 00 00 00 00 00 00 01",
       R"({"EmbedImageRequest":{"model_tag":"m","image":[113,111,105,102,0,0,0,1,0,0,0,1,3,0,192,)"
       R"(0,0,0,0,0,0,0,1]}})"},

      {"Spawn with every optional", codec(spawn_with_every_optional()),
       "01 6D 01 01 63 01 01 70 01 01 02 03 01 74 00 04 05 06 07 08 09 01 01 01 01 01 01 01 6B "
       "01 02 00 01 80 01 01 01 65 "
       "01 01 01 64 04 00 01 01 74 01 02 01 61 01 62 "
       "01 01 75",
       R"({"model_tag":"m","model_config":"c","model_path":"p","tp":1,"pp":2,"dp":3,"tokenizer":"t",)"
       R"("tokenizer_pretrained":false,"kv_cache_len":4,"max_seqlen_train":5,"max_seqlen_inf":6,)"
       R"("num_adapters":7,"max_tokens_in_inf_batch":8,"max_tokens_in_train_batch":9,)"
       R"("is_bidirectional":true,"is_trainable":true,"spawn_lora":true,"override_with_scalar_head":true,)"
       R"("api_key":"k","ranks":[0,1],"vocab_size":128,"extra_params":"e",)"
       R"("spec_dec":{"draft_model_path":"d","num_draft_steps":4,"draft_model_tag":null,)"
       R"("target_model_tag":"t","concurrent_models_buffers":["a","b"]},"endpoint":"u"})"},
  };
  for (const auto& c : cases) check_golden(c);
}

TEST(RequestEncoding, FrontRequests) {
  const rq::TokenizedTurn assistant = rq::TokenizedTurn::assistant({});
  const rq::TurnWeight last_token{rq::TurnWeightEnum::LastToken, 2.0f};
  const rq::RecipeChatRequest empty_user_chat{"m", {rq::Turn::user("")}, {}, true};
  const std::string empty_user_chat_bytes = cat({"01 6D 01 04 75 73 65 72 01 00 00", kDefaultParamsBin, "01"});
  const rq::RecipeChatRequest hi_chat{"m", {rq::Turn::user("hi")}, {}, false};
  const std::string hi_chat_json =
      sjoin({R"({"model_tag":"m","turns":[{"role":"user","content":[{"Text":"hi"}]}],"create_params":)",
             kDefaultParamsJson, R"(,"stream":false})"});
  // The tokenized chat names its list "turns"; the tokenized serialisation "tokenized_turns".
  const std::string tokenized_turn = R"({"role":"assistant","content":[4],"patch_indices":[],"patches":[]})";

  const Golden cases[] = {
      // Model requests.
      {"Tokenize", codec(front(rq::TokenizeRequest{"m", "hi"})), "10 00 00 01 6D 02 68 69", ""},
      {"Tokenize quoted", codec(front(rq::TokenizeRequest{"m", "a\"b"})), "",
       R"({"FrontRequest":{"ModelReq":{"Tokenize":{"model_tag":"m","data":"a\"b"}}}})"},
      {"Detokenize", codec(front(rq::DetokenizeRequest{"m", {1, 2}})), "10 00 01 01 6D 02 01 02", ""},
      {"Detokenize one", codec(front(rq::DetokenizeRequest{"m", {3}})), "",
       R"({"FrontRequest":{"ModelReq":{"Detokenize":{"model_tag":"m","data":[3]}}}})"},
      {"TokenizeThread", codec(front(rq::TokenizeThreadRequest{"m", {rq::Turn::user("")}})),
       "10 00 02 01 6D 01 04 75 73 65 72 01 00 00", ""},
      {"TokenizeThread hi", codec(front(rq::TokenizeThreadRequest{"m", {rq::Turn::user("hi")}})), "",
       R"({"FrontRequest":{"ModelReq":{"TokenizeThread":{"model_tag":"m",)"
       R"("turns":[{"role":"user","content":[{"Text":"hi"}]}]}}}})"},
      {"GetStats", codec(front(rq::GetStatsRequest{"m"})), "10 00 03 01 6D",
       R"({"FrontRequest":{"ModelReq":{"GetStats":{"model_tag":"m"}}}})"},
      {"SerializeStringThread",
       codec(front(rq::SerializeStringThreadRequest{"m", {{rq::Turn::user(""), rq::TurnWeight{}}}})),
       "10 00 04 01 6D 01 04 75 73 65 72 01 00 00 01 00 00 80 3F", ""},
      {"SerializeTokenizedThread", codec(front(rq::SerializeTokenizedThreadRequest{"m", {{assistant, last_token}}})),
       "10 00 05 01 6D 01 09 61 73 73 69 73 74 61 6E 74 00 00 00 00 00 00 00 40", ""},
      {"Chat without turns", codec(front(rq::RecipeChatRequest{"m", {}, {}, true})),
       cat({"10 00 06 01 6D 00", kDefaultParamsBin, "01"}), ""},
      {"Chat", codec(front(rq::FrontRequestWithTag{empty_user_chat})), cat({"10 00 06", empty_user_chat_bytes}),
       ""},
      {"Chat hi", codec(front(rq::FrontRequestWithTag{hi_chat})), "",
       sjoin({R"({"FrontRequest":{"ModelReq":{"ChatRequest":)", hi_chat_json, "}}}"})},
      {"TokenizedChat", codec(front(rq::RecipeTokenizedChatRequest{"m", {assistant}, {}, false})),
       cat({"10 00 07 01 6D 01 09 61 73 73 69 73 74 61 6E 74 00 00 00", kDefaultParamsBin, "00"}), ""},
      {"CharToTokenRewards", codec(front(rq::CharToTokenRewardsRequest{"m", "ab", {1.0f}})),
       "10 00 08 01 6D 02 61 62 01 00 00 80 3F", ""},
      {"CharToTokenRewards two", codec(front(rq::CharToTokenRewardsRequest{"m", "ab", {0.5f, 1.0f}})), "",
       R"({"FrontRequest":{"ModelReq":{"CharToTokenRewards":{"model_tag":"m","text":"ab",)"
       R"("char_rewards":[0.5,1.0]}}}})"},
      {"GetModelInfo", codec(front(rq::GetModelInfoRequest{"m"})), "10 00 09 01 6D",
       R"({"FrontRequest":{"ModelReq":{"GetModelInfoRequest":{"model_tag":"m"}}}})"},

      // General requests.
      {"SpawnedModels", codec(front(rq::FrontRequestWithoutTag{rq::SpawnedModelsRequest{}})), "10 01 00",
       R"({"FrontRequest":{"GeneralReq":{"SpawnedModels":{}}}})"},
      // The wrapper adds nothing to the chat request it carries.
      {"ThreadWithTools", codec(front(rq::FrontRequestWithoutTag{rq::ThreadWithToolsRequest{empty_user_chat}})),
       cat({"10 01 01", empty_user_chat_bytes}), ""},
      {"ThreadWithTools hi", codec(front(rq::FrontRequestWithoutTag{rq::ThreadWithToolsRequest{hi_chat}})), "",
       sjoin({R"({"FrontRequest":{"GeneralReq":{"ThreadWithTools":)", hi_chat_json, "}}}"})},

      // The bodies on their own.
      {"TokenizedChat body",
       codec(rq::RecipeTokenizedChatRequest{"m", {rq::TokenizedTurn::assistant({4})}, {}, true}), "",
       sjoin({R"({"model_tag":"m","turns":[)", tokenized_turn, R"(],"create_params":)", kDefaultParamsJson,
              R"(,"stream":true})"})},
      {"SerializeTokenizedThread body",
       codec(rq::SerializeTokenizedThreadRequest{"m", {{rq::TokenizedTurn::assistant({4}), rq::TurnWeight{}}}}), "",
       sjoin({R"({"model_tag":"m","tokenized_turns":[[)", tokenized_turn, R"(,{"flavor":"PerToken","mult":1.0}]]})"})},
      {"SerializeStringThread body",
       codec(rq::SerializeStringThreadRequest{"m", {{rq::Turn::user(""), rq::TurnWeight{}}}}), "",
       R"({"model_tag":"m","turns":[[{"role":"user","content":[{"Text":""}]},{"flavor":"PerToken","mult":1.0}]]})"},
  };
  for (const auto& c : cases) check_golden(c);
}

TEST(RequestEncoding, TrainRequestLossArgsAreASetOfEntries) {
  // The receiver treats the entries as a set: check each entry's bytes and the
  // count, whatever order the map writes them in.
  rq::TrainRequest t{"", {}, {}, {}, "", std::nullopt, {{"b", rq::LossArg{3u}}, {"a", rq::LossArg{rq::IntArray{{1}}}}}, {}};
  const auto bytes = bin(t);
  const auto prefix = hex("00 00 00 00 00 00 02");
  const auto entry_a = hex("01 61 01 01 01");
  const auto entry_b = hex("01 62 03 03");
  const auto suffix = hex("00");
  ASSERT_EQ(bytes.size(), prefix.size() + entry_a.size() + entry_b.size() + suffix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()));
  auto rest = std::vector<std::uint8_t>(bytes.begin() + prefix.size(), bytes.end() - 1);
  auto ab = entry_a;
  ab.insert(ab.end(), entry_b.begin(), entry_b.end());
  auto ba = entry_b;
  ba.insert(ba.end(), entry_a.begin(), entry_a.end());
  EXPECT_TRUE(rest == ab || rest == ba) << hex_of(rest);
  EXPECT_EQ(bytes.back(), 0x00);
}

TEST(RequestEncoding, EmbedImageWithoutPixelsFailsToEncode) {
  auto empty = std::make_shared<images::Image>();
  empty->layout = images::PixelLayout::Rgb8;
  empty->samples = std::vector<std::uint8_t>{};
  rq::Request r{rq::EmbedImageRequest{"m", empty}};
  auto b = wire::to_binary(r);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), wire::BinaryError::WriteFailed);
  auto j = wire::to_json(r);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), "Failed writing image to buffer");
}

// ---------------------------------------------------------------------------
// Spawn

TEST_F(SpawnTest, ConstructorRecordBinaryAndJson) {
  const rq::Spawn s = spawn(1024, 512, std::nullopt, std::nullopt);
  check_golden({"command", codec(rq::Request{s}), cat({"05", kSpawnBin}), sjoin({R"({"Spawn":)", kSpawnJson, "}"})});
  check_golden({"connectivity check", codec(front(rq::FrontRequestWithoutTag{s})), cat({"10 01 02", kSpawnBin}),
                sjoin({R"({"FrontRequest":{"GeneralReq":{"CheckExternalModelConnectivity":)", kSpawnJson, "}}}"})});
}

TEST_F(SpawnTest, ConstructorCopiesGivenFieldsAndFixesTheRest) {
  rq::SpeculativeDecodingConfig sd{std::nullopt, 2, "draft", std::nullopt, std::nullopt};
  const rq::Spawn s = rq::Spawn::new_without_ranks("tag", "cfg", std::nullopt, 4, 2, 3, "tok", false, 2048, 1024, 5,
                                                   512, 4096, true, "extra", "key", sd, "https://x");
  EXPECT_EQ(s.model_tag, "tag");
  EXPECT_EQ(s.model_config, "cfg");
  EXPECT_EQ(s.model_path, std::nullopt);
  EXPECT_EQ(s.tp, 4u);
  EXPECT_EQ(s.pp, 2u);
  EXPECT_EQ(s.dp, 3u);
  EXPECT_EQ(s.tokenizer, "tok");
  EXPECT_FALSE(s.tokenizer_pretrained);
  EXPECT_EQ(s.kv_cache_len, 2048u);
  EXPECT_EQ(s.max_seqlen_train, 1024u);
  EXPECT_EQ(s.max_seqlen_inf, 1024u);
  EXPECT_EQ(s.num_adapters, 5u);
  EXPECT_EQ(s.max_tokens_in_inf_batch, 512u);
  EXPECT_EQ(s.max_tokens_in_train_batch, 4096u);
  EXPECT_FALSE(s.is_bidirectional);
  EXPECT_TRUE(s.is_trainable);
  EXPECT_EQ(s.spawn_lora, std::nullopt);
  EXPECT_FALSE(s.override_with_scalar_head);
  EXPECT_EQ(s.api_key, "key");
  EXPECT_EQ(s.ranks, std::nullopt);
  EXPECT_EQ(s.vocab_size, 0u);
  EXPECT_EQ(s.extra_params, "extra");
  ASSERT_TRUE(s.spec_dec.has_value());
  EXPECT_EQ(s.spec_dec->num_draft_steps, 2u);
  EXPECT_EQ(s.spec_dec->draft_model_tag, "draft");
  EXPECT_EQ(s.endpoint, "https://x");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SpawnTest, DerivedLimits) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    u32 kv, seqlen;
    std::optional<u32> inf, train;
    u32 want_seqlen_train, want_seqlen_inf, want_inf, want_train;
    bool warns;
  };
  const Case cases[] = {
      {"no train budget: both hold the sequence length", nullptr, 8192, 4096, std::nullopt, std::nullopt, 4096,
       4096, 4096, 4096, false},
      {"smaller train budget limits the training length only", nullptr, 8192, 4096, std::nullopt, 2048, 2048, 4096,
       4096, 2048, true},
      {"larger train budget is kept", nullptr, 8192, 4096, std::nullopt, 8192, 4096, 4096, 4096, 8192, false},
      {"equal train budget does not warn", nullptr, 8192, 4096, std::nullopt, 4096, 4096, 4096, 4096, 4096, false},
      {"cache smaller than the default budget", nullptr, 1024, 512, std::nullopt, std::nullopt, 512, 512, 1024, 512,
       false},
      {"default budget smaller than the cache", nullptr, 131072, 512, std::nullopt, std::nullopt, 512, 512, 4096, 512,
       false},
      {"cache bounds the inference length", nullptr, 1024, 4096, std::nullopt, std::nullopt, 4096, 1024, 1024, 4096,
       false},
      {"given inference budget bounded by the cache", nullptr, 65536, 512, 100000, std::nullopt, 512, 512, 65536, 512,
       false},
      {"given inference budget below the cache", nullptr, 65536, 512, 100, std::nullopt, 512, 512, 100, 512, false},
      {"environment budget", "8192", 131072, 512, std::nullopt, std::nullopt, 512, 512, 8192, 512, false},
      {"environment budget with plus sign", "+8192", 131072, 512, std::nullopt, std::nullopt, 512, 512, 8192, 512,
       false},
      {"environment budget zero", "0", 131072, 512, std::nullopt, std::nullopt, 512, 512, 0, 512, false},
      {"malformed environment budget", " 8192", 131072, 512, std::nullopt, std::nullopt, 512, 512, 4096, 512, false},
      {"given budget wins over the environment", "8192", 131072, 512, 300, std::nullopt, 512, 512, 300, 512, false},
      {"zero train budget", nullptr, 8192, 4096, std::nullopt, 0, 0, 4096, 4096, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env)
      setenv(kVar, c.env, 1);
    else
      unsetenv(kVar);
    warnings().clear();
    const rq::Spawn s = spawn(c.kv, c.seqlen, c.inf, c.train);
    EXPECT_EQ(s.max_seqlen_train, c.want_seqlen_train);
    EXPECT_EQ(s.max_seqlen_inf, c.want_seqlen_inf);
    EXPECT_EQ(s.max_tokens_in_inf_batch, c.want_inf);
    EXPECT_EQ(s.max_tokens_in_train_batch, c.want_train);
    EXPECT_EQ(s.kv_cache_len, c.kv);
    EXPECT_EQ(warnings().size(), c.warns ? 1u : 0u);
  }
}

TEST_F(SpawnTest, TrainBudgetWarningText) {
  const rq::Spawn s = spawn(8192, 4096, std::nullopt, 2048);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].first, "tolvasen_shared::requests");
  EXPECT_EQ(warnings()[0].second, "m: max_seqlen_train will be limited by max_tokens_in_train_batch 2048<4096");
  EXPECT_EQ(s.max_seqlen_train, 2048u);
}

// ===========================================================================
// Debug forms

TEST(RequestDebug, ForwardShortensTokensAndImageTokens) {
  rq::Forward f{"m", iota_u32(1, 12), {}, rq::PostProcessor::Logprobs(), std::nullopt};
  EXPECT_EQ(wire::debug_string(f),
            "Forward { model_tag: \"m\", tokens: [1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12), image_tokens: [], "
            "post_processor: Logprobs, adapter_idx: None }");
  EXPECT_EQ(wire::debug_string(rq::Request{f}),
            "Forward(Forward { model_tag: \"m\", tokens: [1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12), "
            "image_tokens: [], post_processor: Logprobs, adapter_idx: None })");

  rq::Forward g{"m", {1, 2}, {{7, std::vector<f32>(768, 0.5f)}}, rq::PostProcessor::Score(), 3};
  EXPECT_EQ(wire::debug_string(g),
            "Forward { model_tag: \"m\", tokens: [1, 2], image_tokens: [(7, Vec<f32>(len=768))], "
            "post_processor: Score, adapter_idx: Some(3) }");
}

TEST(RequestDebug, ForwardPrettyForm) {
  rq::Forward f{"m", {1, 2}, {}, rq::PostProcessor::Score(), 3};
  EXPECT_EQ(wire::debug_pretty(f),
            "Forward {\n"
            "    model_tag: \"m\",\n"
            "    tokens: [1, 2],\n"
            "    image_tokens: [],\n"
            "    post_processor: Score,\n"
            "    adapter_idx: Some(\n"
            "        3,\n"
            "    ),\n"
            "}");
}

TEST(RequestDebug, TokenCreateShortensPromptAndPatches) {
  rq::TokenCreate t{"m", iota_u32(1, 11), {}, -1, {4}, std::vector<std::vector<f32>>(4, {1.0f}), true};
  EXPECT_EQ(wire::debug_string(t),
            sjoin({"TokenCreate { model_tag: \"m\", prompt: [1, 2, 3, 4, 5, ..., 7, 8, 9, 10, 11] (len=11), "
                   "create_params: ",
                   kDefaultParamsDebug,
                   ", adapter_idx: Some(-1), patch_indices: [4], patches: [...] (len=4), stream_answer: true }"}));
}

TEST(RequestDebug, TrainRequestShortensListsButNotLossArgs) {
  rq::TrainRequest t{"m",
                     {1, 2},
                     {{7, {1.0f}}},
                     {1.0f, 0.0f},
                     "quenlith.loss/dpo_loss",
                     std::nullopt,
                     {{"beta", rq::LossArg{0.1f}}, {"ids", rq::LossArg{rq::IntArray{{1, 2}}}}},
                     {0, 2}};
  EXPECT_EQ(wire::debug_string(t),
            "TrainRequest { model_tag: \"m\", tokens: [1, 2], image_tokens: [(7, Vec<f32>(len=1))], "
            "loss_target: [1.000, 0.000], loss_qualifier: \"quenlith.loss/dpo_loss\", adapter_idx: None, "
            "loss_args: {\"beta\": Float(0.1), \"ids\": Ints(IntArray([1, 2]))}, cum_lens: [0, 2] }");
}

TEST(RequestDebug, TrainTangentsShortensEveryList) {
  rq::TrainTangents t{"m", {1}, std::nullopt, {}, {{0.5f}}, {0.25f, -1.0f}, iota_u32(0, 11)};
  EXPECT_EQ(wire::debug_string(t),
            "TrainTangents { model_tag: \"m\", prompt: [1], adapter_idx: None, patch_indices: [], "
            "patches: [[0.500]], tangents: [0.250, -1.000], targets: [0, 1, 2, 3, 4, ..., 6, 7, 8, 9, 10] (len=11) }");
}

TEST(RequestDebug, ShortenedTextIsShownWithoutQuotes) {
  EXPECT_EQ(wire::debug_string(rq::TokenizeRequest{"m", "say \"hi\""}),
            "TokenizeRequest { model_tag: \"m\", data: say \"hi\" }");
  EXPECT_EQ(wire::debug_string(rq::TokenizeRequest{"m", std::string(150, 'x')}),
            sjoin({"TokenizeRequest { model_tag: \"m\", data: ", std::string(100, 'x'), "... (150 chars) }"}));
}

TEST(RequestDebug, TokensOrString) {
  EXPECT_EQ(wire::debug_string(rq::EmbeddingRequest{"m", rq::TokensOrString{iota_u32(1, 12)}, 1}),
            "EmbeddingRequest { model_tag: \"m\", tokens_or_str: Tokens([1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] "
            "(len=12)), adapter_idx: Some(1) }");
  EXPECT_EQ(wire::debug_string(rq::TokensOrString{std::string("hello")}), "String(hello)");
  EXPECT_EQ(wire::debug_string(rq::TokensOrString{std::string(120, 'y')}),
            sjoin({"String(", std::string(100, 'y'), "... (120 chars))"}));
  EXPECT_EQ(wire::debug_string(rq::TokensOrString{std::vector<u32>{}}), "Tokens([])");
}

TEST(RequestDebug, IntArrayAndFloatArray) {
  std::vector<f32> twelve(12);
  for (std::size_t i = 0; i < 12; ++i) twelve[i] = static_cast<f32>(i + 1);
  EXPECT_EQ(wire::debug_string(rq::IntArray{iota_u32(1, 12)}),
            "IntArray([1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12))");
  EXPECT_EQ(wire::debug_string(rq::FloatArray{twelve}),
            "FloatArray([1.000, 2.000, 3.000, 4.000, 5.000, ..., 8.000, 9.000, 10.000, 11.000, 12.000])");
  EXPECT_EQ(wire::debug_string(rq::FloatArray{{0.5f}}), "FloatArray([0.500])");
  EXPECT_EQ(wire::debug_string(rq::IntArray{}), "IntArray([])");

  const struct {
    rq::LossArg arg;
    std::string_view text;
  } cases[] = {
      {rq::LossArg{rq::FloatArray{{0.5f}}}, "Floats(FloatArray([0.500]))"},
      {rq::LossArg{rq::IntArray{{3}}}, "Ints(IntArray([3]))"},
      {rq::LossArg{0.5f}, "Float(0.5)"},
      {rq::LossArg{1e-5f}, "Float(1e-5)"},
      {rq::LossArg{300u}, "Int(300)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::debug_string(c.arg), c.text);
}

TEST(RequestDebug, GeneralRulesForTheOtherRequests) {
  const struct {
    rq::Request req;
    std::string text;
  } cases[] = {
      {rq::Signals::DeallocAll(), "Signals(DeallocAll)"},
      {rq::Load{"p", "m"}, "Load(Load { load_path: \"p\", model_tag: \"m\" })"},
      {rq::OptimStep{0.001f, 0.0f, 1.0f, 3, "m", std::nullopt},
       "OptimStep(OptimStep { lr: 0.001, wd: 0.0, max_grad_norm: 1.0, step: 3, model_tag: \"m\", adapter_idx: None })"},
      {rq::Save{"s", "m", true, std::nullopt, "p", "d", 2},
       "Save(Save { save_path: \"s\", model_tag: \"m\", inference_only: true, model_key: None, project: \"p\", "
       "draft_target: Some(\"d\"), num_draft_steps: Some(2) })"},
      {rq::AdapterSave{"s", "b", false, -1, std::nullopt},
       "AdapterSave(AdapterSave { save_path: \"s\", backbone_model_tag: \"b\", inference_only: false, "
       "adapter_idx: -1, model_key: None })"},
      {rq::DeallocModelRequest{"m"}, "DeallocModel(DeallocModelRequest { model_tag: \"m\" })"},
      {rq::CloneInfRequest{"a", "b", 1, std::nullopt},
       "CloneInf(CloneInfRequest { source_model_tag: \"a\", target_model_tag: \"b\", src_adapter_idx: Some(1), "
       "dst_adapter_idx: None })"},
      {rq::GetLogsRequest{"m"}, "GetLogs(GetLogsRequest { model_tag: \"m\" })"},
      {rq::GenerateRequest{"p", "m", {}, false, std::nullopt},
       sjoin({"StringCreate(GenerateRequest { prompt: p, model_tag: \"m\", create_params: ", kDefaultParamsDebug,
              ", streaming: false, adapter_idx: None })"})},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::debug_string(c.req), c.text);
}

TEST(RequestDebug, FrontRequestsInFull) {
  const struct {
    rq::Request req;
    std::string text;
  } cases[] = {
      {front(rq::FrontRequestWithoutTag{rq::SpawnedModelsRequest{}}),
       "FrontRequest(GeneralReq(SpawnedModels(SpawnedModelsRequest)))"},
      {front(rq::FrontRequestWithTag{rq::GetStatsRequest{"m"}}),
       "FrontRequest(ModelReq(GetStats(GetStatsRequest { model_tag: \"m\" })))"},
      {front(rq::FrontRequestWithTag{rq::DetokenizeRequest{"m", iota_u32(1, 12)}}),
       "FrontRequest(ModelReq(Detokenize(DetokenizeRequest { model_tag: \"m\", "
       "data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] })))"},
      {front(rq::FrontRequestWithTag{rq::CharToTokenRewardsRequest{"m", "ab", {1.0f, 0.5f}}}),
       "FrontRequest(ModelReq(CharToTokenRewards(CharToTokenRewardsRequest { model_tag: \"m\", text: \"ab\", "
       "char_rewards: [1.0, 0.5] })))"},
      {front(rq::FrontRequestWithTag{
           rq::SerializeStringThreadRequest{"m", {{rq::Turn::user("hi"), rq::TurnWeight{}}}}}),
       "FrontRequest(ModelReq(SerializeStringThread(SerializeStringThreadRequest { model_tag: \"m\", "
       "turns: [(Turn { role: \"user\", content: [Text(\"hi\")] }, TurnWeight { flavor: PerToken, mult: 1.0 })] "
       "})))"},
      {front(rq::FrontRequestWithTag{rq::RecipeTokenizedChatRequest{
           "m", {rq::TokenizedTurn{"user", iota_u32(0, 11), {}, {}}}, {}, false}}),
       sjoin({"FrontRequest(ModelReq(TokenizedChatRequest(RecipeTokenizedChatRequest { model_tag: \"m\", "
              "turns: [TokenizedTurn { role: \"user\", content: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], "
              "patch_indices: [], patches: [] }], create_params: ",
              kDefaultParamsDebug, ", stream: false })))"})},
      {front(rq::FrontRequestWithoutTag{rq::ThreadWithToolsRequest{{"m", {rq::Turn::user("hi")}, {}, true}}}),
       sjoin({"FrontRequest(GeneralReq(ThreadWithTools(ThreadWithToolsRequest(RecipeChatRequest { model_tag: \"m\", "
              "turns: [Turn { role: \"user\", content: [Text(\"hi\")] }], create_params: ",
              kDefaultParamsDebug, ", stream: true }))))"})},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::debug_string(c.req), c.text);
}

TEST(RequestDebug, EmbedImageShowsNoPixels) {
  auto img = std::make_shared<images::Image>();
  img->width = 1;
  img->height = 1;
  img->layout = images::PixelLayout::Rgb8;
  img->samples = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(wire::debug_string(rq::EmbedImageRequest{"m", img}),
            "EmbedImageRequest { model_tag: \"m\", image: Image }");
}

// ---------------------------------------------------------------------------
// The provider key never reaches a debug form

TEST_F(SpawnTest, ApiKeyIsMaskedInBothDebugForms) {
  const std::string key = "sk-live-SECRET-4711";
  const rq::Spawn s = spawn(1024, 512, std::nullopt, std::nullopt, key);
  EXPECT_EQ(wire::debug_string(s),
            "Spawn { model_tag: \"m\", model_config: None, model_path: Some(\"p\"), tp: Some(2), pp: 1, dp: 1, "
            "tokenizer: \"t\", tokenizer_pretrained: true, kv_cache_len: 1024, max_seqlen_train: 512, "
            "max_seqlen_inf: 512, num_adapters: 0, max_tokens_in_inf_batch: 1024, max_tokens_in_train_batch: 512, "
            "is_bidirectional: false, is_trainable: false, spawn_lora: None, override_with_scalar_head: false, "
            "api_key: Some(\"***\"), ranks: None, vocab_size: 0, extra_params: None, spec_dec: None, endpoint: None }");
  const std::string pretty = wire::debug_pretty(s);
  EXPECT_NE(pretty.find("\n    api_key: Some(\n        \"***\",\n    ),\n"), std::string::npos) << pretty;

  const rq::Request as_command{s};
  const rq::Request as_check = front(rq::FrontRequestWithoutTag{s});
  for (const std::string& text : {wire::debug_string(s), pretty, wire::debug_string(as_command),
                                  wire::debug_pretty(as_command), wire::debug_string(as_check),
                                  wire::debug_pretty(as_check)}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("api_key: Some("), std::string::npos) << text;
  }

  // The wire still carries the key: the server needs it.
  EXPECT_NE(json(s).find(R"("api_key":"sk-live-SECRET-4711")"), std::string::npos);
  const auto bytes = bin(s);
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), key.begin(), key.end()), bytes.end());
}

TEST_F(SpawnTest, EndpointCredentialsAreMaskedInBothDebugForms) {
  rq::Spawn s;
  s.endpoint = "https://user:s3cret@llm.example/v1";
  EXPECT_NE(wire::debug_string(s).find(R"(endpoint: Some("https://***@llm.example/v1") })"), std::string::npos)
      << wire::debug_string(s);
  EXPECT_NE(wire::debug_pretty(s).find("\n    endpoint: Some(\n        \"https://***@llm.example/v1\",\n    ),\n"),
            std::string::npos)
      << wire::debug_pretty(s);
  const rq::Request as_command{s};
  for (const std::string& text : {wire::debug_string(as_command), wire::debug_pretty(as_command)})
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(json(s).find(R"("endpoint":"https://user:s3cret@llm.example/v1")"), std::string::npos);

  s.endpoint = "https://llm.example/v1?user=a@b";
  EXPECT_NE(wire::debug_string(s).find(R"(endpoint: Some("https://llm.example/v1?user=a@b") })"), std::string::npos);
  s.endpoint.reset();
  EXPECT_NE(wire::debug_string(s).find("endpoint: None }"), std::string::npos);
}

TEST_F(SpawnTest, AbsentApiKeyIsNone) {
  const rq::Spawn s = spawn(1024, 512, std::nullopt, std::nullopt);
  EXPECT_NE(wire::debug_string(s).find(", api_key: None, ranks: None,"), std::string::npos);
  EXPECT_NE(wire::debug_pretty(s).find("\n    api_key: None,\n"), std::string::npos);
}

TEST_F(SpawnTest, EmptyOrOddApiKeyIsStillMasked) {
  for (const std::string& key : {std::string(), std::string("a\nb"), std::string(1000, 'k')}) {
    rq::Spawn s;
    s.api_key = key;
    const std::string text = wire::debug_string(s);
    EXPECT_NE(text.find("api_key: Some(\"***\"),"), std::string::npos) << text;
    EXPECT_EQ(text.find("a\\nb"), std::string::npos) << text;
    EXPECT_EQ(text.find("kk"), std::string::npos) << text;
  }
}

}  // namespace
