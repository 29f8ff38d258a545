// A grader as recipes use it, converted from the control plane's record: the
// judge, prebuilt and remote kinds. Custom graders have no form here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenlith_client/operations.hpp"
#include "wire/describe.hpp"

namespace quenlith_client::grader {

struct ChatMessage {
  std::string role;
  std::string content;
};

struct JudgeExample {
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

using GraderConfig = std::variant<JudgeGrader, PrebuiltGrader, RemoteGrader>;

struct Grader {
  wire::Uuid grader_id;
  std::string key;
  std::string name;
  GraderConfig config;
};

// The recipes' form of a grader's configuration, or why it has none: an
// unknown prebuilt criteria key, or a custom grader.
std::expected<GraderConfig, std::string> convert_config(const get_grader::GraderConfig& config);

}  // namespace quenlith_client::grader
