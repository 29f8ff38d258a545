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
  // All three alternatives are std::monostate, so only the index tells them apart; build values
  // through these factories. A default-constructed PostProcessor holds index 0, which is Logits.
  static PostProcessor Logits() { return PostProcessor{std::in_place_index<0>}; }
  static PostProcessor Logprobs() { return PostProcessor{std::in_place_index<1>}; }
  static PostProcessor Score() { return PostProcessor{std::in_place_index<2>}; }
};

// Control signals. Variants in order: Exit, SimulateWorkerError, DeallocAll.
struct Signals : std::variant<std::monostate, std::monostate, std::monostate> {
  using variant::variant;
  // Same scheme as PostProcessor: the index alone carries the signal, and a default-constructed
  // Signals is Exit.
  static Signals Exit() { return Signals{std::in_place_index<0>}; }
  static Signals SimulateWorkerError() { return Signals{std::in_place_index<1>}; }
  static Signals DeallocAll() { return Signals{std::in_place_index<2>}; }
};

// Input of an embedding: token ids (Tokens) or a text (String).
struct TokensOrString : std::variant<std::vector<u32>, std::string> {
  using variant::variant;
};

// A record with a single data field, so the codecs see a named structure inside LossArg rather
// than a bare list.
struct FloatArray {
  std::vector<f32> data;
};

// Integer counterpart of FloatArray, also a LossArg alternative; its debug form goes through
// int_vec.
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
  // Zero when a config is built without setting it.
  u32 num_draft_steps = 0;
  std::optional<std::string> draft_model_tag;
  std::optional<std::string> target_model_tag;
  std::optional<std::vector<std::string>> concurrent_models_buffers;
};

// Describes a model for the server to spawn. It appears twice in the protocol: as the Request
// alternative Spawn and as the FrontRequestWithoutTag alternative named
// CheckExternalModelConnectivity. A static_assert at the end of this header pins its 24 fields.
struct Spawn {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  // Optional here, although new_without_ranks always sets it.
  std::optional<u32> tp;
  u32 pp = 0;
  u32 dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  // In new_without_ranks this caps both max_seqlen_inf and max_tokens_in_inf_batch.
  u32 kv_cache_len = 0;
  // After new_without_ranks, never above max_tokens_in_train_batch.
  u32 max_seqlen_train = 0;
  // new_without_ranks sets this to min(kv_cache_len, max_seqlen_train), using the requested
  // training length before any budget cut.
  u32 max_seqlen_inf = 0;
  u32 num_adapters = 0;
  u32 max_tokens_in_inf_batch = 0;
  // Not capped by kv_cache_len in new_without_ranks, unlike the inference budget above.
  u32 max_tokens_in_train_batch = 0;
  // new_without_ranks always sends false here and for override_with_scalar_head, and nullopt for
  // spawn_lora.
  bool is_bidirectional = false;
  bool is_trainable = false;
  std::optional<bool> spawn_lora;
  bool override_with_scalar_head = false;
  // Credential of an outside provider: masked in the debug form.
  std::optional<std::string> api_key;
  // Left empty by new_without_ranks.
  std::optional<std::vector<u32>> ranks;
  // A usize on the wire, unlike the u32 limits above; new_without_ranks sends zero.
  usize vocab_size = 0;
  std::optional<std::string> extra_params;
  std::optional<SpeculativeDecodingConfig> spec_dec;
  // Address of an outside model: shown without its credentials in the debug form.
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
  // post_processor selects which output of the forward pass comes back: Logits, Logprobs or Score.
  std::string model_tag;
  // Shown shortened in the debug form, as are image_tokens.
  std::vector<u32> tokens;
  std::vector<ImageToken> image_tokens;
  PostProcessor post_processor;
  // Optional and signed, as in every command record here that has an adapter index.
  std::optional<isize> adapter_idx;
};

struct Load {
  std::string load_path;
  std::string model_tag;
};

// The float fields and step default to zero when the struct is built in code.
struct OptimStep {
  f32 lr = 0;
  f32 wd = 0;
  f32 max_grad_norm = 0;
  // Step counter, carried as u64, the only such field in these records.
  u64 step = 0;
  std::string model_tag;
  std::optional<isize> adapter_idx;
};

// Its wire description marks its last two fields as defaulted.
struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::string project;
  std::optional<std::string> draft_target;
  std::optional<u32> num_draft_steps;
};

// adapter_idx is optional here, while AdapterSave and AdapterLoad require one.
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
  // Required and signed here, where Forward, OptimStep and the others hold an optional index.
  isize adapter_idx = 0;
  std::optional<std::string> model_key;
};

struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  isize adapter_idx = 0;
};

// prompt, patch_indices and patches are shortened in the debug form; create_params is the
// GenerateParameters type from shared_types.
struct TokenCreate {
  std::string model_tag;
  std::vector<u32> prompt;
  GenerateParameters create_params;
  std::optional<isize> adapter_idx;
  std::vector<u32> patch_indices;
  std::vector<std::vector<f32>> patches;
  bool stream_answer = false;
};

// tokens, image_tokens, loss_target and cum_lens are shortened in the debug form; loss_args is
// printed in full.
struct TrainRequest {
  std::string model_tag;
  std::vector<u32> tokens;
  std::vector<ImageToken> image_tokens;
  std::vector<f32> loss_target;
  std::string loss_qualifier;
  std::optional<isize> adapter_idx;
  // Named loss arguments, each a LossArg holding a float list, an int list, one float or one int.
  wire::Map<LossArg> loss_args;
  std::vector<u32> cum_lens;
};

// Same prompt and patch fields as TokenCreate, plus tangents and targets. Every list field here is
// shortened in the debug form.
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

// The source and destination adapter indices are both optional and are set independently of each
// other.
struct CloneInfRequest {
  std::string source_model_tag;
  std::string target_model_tag;
  std::optional<isize> src_adapter_idx;
  std::optional<isize> dst_adapter_idx;
};

// tokens_or_str holds token ids or a text; the hand-written TokensOrString debug form shortens
// either one.
struct EmbeddingRequest {
  std::string model_tag;
  TokensOrString tokens_or_str;
  std::optional<isize> adapter_idx;
};

// image is an images::ImageRef, described for the codecs by its own header.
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
  // data goes through long_text, so a long text to tokenize shows cut to the shared limit in logs.
  std::string model_tag;
  std::string data;
};

// Its token list keeps the default debug form, so the whole id list is printed, unlike the token
// fields of the command records.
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

// Each turn is paired with its TurnWeight, turn first and weight second.
struct SerializeStringThreadRequest {
  std::string model_tag;
  std::vector<std::pair<Turn, TurnWeight>> turns;
};

// The tokenized counterpart; its field goes on the wire as tokenized_turns, not turns.
struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  std::vector<std::pair<TokenizedTurn, TurnWeight>> tokenized_turns;
};

// Carried as the FrontRequestWithTag alternative named ChatRequest; ThreadWithToolsRequest wraps
// this same record.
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

// text and char_rewards have no shortened debug form and are printed in full.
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

// These four each append their utils formatter's shortened text to the writer's output.
void int_vec(wire::DebugWriter& w, const std::vector<u32>& v);
void float_vec(wire::DebugWriter& w, const std::vector<f32>& v);
void nested_float_vec(wire::DebugWriter& w, const std::vector<std::vector<f32>>& v);
void image_tokens(wire::DebugWriter& w, const std::vector<ImageToken>& v);
// truncate_string with the limit every request uses.
void long_text(wire::DebugWriter& w, const std::string& v);
// Some("***") or None: the value itself never reaches a log.
void secret(wire::DebugWriter& w, const std::optional<std::string>& v);
// An address as every message shows one: without the credentials it may carry.
void address(wire::DebugWriter& w, const std::optional<std::string>& v);

}  // namespace debug_fields

}  // namespace tolvasen_shared::requests

// ---------------------------------------------------------------------------
// Wire descriptions

WIRE_ENUM(tolvasen_shared::requests::PostProcessor, "PostProcessor",
          variant("Logits"), variant("Logprobs"), variant("Score"));

// The names and their order must line up with the factory indices in Signals.
WIRE_ENUM(tolvasen_shared::requests::Signals, "Signals",
          variant("Exit"), variant("SimulateWorkerError"), variant("DeallocAll"));

// Written by hand rather than through WIRE_ENUM, so the debug function in requests.cpp can shorten
// both alternatives.
template <>
struct wire::Describe<tolvasen_shared::requests::TokensOrString> {
  static constexpr std::string_view name = "TokensOrString";
  static constexpr std::array variants{variant("Tokens"), variant("String")};
  static void debug(DebugWriter& w, const tolvasen_shared::requests::TokensOrString& v);
};

// Written by hand so that the debug form can be the short FloatArray(...) one; fields still lists
// data for the codecs.
template <>
struct wire::Describe<tolvasen_shared::requests::FloatArray> {
  using T = tolvasen_shared::requests::FloatArray;
  static constexpr std::string_view name = "FloatArray";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
  static void debug(DebugWriter& w, const T& v);
};

// Written by hand like FloatArray's, with the debug form going through int_vec.
template <>
struct wire::Describe<tolvasen_shared::requests::IntArray> {
  using T = tolvasen_shared::requests::IntArray;
  static constexpr std::string_view name = "IntArray";
  static constexpr auto fields = std::tuple{field("data", &T::data)};
  static void debug(DebugWriter& w, const T& v);
};

// The names follow the alternative order FloatArray, IntArray, f32, u32.
WIRE_ENUM(tolvasen_shared::requests::LossArg, "LossArg",
          variant("Floats"), variant("Ints"), variant("Float"), variant("Int"));

// Written as its own record, nested inside Spawn's optional spec_dec.
WIRE_RECORD(tolvasen_shared::requests::SpeculativeDecodingConfig, "SpeculativeDecodingConfig",
            field("draft_model_path", &S::draft_model_path),
            field("num_draft_steps", &S::num_draft_steps),
            field("draft_model_tag", &S::draft_model_tag),
            field("target_model_tag", &S::target_model_tag),
            field("concurrent_models_buffers", &S::concurrent_models_buffers));

// api_key and endpoint are the only Spawn fields with a debug renderer attached: secret masks the
// key, and address passes the endpoint through url::redacted_uri.
WIRE_RECORD(tolvasen_shared::requests::Spawn, "Spawn",
            field("model_tag", &S::model_tag),
            field("model_config", &S::model_config),
            field("model_path", &S::model_path),
            field("tp", &S::tp),
            field("pp", &S::pp),
            field("dp", &S::dp),
            field("tokenizer", &S::tokenizer),
            field("tokenizer_pretrained", &S::tokenizer_pretrained),
            field("kv_cache_len", &S::kv_cache_len),
            field("max_seqlen_train", &S::max_seqlen_train),
            field("max_seqlen_inf", &S::max_seqlen_inf),
            field("num_adapters", &S::num_adapters),
            field("max_tokens_in_inf_batch", &S::max_tokens_in_inf_batch),
            field("max_tokens_in_train_batch", &S::max_tokens_in_train_batch),
            field("is_bidirectional", &S::is_bidirectional),
            field("is_trainable", &S::is_trainable),
            field("spawn_lora", &S::spawn_lora),
            field("override_with_scalar_head", &S::override_with_scalar_head),
            field("api_key", &S::api_key).debug(&tolvasen_shared::requests::debug_fields::secret),
            field("ranks", &S::ranks),
            field("vocab_size", &S::vocab_size),
            field("extra_params", &S::extra_params),
            field("spec_dec", &S::spec_dec),
            field("endpoint", &S::endpoint).debug(&tolvasen_shared::requests::debug_fields::address));

// tokens and image_tokens use the shortened renderers; the rest print in full.
WIRE_RECORD(tolvasen_shared::requests::Forward, "Forward",
            field("model_tag", &S::model_tag),
            field("tokens", &S::tokens).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("image_tokens", &S::image_tokens).debug(&tolvasen_shared::requests::debug_fields::image_tokens),
            field("post_processor", &S::post_processor),
            field("adapter_idx", &S::adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::Load, "Load",
            field("load_path", &S::load_path),
            field("model_tag", &S::model_tag));

WIRE_RECORD(tolvasen_shared::requests::OptimStep, "OptimStep",
            field("lr", &S::lr),
            field("wd", &S::wd),
            field("max_grad_norm", &S::max_grad_norm),
            field("step", &S::step),
            field("model_tag", &S::model_tag),
            field("adapter_idx", &S::adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::Save, "Save",
            field("save_path", &S::save_path),
            field("model_tag", &S::model_tag),
            field("inference_only", &S::inference_only),
            field("model_key", &S::model_key),
            field("project", &S::project),
            // The only request fields with a declared default (null); the schema shows it.
            field("draft_target", &S::draft_target).defaulted(),
            field("num_draft_steps", &S::num_draft_steps).defaulted());

WIRE_RECORD(tolvasen_shared::requests::AdapterSpawn, "AdapterSpawn",
            field("backbone_tag", &S::backbone_tag),
            field("adapter_tag", &S::adapter_tag),
            field("model_path", &S::model_path),
            field("adapter_idx", &S::adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::AdapterSave, "AdapterSave",
            field("save_path", &S::save_path),
            field("backbone_model_tag", &S::backbone_model_tag),
            field("inference_only", &S::inference_only),
            field("adapter_idx", &S::adapter_idx),
            field("model_key", &S::model_key));

WIRE_RECORD(tolvasen_shared::requests::AdapterLoad, "AdapterLoad",
            field("load_path", &S::load_path),
            field("backbone_model_tag", &S::backbone_model_tag),
            field("adapter_idx", &S::adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::TokenCreate, "TokenCreate",
            field("model_tag", &S::model_tag),
            field("prompt", &S::prompt).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("create_params", &S::create_params),
            field("adapter_idx", &S::adapter_idx),
            field("patch_indices", &S::patch_indices).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("patches", &S::patches).debug(&tolvasen_shared::requests::debug_fields::nested_float_vec),
            field("stream_answer", &S::stream_answer));

// cum_lens is shortened like tokens, while loss_qualifier and loss_args print in full.
WIRE_RECORD(tolvasen_shared::requests::TrainRequest, "TrainRequest",
            field("model_tag", &S::model_tag),
            field("tokens", &S::tokens).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("image_tokens", &S::image_tokens).debug(&tolvasen_shared::requests::debug_fields::image_tokens),
            field("loss_target", &S::loss_target).debug(&tolvasen_shared::requests::debug_fields::float_vec),
            field("loss_qualifier", &S::loss_qualifier),
            field("adapter_idx", &S::adapter_idx),
            field("loss_args", &S::loss_args),
            field("cum_lens", &S::cum_lens).debug(&tolvasen_shared::requests::debug_fields::int_vec));

// Every list field here has a shortened renderer.
WIRE_RECORD(tolvasen_shared::requests::TrainTangents, "TrainTangents",
            field("model_tag", &S::model_tag),
            field("prompt", &S::prompt).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("adapter_idx", &S::adapter_idx),
            field("patch_indices", &S::patch_indices).debug(&tolvasen_shared::requests::debug_fields::int_vec),
            field("patches", &S::patches).debug(&tolvasen_shared::requests::debug_fields::nested_float_vec),
            field("tangents", &S::tangents).debug(&tolvasen_shared::requests::debug_fields::float_vec),
            field("targets", &S::targets).debug(&tolvasen_shared::requests::debug_fields::int_vec));

WIRE_RECORD(tolvasen_shared::requests::DeallocModelRequest, "DeallocModelRequest", field("model_tag", &S::model_tag));

WIRE_RECORD(tolvasen_shared::requests::CloneInfRequest, "CloneInfRequest",
            field("source_model_tag", &S::source_model_tag),
            field("target_model_tag", &S::target_model_tag),
            field("src_adapter_idx", &S::src_adapter_idx),
            field("dst_adapter_idx", &S::dst_adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::EmbeddingRequest, "EmbeddingRequest",
            field("model_tag", &S::model_tag),
            field("tokens_or_str", &S::tokens_or_str),
            field("adapter_idx", &S::adapter_idx));

WIRE_RECORD(tolvasen_shared::requests::EmbedImageRequest, "EmbedImageRequest",
            field("model_tag", &S::model_tag),
            field("image", &S::image));

WIRE_RECORD(tolvasen_shared::requests::GetLogsRequest, "GetLogsRequest", field("model_tag", &S::model_tag));

WIRE_RECORD(tolvasen_shared::requests::TokenizeRequest, "TokenizeRequest",
            field("model_tag", &S::model_tag),
            field("data", &S::data).debug(&tolvasen_shared::requests::debug_fields::long_text));

// data has no renderer attached, so the full id list is printed.
WIRE_RECORD(tolvasen_shared::requests::DetokenizeRequest, "DetokenizeRequest",
            field("model_tag", &S::model_tag),
            field("data", &S::data));

WIRE_RECORD(tolvasen_shared::requests::TokenizeThreadRequest, "TokenizeThreadRequest",
            field("model_tag", &S::model_tag),
            field("turns", &S::turns));

WIRE_RECORD(tolvasen_shared::requests::GetStatsRequest, "GetStatsRequest", field("model_tag", &S::model_tag));

WIRE_RECORD(tolvasen_shared::requests::SerializeStringThreadRequest, "SerializeStringThreadRequest",
            field("model_tag", &S::model_tag),
            field("turns", &S::turns));

WIRE_RECORD(tolvasen_shared::requests::SerializeTokenizedThreadRequest, "SerializeTokenizedThreadRequest",
            field("model_tag", &S::model_tag),
            field("tokenized_turns", &S::tokenized_turns));

WIRE_RECORD(tolvasen_shared::requests::RecipeChatRequest, "RecipeChatRequest",
            field("model_tag", &S::model_tag),
            field("turns", &S::turns),
            field("create_params", &S::create_params),
            field("stream", &S::stream));

// Same field names as RecipeChatRequest, so the two records differ only in the turn type each
// holds.
WIRE_RECORD(tolvasen_shared::requests::RecipeTokenizedChatRequest, "RecipeTokenizedChatRequest",
            field("model_tag", &S::model_tag),
            field("turns", &S::turns),
            field("create_params", &S::create_params),
            field("stream", &S::stream));

WIRE_RECORD(tolvasen_shared::requests::CharToTokenRewardsRequest, "CharToTokenRewardsRequest",
            field("model_tag", &S::model_tag),
            field("text", &S::text),
            field("char_rewards", &S::char_rewards));

WIRE_RECORD(tolvasen_shared::requests::GetModelInfoRequest, "GetModelInfoRequest", field("model_tag", &S::model_tag));

WIRE_RECORD(tolvasen_shared::requests::SpawnedModelsRequest, "SpawnedModelsRequest");

// Described through inner rather than fields, pointing at the single request member.
template <>
struct wire::Describe<tolvasen_shared::requests::ThreadWithToolsRequest> {
  static constexpr std::string_view name = "ThreadWithToolsRequest";
  static constexpr auto inner = &tolvasen_shared::requests::ThreadWithToolsRequest::request;
};

// ChatRequest and TokenizedChatRequest are the wire names of RecipeChatRequest and
// RecipeTokenizedChatRequest; here and below, wire names may differ from the C++ type names.
WIRE_ENUM(tolvasen_shared::requests::FrontRequestWithTag, "FrontRequestWithTag",
          variant("Tokenize"), variant("Detokenize"), variant("TokenizeThread"), variant("GetStats"),
          variant("SerializeStringThread"), variant("SerializeTokenizedThread"), variant("ChatRequest"),
          variant("TokenizedChatRequest"), variant("CharToTokenRewards"), variant("GetModelInfoRequest"));

// The Spawn alternative is written under the name CheckExternalModelConnectivity, separately from
// the Request alternative Spawn.
WIRE_ENUM(tolvasen_shared::requests::FrontRequestWithoutTag, "FrontRequestWithoutTag",
          variant("SpawnedModels"), variant("ThreadWithTools"), variant("CheckExternalModelConnectivity"));

// ModelReq holds FrontRequestWithTag, whose ten alternatives each have model_tag as their first
// field. GeneralReq holds FrontRequestWithoutTag.
WIRE_ENUM(tolvasen_shared::requests::FrontRequest, "FrontRequest", variant("ModelReq"), variant("GeneralReq"));

// StringCreate is the wire name of the GenerateRequest alternative from shared_types, at index 9
// between AdapterLoad and TokenCreate.
WIRE_ENUM(tolvasen_shared::requests::Request, "Request",
          variant("Forward"), variant("Load"), variant("OptimStep"), variant("Save"), variant("Signals"),
          variant("Spawn"), variant("AdapterSpawn"), variant("AdapterSave"), variant("AdapterLoad"),
          variant("StringCreate"), variant("TokenCreate"), variant("TrainRequest"), variant("TrainTangents"),
          variant("DeallocModel"), variant("CloneInf"), variant("EmbeddingRequest"), variant("FrontRequest"),
          variant("EmbedImageRequest"), variant("GetLogs"));

// variant_count_matches from the wire library is asserted for every variant type described above,
// so a failing check stops the build.
static_assert(wire::variant_count_matches<tolvasen_shared::requests::Request>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequestWithTag>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequestWithoutTag>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::FrontRequest>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::LossArg>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::TokensOrString>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::PostProcessor>);
static_assert(wire::variant_count_matches<tolvasen_shared::requests::Signals>);
// Matches the 24 members of Spawn and the 24 entries in its WIRE_RECORD. Adding a field means
// changing the struct, the record list and this count together.
static_assert(wire::field_count<tolvasen_shared::requests::Spawn> == 24);
