// What the model server answers: the reply enum and the records it carries.
// The client only reads these.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "shared_types/generation.hpp"
#include "tolvasen_shared/turns.hpp"
#include "wire/wire.hpp"

namespace tolvasen_shared::responses {

using shared::types::Timings;
using shared::types::response::FinishReason;
using shared::types::response::Usage;

// What a progress count counts.
struct Unit : std::variant<std::monostate> {
  using variant::variant;
};

// A progress count: current out of total, measured in unit. Both counts default to 0, and unit's
// only alternative is the empty one that the wire calls Elements.
struct ProgressResponse {
  wire::usize current = 0;
  wire::usize total = 0;
  Unit unit;

  friend bool operator==(const ProgressResponse&, const ProgressResponse&) = default;
};

// A finished text generation. Each optional field is std::nullopt when the reply carries no value
// for it, and the defaulted operator== compares every member, so two replies that differ only in
// uuid or timings are unequal.
struct GenerateResponse {
  std::string completion;
  FinishReason finish_reason;
  std::optional<Usage> usage;
  std::optional<wire::Uuid> uuid;
  std::optional<Timings> timings;

  friend bool operator==(const GenerateResponse&, const GenerateResponse&) = default;
};

// Unlike GenerateResponse, timings come second and are always there.
struct TokenCreateResponse {
  // The token ids of the reply, as unsigned 32-bit values in order.
  std::vector<wire::u32> data;
  Timings timings;
  FinishReason finish_reason;
  std::optional<Usage> usage;
  std::optional<wire::Uuid> uuid;

  friend bool operator==(const TokenCreateResponse&, const TokenCreateResponse&) = default;
};

// Failures reported by the server's workers, as three parallel lists.
struct WorkerError {
  // Entry i of msg, status and rank together describe one failure; the three lists are matched by
  // position only.
  std::vector<std::string> msg;
  std::vector<wire::u32> status;
  std::vector<wire::u32> rank;

  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

// The outcome of a command that returns no value: Ok, or Error.
struct UnitResult : std::variant<std::monostate, WorkerError> {
  using variant::variant;
  // Ok is alternative 0 (the empty monostate), matching the Ok-then-Error order in UnitResult's
  // description. Any WorkerError, even one with three empty lists, makes this false.
  bool is_ok() const { return index() == 0; }
};

// A missing kv_caches (std::nullopt) and an empty list are distinct values and compare unequal.
struct SpawnResponse {
  // Figures on the model's KV caches; not interpreted by the client.
  std::optional<std::vector<std::pair<std::string, wire::i32>>> kv_caches;

  friend bool operator==(const SpawnResponse&, const SpawnResponse&) = default;
};

// A server failure carried as a Response alternative, apart from the Err text of ReplyResult;
// error holds its message.
struct CriticalError {
  std::string error;

  friend bool operator==(const CriticalError&, const CriticalError&) = default;
};

// The named fields of the CommandCompleted variant (no record of its own on
// the wire: the fields sit directly in the variant).
struct CommandCompleted {
  // Says which model_tag and dp_rank a completed command belongs to. In Response's description
  // this is the only alternative marked as a struct variant.
  std::string model_tag;
  wire::usize dp_rank = 0;

  friend bool operator==(const CommandCompleted&, const CommandCompleted&) = default;
};

// One worker's answer to an inference command, identified by model_tag, dp_rank and tp_rank. Per
// the field docs below, tp_rank orders logit shards, and logits is present only when the command
// asked for them.
struct InferenceResponse {
  std::string model_tag;
  wire::usize dp_rank = 0;
  wire::usize tp_rank = 0;
  std::optional<std::vector<wire::f32>> logits;

  friend bool operator==(const InferenceResponse&, const InferenceResponse&) = default;
};

struct ActiveModelsResponse {
  std::vector<std::string> spawned_models;

  friend bool operator==(const ActiveModelsResponse&, const ActiveModelsResponse&) = default;
};

// Three token counters, each 0 in a default-constructed value.
struct StatResponse {
  wire::usize num_output_tokens = 0;
  wire::usize num_input_tokens = 0;
  wire::usize num_trained_tokens = 0;

  friend bool operator==(const StatResponse&, const StatResponse&) = default;
};

// A thread turned into model input; patches[i] belongs at token patch_indices[i].
struct SerializedThread {
  std::vector<wire::u32> tokens;
  std::vector<wire::f32> weights;
  std::vector<wire::u32> patch_indices;
  // Must be as long as patch_indices for the pairing described above to hold; each patch is one
  // float vector.
  std::vector<std::vector<wire::f32>> patches;

  friend bool operator==(const SerializedThread&, const SerializedThread&) = default;
};

// An embedded image as token ids plus float patch vectors. Unlike SerializedThread, it has no
// index list saying where the patches go.
struct EmbedImageResponse {
  std::vector<wire::u32> tokens;
  std::vector<std::vector<wire::f32>> patches;

  friend bool operator==(const EmbedImageResponse&, const EmbedImageResponse&) = default;
};

struct ModelInfoResponse {
  bool scalar_head = false;

  friend bool operator==(const ModelInfoResponse&, const ModelInfoResponse&) = default;
};

struct SaveResponse {
  std::string final_model_key;

  friend bool operator==(const SaveResponse&, const SaveResponse&) = default;
};

// The server's reply to a request, or one item of a reply stream.
struct Response : std::variant<std::vector<wire::u32>,                  // IntArray
                               std::vector<wire::f32>,                  // FloatArray
                               ProgressResponse,                        // Progress
                               GenerateResponse,                        // CreateResponse
                               std::string,                             // StringResponse
                               UnitResult,                              // Result
                               SpawnResponse,                           // SpawnResponse
                               CriticalError,                           // CriticalError
                               TokenCreateResponse,                     // TokenCreateResponse
                               CommandCompleted,                        // CommandCompleted
                               InferenceResponse,                       // InferenceResponse
                               ActiveModelsResponse,                    // ActiveModels
                               StatResponse,                            // Stats
                               std::vector<requests::TokenizedTurn>,    // TokenizedTurns
                               SerializedThread,                        // SerializedThread
                               EmbedImageResponse,                      // ImageEmbedResponse
                               ModelInfoResponse,                       // ModelInfoResponse
                               SaveResponse,                            // SaveResponse
                               std::vector<requests::Turn>> {           // Turns
  using variant::variant;

  enum Kind : std::size_t {
    // The enumerators mirror the variant's alternatives one for one and in the same order, because
    // kind() casts index() straight to Kind. Inserting an alternative without an enumerator at the
    // same spot mislabels every later one. Example: a Response built from a std::string has index
    // 4, so kind() is StringResponse.
    IntArray,
    FloatArray,
    Progress,
    // Holds a GenerateResponse, not a TokenCreateResponse; the enumerator uses the wire name.
    CreateResponse,
    StringResponse,
    Result,
    SpawnResponse,
    CriticalError,
    TokenCreateResponse,
    CommandCompleted,
    InferenceResponse,
    ActiveModels,
    Stats,
    TokenizedTurns,
    SerializedThread,
    ImageEmbedResponse,
    ModelInfoResponse,
    SaveResponse,
    // The last alternative, index 18. kind_name looks up this position in the Describe array,
    // which therefore also needs 19 entries in the same order.
    Turns,
  };
  Kind kind() const { return static_cast<Kind>(index()); }
  // The variant's name, as on the wire.
  std::string_view kind_name() const;
};

// Every answer and stream item: Ok with a Response, or Err with the server's
// error text for the request.
using ReplyResult = wire::Result<Response, std::string>;

}  // namespace tolvasen_shared::responses

// Each Describe gives the type's wire name and then either its fields, as a name plus member
// pointer, or one name per variant alternative in index order.
template <>
struct wire::Describe<tolvasen_shared::responses::Unit> {
  static constexpr std::string_view name = "Unit";
  // One name for the one alternative; a Unit always holds monostate and goes by Elements.
  static constexpr std::array variants{wire::variant("Elements")};
};

template <>
struct wire::Describe<tolvasen_shared::responses::ProgressResponse> {
  using T = tolvasen_shared::responses::ProgressResponse;
  static constexpr std::string_view name = "ProgressResponse";
  // The strings, not the C++ member names, are what the wire uses, so a member can be renamed
  // while its string stays the same.
  static constexpr auto fields = std::tuple{
      wire::field("current", &T::current),
      wire::field("total", &T::total),
      wire::field("unit", &T::unit),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::GenerateResponse> {
  using T = tolvasen_shared::responses::GenerateResponse;
  static constexpr std::string_view name = "GenerateResponse";
  // Same order as the struct's members, with timings last.
  static constexpr auto fields = std::tuple{
      wire::field("completion", &T::completion),
      wire::field("finish_reason", &T::finish_reason),
      wire::field("usage", &T::usage),
      wire::field("uuid", &T::uuid),
      wire::field("timings", &T::timings),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::TokenCreateResponse> {
  using T = tolvasen_shared::responses::TokenCreateResponse;
  static constexpr std::string_view name = "TokenCreateResponse";
  // Listed in member order, with timings second as in the struct.
  static constexpr auto fields = std::tuple{
      wire::field("data", &T::data),
      wire::field("timings", &T::timings),
      wire::field("finish_reason", &T::finish_reason),
      wire::field("usage", &T::usage),
      wire::field("uuid", &T::uuid),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::WorkerError> {
  using T = tolvasen_shared::responses::WorkerError;
  static constexpr std::string_view name = "WorkerError";
  // Each field is a whole list, so one WorkerError can report several failures at once.
  static constexpr auto fields = std::tuple{
      wire::field("msg", &T::msg),
      wire::field("status", &T::status),
      wire::field("rank", &T::rank),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::UnitResult> {
  static constexpr std::string_view name = "UnitResult";
  // Ok before Error matches the alternative order monostate, WorkerError, which is_ok relies on.
  static constexpr std::array variants{wire::variant("Ok"), wire::variant("Error")};
};

template <>
struct wire::Describe<tolvasen_shared::responses::SpawnResponse> {
  using T = tolvasen_shared::responses::SpawnResponse;
  static constexpr std::string_view name = "SpawnResponse";
  static constexpr auto fields = std::tuple{wire::field("kv_caches", &T::kv_caches)};
};

template <>
struct wire::Describe<tolvasen_shared::responses::CriticalError> {
  using T = tolvasen_shared::responses::CriticalError;
  static constexpr std::string_view name = "CriticalError";
  static constexpr auto fields = std::tuple{wire::field("error", &T::error)};
};

template <>
struct wire::Describe<tolvasen_shared::responses::CommandCompleted> {
  using T = tolvasen_shared::responses::CommandCompleted;
  static constexpr std::string_view name = "CommandCompleted";
  static constexpr auto fields = std::tuple{
      wire::field("model_tag", &T::model_tag),
      wire::field("dp_rank", &T::dp_rank),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::InferenceResponse> {
  using T = tolvasen_shared::responses::InferenceResponse;
  static constexpr std::string_view name = "InferenceResponse";
  static constexpr std::string_view doc = "Response from an inference command, optionally containing logits";
  static constexpr auto fields = std::tuple{
      wire::field("model_tag", &T::model_tag),
      wire::field("dp_rank", &T::dp_rank),
      wire::field("tp_rank", &T::tp_rank).doc("TP rank of the responding worker (used to order logit shards)"),
      wire::field("logits", &T::logits).doc("Logits returned if respond_logits was set in the inference command"),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::ActiveModelsResponse> {
  using T = tolvasen_shared::responses::ActiveModelsResponse;
  static constexpr std::string_view name = "ActiveModelsResponse";
  static constexpr auto fields = std::tuple{wire::field("spawned_models", &T::spawned_models)};
};

template <>
struct wire::Describe<tolvasen_shared::responses::StatResponse> {
  using T = tolvasen_shared::responses::StatResponse;
  static constexpr std::string_view name = "StatResponse";
  static constexpr auto fields = std::tuple{
      wire::field("num_output_tokens", &T::num_output_tokens),
      wire::field("num_input_tokens", &T::num_input_tokens),
      wire::field("num_trained_tokens", &T::num_trained_tokens),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::SerializedThread> {
  using T = tolvasen_shared::responses::SerializedThread;
  static constexpr std::string_view name = "SerializedThread";
  // The two position-linked lists, patch_indices and patches, are separate fields here; nothing in
  // this description ties their lengths together.
  static constexpr auto fields = std::tuple{
      wire::field("tokens", &T::tokens),
      wire::field("weights", &T::weights),
      wire::field("patch_indices", &T::patch_indices),
      wire::field("patches", &T::patches),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::EmbedImageResponse> {
  using T = tolvasen_shared::responses::EmbedImageResponse;
  static constexpr std::string_view name = "EmbedImageResponse";
  static constexpr auto fields = std::tuple{
      wire::field("tokens", &T::tokens),
      wire::field("patches", &T::patches),
  };
};

template <>
struct wire::Describe<tolvasen_shared::responses::ModelInfoResponse> {
  using T = tolvasen_shared::responses::ModelInfoResponse;
  static constexpr std::string_view name = "ModelInfoResponse";
  static constexpr auto fields = std::tuple{wire::field("scalar_head", &T::scalar_head)};
};

template <>
struct wire::Describe<tolvasen_shared::responses::SaveResponse> {
  using T = tolvasen_shared::responses::SaveResponse;
  static constexpr std::string_view name = "SaveResponse";
  static constexpr auto fields = std::tuple{wire::field("final_model_key", &T::final_model_key)};
};

template <>
struct wire::Describe<tolvasen_shared::responses::Response> {
  static constexpr std::string_view name = "Response";
  // CommandCompleted alone is a struct_variant, matching its fields being written directly in the
  // variant; every other entry wraps one value. The order and count must match Response's
  // alternatives and Kind.
  static constexpr std::array variants{
      wire::variant("IntArray"),
      wire::variant("FloatArray"),
      wire::variant("Progress"),
      wire::variant("CreateResponse"),
      wire::variant("StringResponse"),
      wire::variant("Result"),
      wire::variant("SpawnResponse"),
      wire::variant("CriticalError"),
      wire::variant("TokenCreateResponse"),
      wire::struct_variant("CommandCompleted"),
      wire::variant("InferenceResponse"),
      wire::variant("ActiveModels"),
      wire::variant("Stats"),
      wire::variant("TokenizedTurns"),
      wire::variant("SerializedThread"),
      wire::variant("ImageEmbedResponse"),
      wire::variant("ModelInfoResponse"),
      wire::variant("SaveResponse"),
      wire::variant("Turns"),
  };
};

inline std::string_view tolvasen_shared::responses::Response::kind_name() const {
  // Looks up the name by alternative index, so it returns the wire name, which differs from the
  // C++ type for some entries: for example, a GenerateResponse gives "CreateResponse".
  return wire::Describe<Response>::variants[index()].name;
}
