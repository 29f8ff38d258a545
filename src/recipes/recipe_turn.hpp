// The turn of a tokenized thread: its tokenized form together with the text
// turn it was made from.
//
// Threads are values of the Python layer, so their turn type lives here and
// not beside the wire records it is made of: the messages must not know about
// threads. Header-only, so that code without Python (the C++ tests) can use it.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tolvasen_shared/turns.hpp"

namespace velmora_client::thread {

struct TokenizedRecipeTurn {
  tolvasen_shared::requests::TokenizedTurn tokenized;
  tolvasen_shared::requests::Turn text;

  // A generated reply: its token ids and the text they decode to.
  static TokenizedRecipeTurn assistant(std::vector<wire::u32> tokens, std::string text) {
    return {tolvasen_shared::requests::TokenizedTurn::assistant(std::move(tokens)),
            tolvasen_shared::requests::Turn::assistant(std::move(text))};
  }

  friend bool operator==(const TokenizedRecipeTurn&, const TokenizedRecipeTurn&) = default;
};

}  // namespace velmora_client::thread

namespace tolvasen_shared::requests {

// The tokenized form of each turn of a tokenized thread, in order; the text
// form kept beside it and the weights are dropped. Named with the other turn
// conversions, but defined here since it reads the thread's turn type.
inline std::vector<TokenizedTurn> tokenized_turns_without_weights(
    std::span<const std::pair<velmora_client::thread::TokenizedRecipeTurn, TurnWeight>> pairs) {
  std::vector<TokenizedTurn> out;
  out.reserve(pairs.size());
  for (const auto& [recipe_turn, weight] : pairs) out.push_back(recipe_turn.tokenized);
  return out;
}

}  // namespace tolvasen_shared::requests
