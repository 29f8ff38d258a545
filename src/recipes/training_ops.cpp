/*
 * Implements the TrainingModel operations that are not losses. Each Python-facing function builds
 * an rq request from the model's tag and client. A single exchange goes to model_request together
 * with a converter for the reply. When exchanges must follow one another, a coroutine of steps
 * goes to py::run_steps: optim_step_steps sends a step and then asks for logs, and clone_steps
 * copies the model and then wraps a new handle. Transport and server errors end as a raised
 * RecipeError. The step number comes from the model's atomic optim_step_counter, and clone names
 * come from the inner model's clone_counter.
 */
#include "recipes/training_ops.hpp"


#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "recipes/model_requests.hpp"
#include "wire/numbers.hpp"
#include "wire/value.hpp"

namespace velmora_client::ops {


// Logging target used by the warning for skipped steps.
constexpr std::string_view kTarget = "velmora_client::model";

namespace {

// Wraps client-side text as a ClientError inside a RecipeError.
RecipeError client_error(std::string text) { return RecipeError(ts::Error(ts::ClientError{std::move(text)})); }

// The poll result for requests that succeed with no value.
py::Poll none() { return py::Ref::borrow(Py_None); }

}  // namespace

// Accepts only a JSON object whose values are all numbers; any other value rejects the whole text.
// For example {"loss": 0.5} yields {"loss": 0.5f}.
std::optional<std::map<std::string, float>> parse_training_logs(std::string_view text) {
  auto value = wire::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, float> out;
  for (const auto& [key, v] : value->as_object()) {
    if (!v.is_number()) return std::nullopt;
    out[key] = std::visit(
        [](const auto& n) -> float {
          // The visitor must return for every alternative of storage(); arithmetic ones are
          // narrowed through f32_from_f64 and any others give 0.0f.
          if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(n)>>)
            return wire::f32_from_f64(static_cast<double>(n));
          else
            return 0.0f;
        },
        v.storage());
  }
  return out;
}

namespace {

// The statistics the server reports, as a dict.
py::Poll training_logs(std::optional<ts::Protocol::AskReply> reply) {
  // flatten_reply turns the optional reply into a result, so a missing reply or a server error is
  // raised here.
  auto response = ts::flatten_reply(std::move(reply));
  if (!response) return raised(RecipeError(std::move(response.error())));
  if (response->kind() != Kind::StringResponse) return raised(client_error("Could not parse response"));
  const std::string& text = std::get<Kind::StringResponse>(*response);
  auto stats = parse_training_logs(text);
  // The raw reply text is appended to the error so that the value that failed to parse can be
  // seen.
  if (!stats)
    return raised(client_error("Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'" +
                               text + "'"));
  // Each failed allocation or insert returns the pending Python exception, and the Ref owners
  // release the partial dict.
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return py::take_raised();
  for (const auto& [key, v] : *stats) {
    py::Ref value = py::Ref::steal(PyFloat_FromDouble(v));
    py::Ref name = py::str(key);
    if (!value || !name || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return py::take_raised();
  }
  return dict;
}

// Bundles the arguments of optim_step so the coroutine can carry them by value.
struct StepSettings {
  float lr, wd, max_grad_norm;
  bool skip_nan_gradients;
};

// One step, then the statistics the server reports after it.
py::Steps optim_step_steps(py::Borrow<TrainingModel> model, StepSettings args) {
  const InnerModel& inner = inner_of(*model);
  // Taken before sending: a failed step is never sent again under its number.
  const std::uint64_t n = model->optim_step_counter->fetch_add(1, std::memory_order_relaxed);
  // The step carries its number n, which is the counter value before the increment.
  rq::OptimStep step{args.lr, args.wd, args.max_grad_norm, n, inner.model_tag, std::nullopt};
  auto result = co_await model_requests::exchange<Kind::Result>(*inner.client, std::move(step));
  if (!result) co_return raised(result.error());
  // The worker messages are joined with ", ", so ["a", "b"] becomes "a, b".
  if (auto done = ts::unit_result_to_result(std::move(*result)); !done) {
    const auto& messages = std::get<ts::WorkerError>(done.error()).messages;
    if (!args.skip_nan_gradients) {
      std::string joined;
      for (std::size_t i = 0; i < messages.size(); ++i) joined += (i ? ", " : "") + messages[i];
      co_return raised(client_error(std::move(joined)));
    }
    // Any worker failure is skipped, not only NaN: say which it was.
    logging::warn(kTarget, "Skipping optimizer step due to NaN gradients: {}", fmt::join(messages, ", "));
  }
  // Logs are fetched even after a skipped step, so the caller gets statistics either way.
  rq::GetLogsRequest logs{inner.model_tag};
  auto reply = co_await model_requests::exchange_reply(*inner.client, std::move(logs));
  if (!reply) co_return raised(reply.error());
  co_return training_logs(std::move(*reply));
}

// The clone is a model of its own, made once the server confirms the copy.
py::Steps clone_steps(py::Borrow<TrainingModel> model) {
  const InnerModel& inner = inner_of(*model);
  // The tag comes from the counter, so model "m" gives "m_clone_0", then "m_clone_1", and so on.
  const std::uint64_t n = inner_of(*model).clone_counter.fetch_add(1, std::memory_order_relaxed);
  std::string clone_tag = inner.model_tag + "_clone_" + std::to_string(n);
  rq::CloneInfRequest request{inner.model_tag, clone_tag, std::nullopt, std::nullopt};
  auto result = co_await model_requests::exchange<Kind::Result>(*inner.client, std::move(request));
  if (!result) co_return raised(result.error());
  if (auto done = ts::unit_result_to_result(std::move(*result)); !done) co_return raised(RecipeError(std::move(done.error())));
  // The new inner model shares the client and builder of the source and keeps its params and
  // is_scalar.
  InferenceModel handle{std::make_shared<InnerModel>(clone_tag, inner.client, inner.builder), model->model.params,
                        model->model.is_scalar};
  co_return py::value_or_raised(new_inference_model(std::move(handle)));
}

// Converter for replies that only signal success or failure.
py::Poll unit_result(rs::UnitResult r) {
  if (auto done = ts::unit_result_to_result(std::move(r)); !done) return raised(RecipeError(std::move(done.error())));
  return none();
}

}  // namespace

// The operation and class names go to run_steps together with the coroutine.
PyObject* optim_step(py::Borrow<TrainingModel> m, float lr, float wd, float max_grad_norm, bool skip_nan_gradients) {
  StepSettings args{lr, wd, max_grad_norm, skip_nan_gradients};
  return py::run_steps("optim_step", py::class_name<TrainingModel>(), optim_step_steps(std::move(m), args));
}

// Relaxed ordering is enough because the counter only numbers steps and orders no other memory.
unsigned long long get_optim_step(const TrainingModel& m) { return m.optim_step_counter->load(std::memory_order_relaxed); }

// After set_optim_step(m, 10), the next optim_step sends step 10 and leaves the counter at 11.
void set_optim_step(const TrainingModel& m, unsigned long long step) {
  m.optim_step_counter->store(step, std::memory_order_relaxed);
}

PyObject* save(py::Borrow<TrainingModel> m, std::string model_name, bool inference_only,
               std::optional<std::string> draft_target, std::optional<wire::u32> num_draft_steps) {
  const InnerModel& inner = inner_of(*m);
  rq::Save r{"model_name://" + model_name, inner.model_tag, inference_only, std::nullopt, inner.client->project,
             std::move(draft_target), num_draft_steps};
  // The reply's final_model_key is returned to Python as a str.
  return model_request<Kind::SaveResponse>("save", std::move(m), std::move(r), [](const rs::SaveResponse& s) {
    return py::value_or_raised(py::str(s.final_model_key).release());
  });
}

PyObject* clone_inf(py::Borrow<TrainingModel> m) {
  return py::run_steps("clone_inf", py::class_name<TrainingModel>(), clone_steps(std::move(m)));
}

// Returns immediately without awaiting any exchange.
PyObject* inf(const TrainingModel& m) { return new_inference_model(m.inf()); }

PyObject* train_tangents(py::Borrow<TrainingModel> m, std::vector<wire::u32> tokens, std::vector<ImageTokenArg> image_tokens,
                         std::vector<float> tangents, std::vector<wire::u32> targets) {
  rq::TrainTangents r{inner_of(*m).model_tag, std::move(tokens), std::nullopt, {}, {}, std::move(tangents),
                      std::move(targets)};
  // Image tokens are split into parallel lists, so patch_indices[i] is the position of patches[i].
  for (auto& [position, patch] : image_tokens) {
    r.patch_indices.push_back(position);
    r.patches.push_back(std::move(patch));
  }
  return model_request<Kind::Result>("train_tangents", std::move(m), std::move(r), unit_result);
}

}  // namespace velmora_client::ops
