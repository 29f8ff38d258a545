/*
 * Implements the out-of-line helpers for conversation turns. They turn a fragment into a typed
 * string dictionary, using the image inliner for images, and build single-text turns and assistant
 * tokenized turns. They also strip weights from weighted turns.
 */
#include "tolvasen_shared/turns.hpp"

#include "images/image_utils.hpp"

namespace tolvasen_shared::requests {

// A text fragment gives two keys. An Image fragment whose ImageRef tests false gets an error
// instead of being dereferenced, and an encoder failure passes its own error text through.
std::expected<std::unordered_map<std::string, std::string>, std::string> TurnContentFragment::to_dict() const {
  if (is_text()) return std::unordered_map<std::string, std::string>{{"type", "text"}, {"text", text()}};
  if (!image()) return std::unexpected(std::string("image fragment without an image"));
  auto url = images::image_utils::image_to_inlined_string(*image());
  if (!url) return std::unexpected(url.error().text());
  return std::unordered_map<std::string, std::string>{{"type", "image"}, {"url", std::move(*url)}};
}

Turn Turn::make(std::string role, std::string text) {
  Turn t;
  t.role = std::move(role);
  // in_place_index<0> picks the string (Text) alternative, so an empty text still makes one
  // fragment rather than none.
  t.content.emplace_back(std::in_place_index<0>, std::move(text));
  return t;
}

// Only role and content are set; patch_indices and patches stay empty, so the turn carries no
// image patches.
TokenizedTurn TokenizedTurn::assistant(std::vector<wire::u32> content) {
  TokenizedTurn t;
  t.role = "assistant";
  t.content = std::move(content);
  return t;
}

std::vector<Turn> turns_without_weights(std::span<const std::pair<Turn, TurnWeight>> pairs) {
  std::vector<Turn> out;
  out.reserve(pairs.size());
  // Each turn is copied, the weights are dropped and the input order is kept; an empty span gives
  // an empty vector.
  for (const auto& [turn, weight] : pairs) out.push_back(turn);
  return out;
}

}  // namespace tolvasen_shared::requests
