/*
 * Converts the server's serialised thread into the client's token, image-token and weight lists,
 * and does the per-token arithmetic of scoring. The functions share no state: each reads only its
 * arguments, and from_reply takes its reply by value and moves out of it.
 */
#include "recipes/scoring.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora_client::scoring {

std::expected<Serialized, std::string> from_reply(tolvasen_shared::responses::SerializedThread reply) {
  if (reply.patch_indices.size() != reply.patches.size())
    return std::unexpected(fmt::format("the serialised thread has {} patch positions for {} patches",
                                       reply.patch_indices.size(), reply.patches.size()));
  // Tokens and weights move over whole; image tokens start empty and are filled from the pairs
  // below.
  Serialized s{std::move(reply.tokens), {}, std::move(reply.weights)};
  s.image_tokens.reserve(reply.patches.size());
  // Pairs go by index: positions [3, 7] and patches [a, b] give (3, a), (7, b).
  for (std::size_t i = 0; i < reply.patches.size(); ++i)
    s.image_tokens.emplace_back(reply.patch_indices[i], std::move(reply.patches[i]));
  return s;
}

std::vector<float> with_leading_zero(std::span<const float> values) {
  std::vector<float> out;
  out.reserve(values.size() + 1);
  out.push_back(0.0f);
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

std::expected<float, std::string> weighted_sum(std::span<const float> weights, std::span<const float> values) {
  // Values beyond the last weight are ignored, so a longer list passes.
  if (values.size() < weights.size())
    return std::unexpected(fmt::format("{} log-probabilities for {} weights", values.size(), weights.size()));
  float sum = 0.0f;
  // With weights [0, 1, 1] and values [0, -0.5, -1.2] the sum is 0 + (-0.5) + (-1.2) = -1.7.
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const float product = weights[i] * values[i];
    sum = sum + product;
  }
  return sum;
}

std::vector<float> keep_weighted(std::span<const float> values, std::span<const float> weights) {
  std::vector<float> out;
  const std::size_t n = std::min(values.size(), weights.size());
  for (std::size_t i = 0; i < n; ++i)
    if (weights[i] > 0.0f) out.push_back(values[i]);
  return out;
}

}  // namespace velmora_client::scoring
