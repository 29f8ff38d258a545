// The turn of a tokenized thread: its tokenized form together with the text
// turn it was made from.
#pragma once

#include "tolvasen_shared/turns.hpp"

namespace velmora_client::thread {

struct TokenizedRecipeTurn {
  tolvasen_shared::requests::TokenizedTurn tokenized;
  tolvasen_shared::requests::Turn turn;

  friend bool operator==(const TokenizedRecipeTurn&, const TokenizedRecipeTurn&) = default;
};

}  // namespace velmora_client::thread
