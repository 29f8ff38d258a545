// A grader as recipes use it, converted from the control plane's record: the
// judge, prebuilt and remote kinds. Custom graders have no form here. The
// descriptions below are the layout of the grader's Python form, which the
// recipes validate into their grader model.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlith_client/operations.hpp"
#include "wire/describe.hpp"

namespace quenlith_client::grader {

struct ChatMessage {
  std::string role;
  std::string content;
  wire::Unit metadata;  // the control plane keeps none for an example's messages
};

struct JudgeExample {
  // The control plane gives examples no id: the caller draws a random one for
  // each fetch (left nil by the conversion).
  wire::Uuid id;
  std::vector<ChatMessage> input;
  std::optional<std::string> reasoning;
  std::string output;
  bool pass = false;
};

struct JudgeGrader {
  std::string model_uri;
  std::string model_key;
  std::string criteria;
  std::vector<JudgeExample> examples;
  std::string system_template;
  std::string user_template;
};

struct PrebuiltGrader {
  // The criteria's name in the recipes' spelling: "Faithfulness", "AnswerRelevancy", "ContextRelevancy".
  std::string prebuilt_config_key;
  std::string model_uri;
  std::string model_key;
};

struct RemoteGrader {
  std::string url;
  std::string version;
  std::string description;
};

struct GraderConfig : std::variant<JudgeGrader, PrebuiltGrader, RemoteGrader> {
  using variant::variant;
};

struct Grader {
  wire::Uuid grader_id;
  std::string key;
  wire::Uuid metric_id;  // no metric comes with a grader from the control plane: nil
  std::string name;
  GraderConfig config;
};

// The recipes' form of a grader's configuration, or why it has none: an
// unknown prebuilt criteria key, or a custom grader.
std::expected<GraderConfig, std::string> convert_config(const get_grader::GraderConfig& config);

}  // namespace quenlith_client::grader

WIRE_RECORD(quenlith_client::grader::ChatMessage, "ChatMessage", field("role", &S::role),
            field("content", &S::content), field("metadata", &S::metadata));
WIRE_RECORD(quenlith_client::grader::JudgeExample, "JudgeExample", field("id", &S::id), field("input", &S::input),
            field("reasoning", &S::reasoning), field("output", &S::output), field("pass", &S::pass));
WIRE_RECORD(quenlith_client::grader::JudgeGrader, "JudgeGrader", field("model_uri", &S::model_uri),
            field("model_key", &S::model_key), field("criteria", &S::criteria), field("examples", &S::examples),
            field("system_template", &S::system_template), field("user_template", &S::user_template));
WIRE_RECORD(quenlith_client::grader::PrebuiltGrader, "PrebuiltGrader",
            field("prebuilt_config_key", &S::prebuilt_config_key), field("model_uri", &S::model_uri),
            field("model_key", &S::model_key));
WIRE_RECORD(quenlith_client::grader::RemoteGrader, "RemoteGrader", field("url", &S::url),
            field("version", &S::version), field("description", &S::description));
WIRE_RECORD(quenlith_client::grader::Grader, "QuenlithGrader", field("grader_id", &S::grader_id),
            field("key", &S::key), field("metric_id", &S::metric_id), field("name", &S::name),
            field("config", &S::config));

template <>
struct wire::Describe<quenlith_client::grader::GraderConfig> {
  static constexpr std::string_view name = "GraderConfig";
  // The kind is a member of the configuration itself: {"type": "Judge", ...}.
  static constexpr std::string_view tag = "type";
  static constexpr std::array variants{struct_variant("Judge"), struct_variant("Prebuilt"), struct_variant("Remote")};
};
