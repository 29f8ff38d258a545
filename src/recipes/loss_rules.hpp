// The rules every loss shares on the client side: spreading per-token values
// over a sample's weights, the one-position shift, the completion count and
// the training request itself. The server computes the losses.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "recipes/scoring.hpp"
#include "tolvasen_shared/requests.hpp"

namespace velmora_client::losses {

inline constexpr std::string_view kMaskMismatch = "Vector doesn't match mask";

// One value per non-zero weight (NaN counts as non-zero, -0.0 does not),
// spread to the weights' positions; 0.0 elsewhere. Nothing when the counts differ.
std::optional<std::vector<float>> weight_match(std::span<const float> values, std::span<const float> weights);

// Drops the first element: element i then belongs to token i + 1.
std::vector<float> shifted(std::vector<float> v);

// Weights strictly above 0.0, over all of them.
wire::u32 completion_count(std::span<const float> weights);

using Args = std::vector<std::pair<std::string, tolvasen_shared::requests::LossArg>>;

tolvasen_shared::requests::TrainRequest train_request(std::string model_tag, scoring::Serialized sample,
                                                      std::vector<float> loss_target, Args args, std::string_view loss);

// Two samples as one sequence: `first` then `second`, no image tokens.
tolvasen_shared::requests::TrainRequest train_two_samples(std::string model_tag, scoring::Serialized first,
                                                          scoring::Serialized second, std::vector<float> first_weights,
                                                          std::vector<float> second_weights, Args args,
                                                          std::string_view loss);

}  // namespace velmora_client::losses
