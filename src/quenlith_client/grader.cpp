/*
 * Maps the control plane's grader configuration to the recipes' form: a judge copies its model,
 * criteria, templates and examples, a prebuilt has its criteria key renamed, a remote copies its
 * url, version and description, and any other kind is refused with a text.
 */
#include "quenlith_client/grader.hpp"

namespace quenlith_client::grader {

std::expected<GraderConfig, std::string> convert_config(const get_grader::GraderConfig& config) {
  if (const auto* j = std::get_if<get_grader::JudgeConfig>(&config)) {
    JudgeGrader out{j->model.velmora_url, j->model.key, j->criteria, {}, j->system_template, j->user_template};
    for (const auto& e : j->examples) {
      // The id and the input list start empty; each input message is copied with empty metadata.
      JudgeExample x{{}, {}, e.reasoning, e.output, e.pass};
      for (const auto& m : e.input) x.input.push_back({m.role, m.content, {}});
      out.examples.push_back(std::move(x));
    }
    return out;
  }
  if (const auto* p = std::get_if<get_grader::PrebuiltConfig>(&config)) {
    const auto& key = p->criteria.key;
    std::string name;
    if (key.is("FAITHFULNESS"))
      name = "Faithfulness";
    else if (key.is("ANSWER_RELEVANCY"))
      name = "AnswerRelevancy";
    else if (key.is("CONTEXT_RELEVANCY"))
      name = "ContextRelevancy";
    else
      return std::unexpected("Unknown prebuilt criteria key: " + key.other);
    return PrebuiltGrader{std::move(name), p->model.velmora_url, p->model.key};
  }
  if (const auto* r = std::get_if<get_grader::RemoteConfig>(&config))
    return RemoteGrader{r->url, r->version, r->description};
  // Reached for any alternative other than the three handled above.
  return std::unexpected(std::string("Custom graders not supported via control plane"));
}

}  // namespace quenlith_client::grader
