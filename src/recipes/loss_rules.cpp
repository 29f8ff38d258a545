/*
 * Turns per-token values and serialized samples into training requests. weight_match places caller
 * values at the positions of non-zero weights, and shifted and completion_count derive targets and
 * lengths from the weights. The two builders fill a TrainRequest with tokens, target, loss name,
 * named arguments and sample offsets.
 */
#include "recipes/loss_rules.hpp"

namespace velmora_client::losses {

namespace rq = tolvasen_shared::requests;

// Walks the weights once with a cursor into values. Example: weights [0, 2, 0, 1] with values [a,
// b] give [0, a, 0, b]. With [a] the values run out at index 3, and with [a, b, c] c is left over;
// both give nothing.
std::optional<std::vector<float>> weight_match(std::span<const float> values, std::span<const float> weights) {
  std::vector<float> out(weights.size(), 0.0f);
  std::size_t next = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0.0f) continue;  // also -0.0; NaN compares unequal and takes a value
    if (next == values.size()) return std::nullopt;
    out[i] = values[next++];
  }
  if (next != values.size()) return std::nullopt;
  return out;
}

std::vector<float> shifted(std::vector<float> v) {
  if (!v.empty()) v.erase(v.begin());
  return v;
}

wire::u32 completion_count(std::span<const float> weights) {
  wire::u32 n = 0;
  // Unlike weight_match, NaN and negative weights are not counted here.
  for (float w : weights)
    if (w > 0.0f) ++n;
  return n;
}

namespace {

wire::Map<rq::LossArg> as_map(Args args) {
  wire::Map<rq::LossArg> map;
  // insert_or_assign means that when a name repeats, the later argument wins.
  for (auto& [name, value] : args) map.insert_or_assign(std::move(name), std::move(value));
  return map;
}

}  // namespace

rq::TrainRequest train_request(std::string model_tag, scoring::Serialized sample, std::vector<float> loss_target,
                               Args args, std::string_view loss) {
  // The sample's tokens are the whole sequence, so the offsets {0, n} bracket it.
  const auto n = static_cast<wire::u32>(sample.tokens.size());
  return {std::move(model_tag), std::move(sample.tokens), std::move(sample.image_tokens), std::move(loss_target),
          std::string(loss), std::nullopt, as_map(std::move(args)), {0, n}};
}

rq::TrainRequest train_two_samples(std::string model_tag, scoring::Serialized first, scoring::Serialized second,
                                   std::vector<float> first_weights, std::vector<float> second_weights, Args args,
                                   std::string_view loss) {
  // Example: 3 tokens then 2 give offsets {0, 3, 5}. The target is the two weight lists joined as
  // given, whatever their lengths, and both samples' image tokens are dropped.
  const auto n = static_cast<wire::u32>(first.tokens.size());
  const auto m = static_cast<wire::u32>(second.tokens.size());
  std::vector<wire::u32> tokens = std::move(first.tokens);
  tokens.insert(tokens.end(), second.tokens.begin(), second.tokens.end());
  std::vector<float> target = std::move(first_weights);
  target.insert(target.end(), second_weights.begin(), second_weights.end());
  return {std::move(model_tag), std::move(tokens), {}, std::move(target), std::string(loss), std::nullopt,
          as_map(std::move(args)), {0, n, n + m}};
}

}  // namespace velmora_client::losses
