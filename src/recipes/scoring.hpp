// The client-side arithmetic of scoring and log-probabilities: serialised
// threads from the server's reply, and the per-token values kept or summed by
// their weights. Plain functions, without Python, for the C++ tests too.
//
// scoring.cpp is compiled with -ffp-contract=off: the weighted sum is defined
// as one f32 product and one f32 addition per token, in index order, and a
// fused multiply-add would round differently.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/responses.hpp"

namespace velmora_client::scoring {

// A conversation as the model sees it: token ids, image tokens, one weight per token.
struct Serialized {
  std::vector<wire::u32> tokens;
  std::vector<tolvasen_shared::requests::ImageToken> image_tokens;
  std::vector<float> weights;
};

// Pairs the reply's patch positions with its patches; lists of different
// lengths would shift every image token after the gap, so they fail.
std::expected<Serialized, std::string> from_reply(tolvasen_shared::responses::SerializedThread reply);

// The log-probability beside each token: none for the first one (0.0), then the server's.
std::vector<float> with_leading_zero(std::span<const float> values);

// sum += w[i] * p[i] in f32, in index order; p must cover every weight.
std::expected<float, std::string> weighted_sum(std::span<const float> weights, std::span<const float> values);

// The values at positions whose weight is > 0 (0, negative and NaN weights
// are left out), up to the shorter of the two lists.
std::vector<float> keep_weighted(std::span<const float> values, std::span<const float> weights);

}  // namespace velmora_client::scoring
