// The commands this client sends to the model server.
//
// Each record and enum below is described once for the wire codecs; field
// order is wire order and variant order is the binary variant index, so
// neither may be rearranged without breaking the protocol fingerprint.
//
// The debug forms of the records that carry token ids, floats or long texts
// shorten those fields (see utils/format.hpp): the session renders every
// request before sending it, whatever its size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "images/image.hpp"
#include "shared_types/generation.hpp"
#include "tolvasen_shared/turns.hpp"
#include "tolvasen_shared/utils/format.hpp"
#include "wire/wire.hpp"

namespace tolvasen_shared::requests {

using wire::f32;
using wire::isize;
using wire::u32;
using wire::u64;
using wire::usize;

using GenerateParameters = shared::types::GenerateParameters;
using GenerateRequest = shared::types::GenerateRequest;

// A patch index paired with its patch vector.
using ImageToken = std::pair<u32, std::vector<f32>>;

// ---------------------------------------------------------------------------
// Small enums and values inside commands

// What a forward pass returns. Variants in order: Logits, Logprobs, Score.
struct PostProcessor : std::variant<std::monostate, std::monostate, std::monostate> {
  using variant::variant;
  static PostProcessor Logits() { return PostProcessor{std::in_place_index<0>}; }
  static PostProcessor Logprobs() { return PostProcessor{std::in_place_index<1>}; }
  static PostProcessor Score() { return PostProcessor{std::in_place_index<2>}; }
};

// Control signals. Variants in order: Exit, SimulateWorkerError, DeallocAll.
struct Signals : std::variant<std::monostate, std::monostate, std::monostate> {
  using variant::variant;
  static Signals Exit() { return Signals{std::in_place_index<0>}; }
  static Signals SimulateWorkerError() { return Signals{std::in_place_index<1>}; }
  static Signals DeallocAll() { return Signals{std::in_place_index<2>}; }
};

// Input of an embedding: token ids (Tokens) or a text (String).
struct TokensOrString : std::variant<std::vector<u32>, std::string> {
  using variant::variant;
};

struct FloatArray {
  std::vector<f32> data;
};

struct IntArray {
  std::vector<u32> data;
};

// A named argument of a loss. Variants in order: Floats, Ints, Float, Int.
struct LossArg : std::variant<FloatArray, IntArray, f32, u32> {
  using variant::variant;
};

// ---------------------------------------------------------------------------
// Spawn

struct SpeculativeDecodingConfig {
  std::optional<std::string> draft_model_path;
  u32 num_draft_steps = 0;
  std::optional<std::string> draft_model_tag;
  std::optional<std::string> target_model_tag;
  std::optional<std::vector<std::string>> concurrent_models_buffers;
};

struct Spawn {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  std::optional<u32> tp;
  u32 pp = 0;
  u32 dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  u32 kv_cache_len = 0;
  u32 max_seqlen_train = 0;
  u32 max_seqlen_inf = 0;
  u32 num_adapters = 0;
  u32 max_tokens_in_inf_batch = 0;
  u32 max_tokens_in_train_batch = 0;
  bool is_bidirectional = false;
  bool is_trainable = false;
  std::optional<bool> spawn_lora;
  bool override_with_scalar_head = false;
  // Credential of an outside provider: masked in the debug form.
  std::optional<std::string> api_key;
  std::optional<std::vector<u32>> ranks;
  usize vocab_size = 0;
  std::optional<std::string> extra_params;
  std::optional<SpeculativeDecodingConfig> spec_dec;
  std::optional<std::string> endpoint;

  // The spawn the model builder sends: derives the sequence and batch limits
  // from each other and from the environment's default inference budget, and
  // leaves the server to choose the ranks. Logs a warning when the training
  // batch budget cuts max_seqlen_train.
  static Spawn new_without_ranks(std::string model_tag, std::optional<std::string> model_config,
                                 std::optional<std::string> model_path, u32 tp, u32 pp, u32 dp,
                                 std::string tokenizer, bool tokenizer_pretrained, u32 kv_cache_len,
                                 u32 max_seqlen_train, u32 num_adapters,
                                 std::optional<u32> max_tokens_in_inf_batch,
                                 std::optional<u32> max_tokens_in_train_batch, bool is_trainable,
                                 std::optional<std::string> extra_params, std::optional<std::string> api_key,
                                 std::optional<SpeculativeDecodingConfig> spec_dec,
                                 std::optional<std::string> endpoint);
};

// ---------------------------------------------------------------------------
// Command records

struct Forward {
  std::string model_tag;
  std::vector<u32> tokens;
  std::vector<ImageToken> image_tokens;
  PostProcessor post_processor;
  std::optional<isize> adapter_idx;
};

struct Load {
  std::string load_path;
  std::string model_tag;
};

struct OptimStep {
  f32 lr = 0;
  f32 wd = 0;
  f32 max_grad_norm = 0;
  u64 step = 0;
  std::string model_tag;
  std::optional<isize> adapter_idx;
};

struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::string project;
  std::optional<std::string> draft_target;
  std::optional<u32> num_draft_steps;
};

struct AdapterSpawn {
  std::string backbone_tag;
  std::string adapter_tag;
  std::optional<std::string> model_path;
  std::optional<isize> adapter_idx;
};

struct AdapterSave {
  std::string save_path;
  std::string backbone_model_tag;
  bool inference_only = false;
  isize adapter_idx = 0;
  std::optional<std::string> model_key;
};

struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  isize adapter_idx = 0;
};

struct TokenCreate {
  std::string model_tag;
  std::vector<u32> prompt;
  GenerateParameters create_params;
  std::optional<isize> adapter_idx;
  std::vector<u32> patch_indices;
  std::vector<std::vector<f32>> patches;
  bool stream_answer = false;
};

struct TrainRequest {
  std::string model_tag;
  std::vector<u32> tokens;
  std::vector<ImageToken> image_tokens;
  std::vector<f32> loss_target;
  std::string loss_qualifier;
  std::optional<isize> adapter_idx;
  wire::Map<LossArg> loss_args;
  std::vector<u32> cum_lens;
};

struct TrainTangents {
  std::string model_tag;
  std::vector<u32> prompt;
  std::optional<isize> adapter_idx;
  std::vector<u32> patch_indices;
  std::vector<std::vector<f32>> patches;
  std::vector<f32> tangents;
  std::vector<u32> targets;
};

struct DeallocModelRequest {
  std::string model_tag;
};

struct CloneInfRequest {
  std::string source_model_tag;
  std::string target_model_tag;
  std::optional<isize> src_adapter_idx;
  std::optional<isize> dst_adapter_idx;
};

struct EmbeddingRequest {
  std::string model_tag;
  TokensOrString tokens_or_str;
  std::optional<isize> adapter_idx;
};

struct EmbedImageRequest {
  std::string model_tag;
  images::ImageRef image;
};

struct GetLogsRequest {
  std::string model_tag;
};

// ---------------------------------------------------------------------------
// Front requests

struct TokenizeRequest {
  std::string model_tag;
  std::string data;
};

struct DetokenizeRequest {
  std::string model_tag;
  std::vector<u32> data;
};

struct TokenizeThreadRequest {
  std::string model_tag;
  std::vector<Turn> turns;
};

struct GetStatsRequest {
  std::string model_tag;
};

struct SerializeStringThreadRequest {
  std::string model_tag;
  std::vector<std::pair<Turn, TurnWeight>> turns;
};

struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  std::vector<std::pair<TokenizedTurn, TurnWeight>> tokenized_turns;
};

struct RecipeChatRequest {
  std::string model_tag;
  std::vector<Turn> turns;
  GenerateParameters create_params;
  bool stream = false;
};

struct RecipeTokenizedChatRequest {
  std::string model_tag;
  // Written under the key "turns", like RecipeChatRequest's.
  std::vector<TokenizedTurn> turns;
  GenerateParameters create_params;
  bool stream = false;
};

struct CharToTokenRewardsRequest {
  std::string model_tag;
  std::string text;
  std::vector<f32> char_rewards;
};

struct GetModelInfoRequest {
  std::string model_tag;
};

// No fields: nothing in binary, {} in JSON.
struct SpawnedModelsRequest {};

// Written exactly as the chat request it wraps.
struct ThreadWithToolsRequest {
  RecipeChatRequest request;
};

// Variants in order: Tokenize, Detokenize, TokenizeThread, GetStats,
// SerializeStringThread, SerializeTokenizedThread, ChatRequest,
// TokenizedChatRequest, CharToTokenRewards, GetModelInfoRequest.
struct FrontRequestWithTag
    : std::variant<TokenizeRequest, DetokenizeRequest, TokenizeThreadRequest, GetStatsRequest,
                   SerializeStringThreadRequest, SerializeTokenizedThreadRequest, RecipeChatRequest,
                   RecipeTokenizedChatRequest, CharToTokenRewardsRequest, GetModelInfoRequest> {
  using variant::variant;
};

// Variants in order: SpawnedModels, ThreadWithTools, CheckExternalModelConnectivity.
struct FrontRequestWithoutTag : std::variant<SpawnedModelsRequest, ThreadWithToolsRequest, Spawn> {
  using variant::variant;
};

// Variants in order: ModelReq, GeneralReq.
struct FrontRequest : std::variant<FrontRequestWithTag, FrontRequestWithoutTag> {
  using variant::variant;
};

// ---------------------------------------------------------------------------
// The command

// Variants in order: Forward, Load, OptimStep, Save, Signals, Spawn,
// AdapterSpawn, AdapterSave, AdapterLoad, StringCreate, TokenCreate,
// TrainRequest, TrainTangents, DeallocModel, CloneInf, EmbeddingRequest,
// FrontRequest, EmbedImageRequest, GetLogs.
struct Request
    : std::variant<Forward, Load, OptimStep, Save, Signals, Spawn, AdapterSpawn, AdapterSave, AdapterLoad,
                   GenerateRequest, TokenCreate, TrainRequest, TrainTangents, DeallocModelRequest,
                   CloneInfRequest, EmbeddingRequest, FrontRequest, EmbedImageRequest, GetLogsRequest> {
  using variant::variant;
};

// ---------------------------------------------------------------------------
// Shortened debug fields

namespace debug_fields {

void int_vec(wire::DebugWriter& w, const std::vector<u32>& v);
void float_vec(wire::DebugWriter& w, const std::vector<f32>& v);
void nested_float_vec(wire::DebugWriter& w, const std::vector<std::vector<f32>>& v);
void image_tokens(wire::DebugWriter& w, const std::vector<ImageToken>& v);
// truncate_string with the limit every request uses.
void long_text(wire::DebugWriter& w, const std::string& v);
// Some("***") or None: the value itself never reaches a log.
void secret(wire::DebugWriter& w, const std::optional<std::string>& v);

}  // namespace debug_fields

}  // namespace tolvasen_shared::requests

// ---------------------------------------------------------------------------
// Wire descriptions

template <>
struct wire::Describe<tolvasen_shared::requests::PostProcessor> {
  static constexpr std::string_view name = "PostProcessor";
  static constexpr std::array variants{variant("Logits"), variant("Logprobs"), variant("Score")};
};

template <>
struct wire::Describe<tolvasen_shared::requests::Signals> {
  static constexpr std::string_view name = "Signals";
  static constexpr std::array variants{variant("Exit"), variant("SimulateWorkerError"), variant("DeallocAll")};
};

template <>
struct wire::Describe<tolvasen_shared::requests::TokensOrString> {
  static constexpr std::string_view name = "TokensOrString";
  static constexpr std::array variants{variant("Tokens"), variant("String")};
  static void debug(DebugWriter& w, const tolvasen_shared::requests::TokensOrString& v);
};

template <>
struct wire::Describe<tolvasen_shared::requests::FloatArray> {
  using T = tolvasen_shared::requests::FloatArray;
  static constexpr std::string_view name = "FloatArray";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
  static void debug(DebugWriter& w, const T& v);
};

template <>
struct wire::Describe<tolvasen_shared::requests::IntArray> {
  using T = tolvasen_shared::requests::IntArray;
  static constexpr std::string_view name = "IntArray";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
  static void debug(DebugWriter& w, const T& v);
};

template <>
struct wire::Describe<tolvasen_shared::requests::LossArg> {
  static constexpr std::string_view name = "LossArg";
  static constexpr std::array variants{variant("Floats"), variant("Ints"), variant("Float"), variant("Int")};
};

template <>
struct wire::Describe<tolvasen_shared::requests::SpeculativeDecodingConfig> {
  using T = tolvasen_shared::requests::SpeculativeDecodingConfig;
  static constexpr std::string_view name = "SpeculativeDecodingConfig";
  static constexpr auto fields = std::tuple{
      field("draft_model_path", &T::draft_model_path),
      field("num_draft_steps", &T::num_draft_steps),
      field("draft_model_tag", &T::draft_model_tag),
      field("target_model_tag", &T::target_model_tag),
      field("concurrent_models_buffers", &T::concurrent_models_buffers),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::Spawn> {
  using T = tolvasen_shared::requests::Spawn;
  static constexpr std::string_view name = "Spawn";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("model_config", &T::model_config),
      field("model_path", &T::model_path),
      field("tp", &T::tp),
      field("pp", &T::pp),
      field("dp", &T::dp),
      field("tokenizer", &T::tokenizer),
      field("tokenizer_pretrained", &T::tokenizer_pretrained),
      field("kv_cache_len", &T::kv_cache_len),
      field("max_seqlen_train", &T::max_seqlen_train),
      field("max_seqlen_inf", &T::max_seqlen_inf),
      field("num_adapters", &T::num_adapters),
      field("max_tokens_in_inf_batch", &T::max_tokens_in_inf_batch),
      field("max_tokens_in_train_batch", &T::max_tokens_in_train_batch),
      field("is_bidirectional", &T::is_bidirectional),
      field("is_trainable", &T::is_trainable),
      field("spawn_lora", &T::spawn_lora),
      field("override_with_scalar_head", &T::override_with_scalar_head),
      field("api_key", &T::api_key).debug(&tolvasen_shared::requests::debug_fields::secret),
      field("ranks", &T::ranks),
      field("vocab_size", &T::vocab_size),
      field("extra_params", &T::extra_params),
      field("spec_dec", &T::spec_dec),
      field("endpoint", &T::endpoint),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::Forward> {
  using T = tolvasen_shared::requests::Forward;
  static constexpr std::string_view name = "Forward";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("tokens", &T::tokens).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("image_tokens", &T::image_tokens).debug(&tolvasen_shared::requests::debug_fields::image_tokens),
      field("post_processor", &T::post_processor),
      field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::Load> {
  using T = tolvasen_shared::requests::Load;
  static constexpr std::string_view name = "Load";
  static constexpr auto fields = std::tuple{
      field("load_path", &T::load_path),
      field("model_tag", &T::model_tag),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::OptimStep> {
  using T = tolvasen_shared::requests::OptimStep;
  static constexpr std::string_view name = "OptimStep";
  static constexpr auto fields = std::tuple{
      field("lr", &T::lr),
      field("wd", &T::wd),
      field("max_grad_norm", &T::max_grad_norm),
      field("step", &T::step),
      field("model_tag", &T::model_tag),
      field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::Save> {
  using T = tolvasen_shared::requests::Save;
  static constexpr std::string_view name = "Save";
  static constexpr auto fields = std::tuple{
      field("save_path", &T::save_path),
      field("model_tag", &T::model_tag),
      field("inference_only", &T::inference_only),
      field("model_key", &T::model_key),
      field("project", &T::project),
      // The only request fields with a declared default (null); the schema shows it.
      field("draft_target", &T::draft_target).defaulted(),
      field("num_draft_steps", &T::num_draft_steps).defaulted(),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::AdapterSpawn> {
  using T = tolvasen_shared::requests::AdapterSpawn;
  static constexpr std::string_view name = "AdapterSpawn";
  static constexpr auto fields = std::tuple{
      field("backbone_tag", &T::backbone_tag),
      field("adapter_tag", &T::adapter_tag),
      field("model_path", &T::model_path),
      field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::AdapterSave> {
  using T = tolvasen_shared::requests::AdapterSave;
  static constexpr std::string_view name = "AdapterSave";
  static constexpr auto fields = std::tuple{
      field("save_path", &T::save_path),
      field("backbone_model_tag", &T::backbone_model_tag),
      field("inference_only", &T::inference_only),
      field("adapter_idx", &T::adapter_idx),
      field("model_key", &T::model_key),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::AdapterLoad> {
  using T = tolvasen_shared::requests::AdapterLoad;
  static constexpr std::string_view name = "AdapterLoad";
  static constexpr auto fields = std::tuple{
      field("load_path", &T::load_path),
      field("backbone_model_tag", &T::backbone_model_tag),
      field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TokenCreate> {
  using T = tolvasen_shared::requests::TokenCreate;
  static constexpr std::string_view name = "TokenCreate";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("prompt", &T::prompt).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("create_params", &T::create_params),
      field("adapter_idx", &T::adapter_idx),
      field("patch_indices", &T::patch_indices).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("patches", &T::patches).debug(&tolvasen_shared::requests::debug_fields::nested_float_vec),
      field("stream_answer", &T::stream_answer),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TrainRequest> {
  using T = tolvasen_shared::requests::TrainRequest;
  static constexpr std::string_view name = "TrainRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("tokens", &T::tokens).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("image_tokens", &T::image_tokens).debug(&tolvasen_shared::requests::debug_fields::image_tokens),
      field("loss_target", &T::loss_target).debug(&tolvasen_shared::requests::debug_fields::float_vec),
      field("loss_qualifier", &T::loss_qualifier),
      field("adapter_idx", &T::adapter_idx),
      field("loss_args", &T::loss_args),
      field("cum_lens", &T::cum_lens).debug(&tolvasen_shared::requests::debug_fields::int_vec),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TrainTangents> {
  using T = tolvasen_shared::requests::TrainTangents;
  static constexpr std::string_view name = "TrainTangents";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("prompt", &T::prompt).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("adapter_idx", &T::adapter_idx),
      field("patch_indices", &T::patch_indices).debug(&tolvasen_shared::requests::debug_fields::int_vec),
      field("patches", &T::patches).debug(&tolvasen_shared::requests::debug_fields::nested_float_vec),
      field("tangents", &T::tangents).debug(&tolvasen_shared::requests::debug_fields::float_vec),
      field("targets", &T::targets).debug(&tolvasen_shared::requests::debug_fields::int_vec),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::DeallocModelRequest> {
  using T = tolvasen_shared::requests::DeallocModelRequest;
  static constexpr std::string_view name = "DeallocModelRequest";
  static constexpr auto fields = std::tuple{field("model_tag", &T::model_tag)};
};

template <>
struct wire::Describe<tolvasen_shared::requests::CloneInfRequest> {
  using T = tolvasen_shared::requests::CloneInfRequest;
  static constexpr std::string_view name = "CloneInfRequest";
  static constexpr auto fields = std::tuple{
      field("source_model_tag", &T::source_model_tag),
      field("target_model_tag", &T::target_model_tag),
      field("src_adapter_idx", &T::src_adapter_idx),
      field("dst_adapter_idx", &T::dst_adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::EmbeddingRequest> {
  using T = tolvasen_shared::requests::EmbeddingRequest;
  static constexpr std::string_view name = "EmbeddingRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("tokens_or_str", &T::tokens_or_str),
      field("adapter_idx", &T::adapter_idx),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::EmbedImageRequest> {
  using T = tolvasen_shared::requests::EmbedImageRequest;
  static constexpr std::string_view name = "EmbedImageRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("image", &T::image),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::GetLogsRequest> {
  using T = tolvasen_shared::requests::GetLogsRequest;
  static constexpr std::string_view name = "GetLogsRequest";
  static constexpr auto fields = std::tuple{field("model_tag", &T::model_tag)};
};

template <>
struct wire::Describe<tolvasen_shared::requests::TokenizeRequest> {
  using T = tolvasen_shared::requests::TokenizeRequest;
  static constexpr std::string_view name = "TokenizeRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("data", &T::data).debug(&tolvasen_shared::requests::debug_fields::long_text),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::DetokenizeRequest> {
  using T = tolvasen_shared::requests::DetokenizeRequest;
  static constexpr std::string_view name = "DetokenizeRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("data", &T::data),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TokenizeThreadRequest> {
  using T = tolvasen_shared::requests::TokenizeThreadRequest;
  static constexpr std::string_view name = "TokenizeThreadRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("turns", &T::turns),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::GetStatsRequest> {
  using T = tolvasen_shared::requests::GetStatsRequest;
  static constexpr std::string_view name = "GetStatsRequest";
  static constexpr auto fields = std::tuple{field("model_tag", &T::model_tag)};
};

template <>
struct wire::Describe<tolvasen_shared::requests::SerializeStringThreadRequest> {
  using T = tolvasen_shared::requests::SerializeStringThreadRequest;
  static constexpr std::string_view name = "SerializeStringThreadRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("turns", &T::turns),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::SerializeTokenizedThreadRequest> {
  using T = tolvasen_shared::requests::SerializeTokenizedThreadRequest;
  static constexpr std::string_view name = "SerializeTokenizedThreadRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("tokenized_turns", &T::tokenized_turns),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::RecipeChatRequest> {
  using T = tolvasen_shared::requests::RecipeChatRequest;
  static constexpr std::string_view name = "RecipeChatRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("turns", &T::turns),
      field("create_params", &T::create_params),
      field("stream", &T::stream),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::RecipeTokenizedChatRequest> {
  using T = tolvasen_shared::requests::RecipeTokenizedChatRequest;
  static constexpr std::string_view name = "RecipeTokenizedChatRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("turns", &T::turns),
      field("create_params", &T::create_params),
      field("stream", &T::stream),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::CharToTokenRewardsRequest> {
  using T = tolvasen_shared::requests::CharToTokenRewardsRequest;
  static constexpr std::string_view name = "CharToTokenRewardsRequest";
  static constexpr auto fields = std::tuple{
      field("model_tag", &T::model_tag),
      field("text", &T::text),
      field("char_rewards", &T::char_rewards),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::GetModelInfoRequest> {
  using T = tolvasen_shared::requests::GetModelInfoRequest;
  static constexpr std::string_view name = "GetModelInfoRequest";
  static constexpr auto fields = std::tuple{field("model_tag", &T::model_tag)};
};

template <>
struct wire::Describe<tolvasen_shared::requests::SpawnedModelsRequest> {
  static constexpr std::string_view name = "SpawnedModelsRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct wire::Describe<tolvasen_shared::requests::ThreadWithToolsRequest> {
  static constexpr std::string_view name = "ThreadWithToolsRequest";
  static constexpr auto inner = &tolvasen_shared::requests::ThreadWithToolsRequest::request;
};

template <>
struct wire::Describe<tolvasen_shared::requests::FrontRequestWithTag> {
  static constexpr std::string_view name = "FrontRequestWithTag";
  static constexpr std::array variants{
      variant("Tokenize"),
      variant("Detokenize"),
      variant("TokenizeThread"),
      variant("GetStats"),
      variant("SerializeStringThread"),
      variant("SerializeTokenizedThread"),
      variant("ChatRequest"),
      variant("TokenizedChatRequest"),
      variant("CharToTokenRewards"),
      variant("GetModelInfoRequest"),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::FrontRequestWithoutTag> {
  static constexpr std::string_view name = "FrontRequestWithoutTag";
  static constexpr std::array variants{
      variant("SpawnedModels"),
      variant("ThreadWithTools"),
      variant("CheckExternalModelConnectivity"),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::FrontRequest> {
  static constexpr std::string_view name = "FrontRequest";
  static constexpr std::array variants{variant("ModelReq"), variant("GeneralReq")};
};

template <>
struct wire::Describe<tolvasen_shared::requests::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::array variants{
      variant("Forward"),
      variant("Load"),
      variant("OptimStep"),
      variant("Save"),
      variant("Signals"),
      variant("Spawn"),
      variant("AdapterSpawn"),
      variant("AdapterSave"),
      variant("AdapterLoad"),
      variant("StringCreate"),
      variant("TokenCreate"),
      variant("TrainRequest"),
      variant("TrainTangents"),
      variant("DeallocModel"),
      variant("CloneInf"),
      variant("EmbeddingRequest"),
      variant("FrontRequest"),
      variant("EmbedImageRequest"),
      variant("GetLogs"),
  };
};

static_assert(wire::variant_count_matches<tolvasen_shared::requests::Request>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequestWithTag>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequestWithoutTag>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequest>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::LossArg>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::TokensOrString>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::PostProcessor>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::Signals>);
static_assert(wire::field_count<tolvasen_shared::requests::Spawn> == 24);
