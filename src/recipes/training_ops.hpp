// The methods TrainingModel defines beside its losses: optimizer steps and
// their counter, save, clones for inference, and tangent training.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recipes/model.hpp"
#include "recipes/py/classes.hpp"

namespace velmora_client::ops {

using ImageTokenArg = std::pair<wire::u32, std::vector<float>>;

PyObject* optim_step(velmora::py::Borrow<TrainingModel> m, float lr, float wd, float max_grad_norm,
                     bool skip_nan_gradients);
unsigned long long get_optim_step(const TrainingModel& m);
void set_optim_step(const TrainingModel& m, unsigned long long step);
PyObject* save(velmora::py::Borrow<TrainingModel> m, std::string model_name, bool inference_only,
               std::optional<std::string> draft_target, std::optional<wire::u32> num_draft_steps);
PyObject* clone_inf(velmora::py::Borrow<TrainingModel> m);
PyObject* inf(const TrainingModel& m);
PyObject* train_tangents(velmora::py::Borrow<TrainingModel> m, std::vector<wire::u32> tokens,
                         std::vector<ImageTokenArg> image_tokens, std::vector<float> tangents,
                         std::vector<wire::u32> targets);

// The training statistics of a GetLogs reply: a JSON object of numbers.
std::optional<std::map<std::string, float>> parse_training_logs(std::string_view text);

}  // namespace velmora_client::ops
