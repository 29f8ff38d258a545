// The GraphQL operations the control plane is asked, their variables and the
// records read from a reply's "data", plus the request and reply envelopes.
//
// Reading follows the wire JSON reader's rules: unknown keys are skipped, a
// duplicated or missing required key fails, optional keys may be null. Enums
// read an unknown name as Other instead of failing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/status.hpp"
#include "quenlith_client/error.hpp"
#include "wire/debug.hpp"
#include "wire/describe.hpp"
#include "wire/json_reader.hpp"
#include "wire/json_writer.hpp"
#include "wire/value.hpp"

namespace quenlith_client {

// An enum of the schema: one of `Names::names`, or Other with the text as received.
template <class Names>
struct OpenEnum {
  // Position of the received name in Names::names; names.size() marks Other, whose text is then in
  // `other`. The default 0 is the first name, PROMPT for DatasetKind.
  std::size_t index = 0;  // == names.size() for Other
  std::string other;

  // For DatasetKind, with four names, index 4 is Other.
  bool is_other() const { return index == Names::names.size(); }
  // Only known names match: an Other whose text equals `name` still gives false.
  bool is(std::string_view name) const { return !is_other() && Names::names[index] == name; }
  // Exact, case-sensitive search: "PROMPT_COMPLETION" gives index 1, "prompt" gives
  // Other("prompt").
  static OpenEnum from_text(std::string text) {
    for (std::size_t i = 0; i < Names::names.size(); ++i)
      if (Names::names[i] == text) return {i, {}};
    return {Names::names.size(), std::move(text)};
  }
};

// PROMPT_COMPLETION, or Other("the text").
template <class Names>
std::string debug_string(const OpenEnum<Names>& e);

// The order fixes each value's index; reordering changes indices but not the text read or shown.
struct DatasetKindNames {
  static constexpr std::array<std::string_view, 4> names{"PROMPT", "PROMPT_COMPLETION", "PROMPT_COMPLETION_FEEDBACK",
                                                         "PREFERENCE"};
};
// Separate from GraderConfig::type_names: grader_type and grader_config are read apart, and
// nothing checks that they agree.
struct GraderTypeNames {
  static constexpr std::array<std::string_view, 4> names{"JUDGE", "PREBUILT", "REMOTE", "CUSTOM"};
};
struct PrebuiltCriteriaKeyNames {
  static constexpr std::array<std::string_view, 3> names{"FAITHFULNESS", "ANSWER_RELEVANCY", "CONTEXT_RELEVANCY"};
};
using DatasetKind = OpenEnum<DatasetKindNames>;
using GraderTypeEnum = OpenEnum<GraderTypeNames>;
using PrebuiltCriteriaKey = OpenEnum<PrebuiltCriteriaKeyNames>;

namespace get_recipe {
struct Variables {
  std::string project;
  std::string id_or_key;
};
struct CustomRecipe {
  wire::Uuid id;
  // Optional here, where Model::key is required.
  std::optional<std::string> key;
  std::string name;
  // Held as a generic value, so any JSON the schema field carries is accepted.
  wire::Value json_schema;
  std::optional<std::string> download_url;
};
struct ResponseData {
  // Empty when "customRecipe" is null; read_reply then returns this record, not an error.
  std::optional<CustomRecipe> custom_recipe;
};
struct Operation {
  static constexpr std::string_view name = "GetRecipe";
  static const std::string_view document;
  using Variables = get_recipe::Variables;
  using ResponseData = get_recipe::ResponseData;
};
}  // namespace get_recipe

namespace get_dataset {
struct Variables {
  std::string id_or_key;
  std::string project;
};
struct Dataset {
  wire::Uuid id;
  std::optional<std::string> key;
  std::string name;
  DatasetKind kind;
  // Required here, unlike the recipe's optional download_url.
  std::string download_url;
};
struct ResponseData {
  std::optional<Dataset> dataset;
};
struct Operation {
  static constexpr std::string_view name = "GetDataset";
  static const std::string_view document;
  using Variables = get_dataset::Variables;
  using ResponseData = get_dataset::ResponseData;
};
}  // namespace get_dataset

namespace get_model_config {
struct Variables {
  std::string id_or_key;
};
struct ComputeConfig {
  // Each defaults to 0 and is read as a signed integer.
  wire::isize tp = 0;
  wire::isize max_seq_len = 0;
  wire::isize kv_cache_len = 0;
};
struct ExternalProviderData {
  std::string provider;
  std::optional<std::string> extra_params;
};
struct Model {
  wire::Uuid id;
  std::string key;
  std::string velmora_url;
  std::optional<ComputeConfig> compute_config;
  std::optional<ExternalProviderData> external_provider_data;
};
struct ResponseData {
  std::optional<Model> model;
};
struct Operation {
  static constexpr std::string_view name = "GetModelConfig";
  static const std::string_view document;
  using Variables = get_model_config::Variables;
  using ResponseData = get_model_config::ResponseData;
};
}  // namespace get_model_config

namespace get_grader {
struct Variables {
  std::string id;
  std::string project;
};
// Both judge and prebuilt configurations read their "model" object into this one type.
struct ModelRef {  // the "model" of the judge and prebuilt configurations
  std::string key;
  std::string velmora_url;
};
struct ExampleInput {
  std::string role;
  std::string content;
};
struct Example {
  std::vector<ExampleInput> input;
  std::string output;
  bool pass = false;
  // The only optional member of an example; input, output and pass are required.
  std::optional<std::string> reasoning;
};
struct JudgeConfig {
  ModelRef model;
  std::string criteria;
  std::string user_template;
  std::string system_template;
  std::vector<Example> examples;
};
struct Criteria {
  PrebuiltCriteriaKey key;
};
struct PrebuiltConfig {
  ModelRef model;
  Criteria criteria;
};
struct RemoteConfig {
  std::string url;
  std::string version;
  std::string description;
};
struct CustomConfig {
  std::optional<std::string> description;
};
// Told apart by the member "__typename", which may stand anywhere in the object.
struct GraderConfig : std::variant<JudgeConfig, PrebuiltConfig, RemoteConfig, CustomConfig> {
  using variant::variant;
  // The order must match the variant's alternatives: the reader emplaces the alternative at the
  // index found here, so swapping two names would read a JudgeConfigOutput as a PrebuiltConfig.
  static constexpr std::array<std::string_view, 4> type_names{"JudgeConfigOutput", "PrebuiltConfigOutput",
                                                              "RemoteConfigOutput", "CustomConfigOutput"};
};
struct Grader {
  wire::Uuid id;
  std::optional<std::string> key;
  std::string name;
  GraderTypeEnum grader_type;
  GraderConfig grader_config;
};
struct ResponseData {
  Grader grader;  // null fails the reply
};
struct Operation {
  static constexpr std::string_view name = "GetGrader";
  static const std::string_view document;
  using Variables = get_grader::Variables;
  using ResponseData = get_grader::ResponseData;
};
}  // namespace get_grader

// The one mutation: a job's progress events. Every optional value is written,
// as null when absent: the control plane's input types list them all.
namespace update_job_progress {
struct StageDefinitionInput {
  std::string stage_key;
  std::int64_t stage_id = 0;
  std::optional<std::string> parent;
};
struct TrainStageInfoInput {
  std::optional<std::string> monitoring_link;
  std::optional<std::int64_t> total_num_samples;
  std::optional<std::int64_t> processed_num_samples;
  std::optional<std::vector<std::string>> checkpoints;
};
struct JobStageInfoInput {
  std::optional<TrainStageInfoInput> train;
  std::monostate eval;  // never filled: always null
};
enum class JobArtifactKindInput { Evaluation, Custom, Dataset, Model };
enum class ArtifactProcessingModeInput { OnRegistration, OnCompletion };

struct RegisterStages {
  std::vector<StageDefinitionInput> stages;
};
struct UpdateProgress {
  std::string stage_key;
  JobStageInfoInput info;
};
struct ReportError {
  std::string error;
};
struct RegisterArtifact {
  wire::Uuid artifact_id;
  std::string name;
  // Defaults to Custom when the caller does not set it.
  JobArtifactKindInput kind = JobArtifactKindInput::Custom;
  wire::Value metadata;  // null when there is none
  std::optional<std::string> session_id;
  std::optional<ArtifactProcessingModeInput> processing_mode;
};
struct Complete {
  // Complete and Heartbeat carry nothing else, so their object holds this one member, null when
  // unset.
  std::optional<bool> placeholder;
};
struct Heartbeat {
  std::optional<bool> placeholder;
};
// A one-of input: an object whose one key names the variant.
struct JobProgressEventInput
    : std::variant<RegisterStages, UpdateProgress, ReportError, RegisterArtifact, Complete, Heartbeat> {
  using variant::variant;
};

struct Variables {
  wire::Uuid job_id;
  JobProgressEventInput event;
};
struct Result {  // UpdateJobProgressUpdateJobProgress
  // Defaults to false; the reply's "success" key is required all the same.
  bool success = false;
  std::optional<std::string> message;
};
struct ResponseData {
  Result update_job_progress;
};
struct Operation {
  static constexpr std::string_view name = "UpdateJobProgress";
  static const std::string_view document;
  using Variables = update_job_progress::Variables;
  using ResponseData = update_job_progress::ResponseData;
};
}  // namespace update_job_progress

// The JSON bodies of the chunked upload's REST calls.
namespace rest_types {
struct InitChunkedUploadRequest {
  std::string content_type;
  // Absent metadata is written as null, like the other optional values.
  std::optional<wire::Value> metadata;
  // Unsigned, so a negative count cannot be expressed.
  std::uint64_t total_parts_count = 0;
};
struct AbortChunkedUploadRequest {
  std::string session_id;
};
struct InitChunkedUploadResponse {
  std::string session_id;
};
}  // namespace rest_types

}  // namespace quenlith_client

// ---------------------------------------------------------------------------
// Descriptions for the wire JSON codec

WIRE_RECORD(quenlith_client::get_recipe::Variables, "Variables", field("project", &S::project),
            field("idOrKey", &S::id_or_key));
// The strings in each field(...) are the JSON keys, so they must equal the names the operation's
// document selects; the first string names the record.
WIRE_RECORD(quenlith_client::get_recipe::CustomRecipe, "GetRecipeCustomRecipe", field("id", &S::id),
            field("key", &S::key), field("name", &S::name), field("jsonSchema", &S::json_schema),
            field("downloadUrl", &S::download_url));
WIRE_RECORD(quenlith_client::get_recipe::ResponseData, "ResponseData", field("customRecipe", &S::custom_recipe));

// The variable keys are the document's variable names without "$": here idOrKey and project.
WIRE_RECORD(quenlith_client::get_dataset::Variables, "Variables", field("idOrKey", &S::id_or_key),
            field("project", &S::project));
WIRE_RECORD(quenlith_client::get_dataset::Dataset, "GetDatasetDataset", field("id", &S::id), field("key", &S::key),
            field("name", &S::name), field("kind", &S::kind), field("downloadUrl", &S::download_url));
WIRE_RECORD(quenlith_client::get_dataset::ResponseData, "ResponseData", field("dataset", &S::dataset));

WIRE_RECORD(quenlith_client::get_model_config::Variables, "Variables", field("idOrKey", &S::id_or_key));
WIRE_RECORD(quenlith_client::get_model_config::ComputeConfig, "GetModelConfigModelComputeConfig",
            field("tp", &S::tp), field("maxSeqLen", &S::max_seq_len), field("kvCacheLen", &S::kv_cache_len));
WIRE_RECORD(quenlith_client::get_model_config::ExternalProviderData, "GetModelConfigModelExternalProviderData",
            field("provider", &S::provider), field("extraParams", &S::extra_params));
WIRE_RECORD(quenlith_client::get_model_config::Model, "GetModelConfigModel", field("id", &S::id),
            field("key", &S::key), field("velmoraUrl", &S::velmora_url), field("computeConfig", &S::compute_config),
            field("externalProviderData", &S::external_provider_data));
WIRE_RECORD(quenlith_client::get_model_config::ResponseData, "ResponseData", field("model", &S::model));

// The key is "id", matching $id in GetGrader, not "idOrKey" as in the other queries.
WIRE_RECORD(quenlith_client::get_grader::Variables, "Variables", field("id", &S::id), field("project", &S::project));
WIRE_RECORD(quenlith_client::get_grader::ModelRef, "GetGraderGraderGraderConfigOnJudgeConfigOutputModel",
            field("key", &S::key), field("velmoraUrl", &S::velmora_url));
WIRE_RECORD(quenlith_client::get_grader::ExampleInput, "GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput",
            field("role", &S::role), field("content", &S::content));
WIRE_RECORD(quenlith_client::get_grader::Example, "GetGraderGraderGraderConfigOnJudgeConfigOutputExamples",
            field("input", &S::input), field("output", &S::output), field("pass", &S::pass),
            field("reasoning", &S::reasoning));
WIRE_RECORD(quenlith_client::get_grader::JudgeConfig, "GetGraderGraderGraderConfigOnJudgeConfigOutput",
            field("model", &S::model), field("criteria", &S::criteria), field("userTemplate", &S::user_template),
            field("systemTemplate", &S::system_template), field("examples", &S::examples));
WIRE_RECORD(quenlith_client::get_grader::Criteria, "GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria",
            field("key", &S::key));
WIRE_RECORD(quenlith_client::get_grader::PrebuiltConfig, "GetGraderGraderGraderConfigOnPrebuiltConfigOutput",
            field("model", &S::model), field("criteria", &S::criteria));
WIRE_RECORD(quenlith_client::get_grader::RemoteConfig, "GetGraderGraderGraderConfigOnRemoteConfigOutput",
            field("url", &S::url), field("version", &S::version), field("description", &S::description));
WIRE_RECORD(quenlith_client::get_grader::CustomConfig, "GetGraderGraderGraderConfigOnCustomConfigOutput",
            field("description", &S::description));
// graderConfig goes through the hand-written JsonRead<GraderConfig>, not a record description.
WIRE_RECORD(quenlith_client::get_grader::Grader, "GetGraderGrader", field("id", &S::id), field("key", &S::key),
            field("name", &S::name), field("graderType", &S::grader_type), field("graderConfig", &S::grader_config));
WIRE_RECORD(quenlith_client::get_grader::ResponseData, "ResponseData", field("grader", &S::grader));

WIRE_RECORD(quenlith_client::update_job_progress::StageDefinitionInput, "StageDefinitionInput",
            field("stageKey", &S::stage_key), field("stageId", &S::stage_id), field("parent", &S::parent));
WIRE_RECORD(quenlith_client::update_job_progress::TrainStageInfoInput, "TrainStageInfoInput",
            field("monitoringLink", &S::monitoring_link), field("totalNumSamples", &S::total_num_samples),
            field("processedNumSamples", &S::processed_num_samples), field("checkpoints", &S::checkpoints));
// eval is a std::monostate, so this key is always written as null.
WIRE_RECORD(quenlith_client::update_job_progress::JobStageInfoInput, "JobStageInfoInput",
            field("train", &S::train), field("eval", &S::eval));
WIRE_RECORD(quenlith_client::update_job_progress::RegisterStages, "RegisterStages", field("stages", &S::stages));
WIRE_RECORD(quenlith_client::update_job_progress::UpdateProgress, "UpdateProgress",
            field("stageKey", &S::stage_key), field("info", &S::info));
WIRE_RECORD(quenlith_client::update_job_progress::ReportError, "ReportError", field("error", &S::error));
WIRE_RECORD(quenlith_client::update_job_progress::RegisterArtifact, "RegisterArtifact",
            field("artifactId", &S::artifact_id), field("name", &S::name), field("kind", &S::kind),
            field("metadata", &S::metadata), field("sessionId", &S::session_id),
            field("processingMode", &S::processing_mode));
WIRE_RECORD(quenlith_client::update_job_progress::Complete, "Complete", field("placeholder", &S::placeholder));
WIRE_RECORD(quenlith_client::update_job_progress::Heartbeat, "Heartbeat", field("placeholder", &S::placeholder));
WIRE_RECORD(quenlith_client::update_job_progress::Variables, "Variables", field("jobId", &S::job_id),
            field("event", &S::event));
WIRE_RECORD(quenlith_client::update_job_progress::Result, "UpdateJobProgressUpdateJobProgress",
            field("success", &S::success), field("message", &S::message));
WIRE_RECORD(quenlith_client::update_job_progress::ResponseData, "ResponseData",
            field("updateJobProgress", &S::update_job_progress));

// The REST bodies use snake_case keys, unlike the camelCase of the GraphQL records.
WIRE_RECORD(quenlith_client::rest_types::InitChunkedUploadRequest, "InitChunkedUploadRequest",
            field("content_type", &S::content_type), field("metadata", &S::metadata),
            field("total_parts_count", &S::total_parts_count));
WIRE_RECORD(quenlith_client::rest_types::AbortChunkedUploadRequest, "AbortChunkedUploadRequest",
            field("session_id", &S::session_id));
WIRE_RECORD(quenlith_client::rest_types::InitChunkedUploadResponse, "InitChunkedUploadResponse",
            field("session_id", &S::session_id));

// The names follow the order of the variant's alternatives; the one set is written as the only
// key, so a Heartbeat with nothing set becomes {"heartbeat":{"placeholder":null}}.
WIRE_ENUM(quenlith_client::update_job_progress::JobProgressEventInput, "JobProgressEventInput",
          variant("registerStages"), variant("updateProgress"), variant("reportError"), variant("registerArtifact"),
          variant("complete"), variant("heartbeat"));

WIRE_RECORD(quenlith_client::Location, "Location", field("line", &S::line), field("column", &S::column));
// "path" holds PathFragment values, read by the specialization declared below.
WIRE_RECORD(quenlith_client::GraphQLError, "Error", field("message", &S::message), field("locations", &S::locations),
            field("path", &S::path), field("extensions", &S::extensions));

namespace wire::detail {

template <class Names>
struct JsonRead<quenlith_client::OpenEnum<Names>> {
  // Any JSON string is accepted and an unknown name becomes Other; only a value that is not a
  // string fails.
  static bool read(JsonReader& r, quenlith_client::OpenEnum<Names>& v) {
    std::string text;
    if (!r.read_string(text)) return false;
    v = quenlith_client::OpenEnum<Names>::from_text(std::move(text));
    return true;
  }
};

// The write functions and the two readers below are declared here and defined in operations.cpp.
template <>
struct JsonWrite<quenlith_client::update_job_progress::JobArtifactKindInput> {
  static void write(JsonWriter& w, quenlith_client::update_job_progress::JobArtifactKindInput v);
};

template <>
struct JsonWrite<quenlith_client::update_job_progress::ArtifactProcessingModeInput> {
  static void write(JsonWriter& w, quenlith_client::update_job_progress::ArtifactProcessingModeInput v);
};

template <>
struct JsonRead<quenlith_client::PathFragment> {
  static bool read(JsonReader& r, quenlith_client::PathFragment& v);
};

template <>
struct JsonRead<quenlith_client::get_grader::GraderConfig> {
  static bool read(JsonReader& r, quenlith_client::get_grader::GraderConfig& v);
};

}  // namespace wire::detail

namespace quenlith_client {

template <class Names>
std::string debug_string(const OpenEnum<Names>& e) {
  // A known value prints as its bare name; Other wraps the received text, written by
  // debug_append_str.
  if (!e.is_other()) return std::string(Names::names[e.index]);
  std::string out = "Other(";
  wire::debug_append_str(out, e.other);
  return out + ")";
}

// The request body: {"variables":...,"query":"...","operationName":"..."}, compact.
template <class Op>
std::string request_body(const typename Op::Variables& variables) {
  // The variables are written by the writer straight into `out`, followed by the document and the
  // name as escaped JSON strings. For GetModelConfig with idOrKey "m" this gives
  // {"variables":{"idOrKey":"m"},"query":"query
  // GetModelConfig...","operationName":"GetModelConfig"}.
  std::string out = "{\"variables\":";
  wire::JsonWriter w(out);
  wire::write_json(w, variables);
  out += ",\"query\":";
  wire::json_append_string(out, Op::document);
  out += ",\"operationName\":";
  wire::json_append_string(out, Op::name);
  out += '}';
  return out;
}

namespace detail {

// Reads {"data": ..., "errors": [...], ...}; other members are skipped.
template <class Data>
bool read_envelope(wire::JsonReader& r, std::optional<Data>& data, std::optional<std::vector<GraphQLError>>& errors) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '{') return r.invalid_type("struct Response");
  if (!r.enter()) return false;
  // seen_data and seen_errors catch a repeated key; an absent or null key leaves its optional
  // empty.
  bool first = true, has = true, ok = true, seen_data = false, seen_errors = false;
  std::string key;
  while (ok) {
    ok = r.map_next_key(first, has, key);
    if (!ok || !has) break;
    if (key == "data" || key == "errors") {
      // One flag reference serves both keys, so the duplicate check and its message are shared.
      bool& seen = key == "data" ? seen_data : seen_errors;
      if (seen) {
        ok = r.fail_unplaced("duplicate field `" + key + "`");
        break;
      }
      seen = true;
      ok = r.map_colon() && (key == "data" ? wire::read_json(r, data) : wire::read_json(r, errors));
    } else {
      // Other envelope members, such as "extensions", are skipped unread.
      ok = r.map_colon() && r.skip_value();
    }
  }
  return wire::detail::close_container(r, ok, true);
}

}  // namespace detail

// A reply to a GraphQL call, from its status and its body (decoded as UTF-8
// already): the "data" record, or why there is none.
template <class Op>
std::expected<typename Op::ResponseData, QuenlithError> read_reply(long status, std::string_view body) {
  // A non-success status fails before any JSON is read, with the whole body kept, even when that
  // body holds GraphQL errors.
  if (!http::is_success(status)) return std::unexpected(error::HttpStatus{status_text(status), std::string(body)});
  std::optional<typename Op::ResponseData> data;
  std::optional<std::vector<GraphQLError>> errors;
  wire::JsonReader r(body);
  // The reader's finish must succeed as well as the envelope read; the error is then placed and a
  // preview of the body kept.
  if (!detail::read_envelope(r, data, errors) || !r.finish()) {
    r.place_error();
    return std::unexpected(error::JsonParse{r.error().text(), preview(body)});
  }
  // Data wins: a reply with both "data" and "errors" returns the data and drops the errors.
  if (data) return std::move(*data);
  if (errors) return std::unexpected(error::GraphQL{std::move(*errors)});
  // Reached when "data" is absent or null and no "errors" came: {"data":null} gives NoData, while
  // for GetGrader {"data":{"grader":null}} already failed as a parse error above.
  return std::unexpected(error::NoData{});
}

}  // namespace quenlith_client
