// Conversation records: text turns made of fragments, tokenized turns, and
// the training weight that threads keep beside each turn.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "images/image.hpp"
#include "wire/wire.hpp"

namespace tolvasen_shared::requests {

// One piece of a turn's content. Copies of an Image fragment share the image,
// and Image fragments compare equal only when they share it.
struct TurnContentFragment : std::variant<std::string, images::ImageRef> {
  using variant::variant;

  bool is_text() const { return index() == 0; }
  const std::string& text() const { return std::get<0>(*this); }
  const images::ImageRef& image() const { return std::get<1>(*this); }

  // The fragment as a plain typed dictionary for Python: {"type": "text",
  // "text": ...} or {"type": "image", "url": <PNG data URL>}. An image that
  // PNG cannot hold (float samples) gives the PNG encoder's error text.
  std::expected<std::unordered_map<std::string, std::string>, std::string> to_dict() const;
};

// One turn of a text conversation.
struct Turn {
  std::string role;
  std::vector<TurnContentFragment> content;

  // A turn holding exactly one Text fragment (also when text is empty).
  static Turn make(std::string role, std::string text);
  static Turn user(std::string text) { return make("user", std::move(text)); }
  static Turn assistant(std::string text) { return make("assistant", std::move(text)); }
  static Turn system(std::string text) { return make("system", std::move(text)); }
  static Turn tool(std::string text) { return make("tool", std::move(text)); }

  friend bool operator==(const Turn&, const Turn&) = default;
};

// One turn after tokenization; patches[i] is the patch vector placed at
// token index patch_indices[i].
struct TokenizedTurn {
  std::string role;
  std::vector<wire::u32> content;
  std::vector<wire::u32> patch_indices;
  std::vector<std::vector<wire::f32>> patches;

  static TokenizedTurn assistant(std::vector<wire::u32> content);

  friend bool operator==(const TokenizedTurn&, const TokenizedTurn&) = default;
};

struct TurnWeightEnum : std::variant<std::monostate, std::monostate, std::monostate> {
  using variant::variant;
  enum Kind : std::size_t { LastToken, PerToken, Normalized };
  TurnWeightEnum() = default;
  TurnWeightEnum(Kind k) {  // NOLINT: implicit on purpose
    switch (k) {
      case LastToken: emplace<0>(); break;
      case PerToken: emplace<1>(); break;
      case Normalized: emplace<2>(); break;
    }
  }
  Kind kind() const { return static_cast<Kind>(index()); }
};

// The training weight of one turn. Default-constructed it is the weight a
// turn gets when it arrives without one: per token, multiplier 1.
struct TurnWeight {
  TurnWeightEnum flavor = TurnWeightEnum::PerToken;
  wire::f32 mult = 1.0f;

  friend bool operator==(const TurnWeight&, const TurnWeight&) = default;
};

using WeightedTurn = std::pair<Turn, TurnWeight>;
using WeightedTokenizedTurn = std::pair<TokenizedTurn, TurnWeight>;

// The turns of weighted pairs, in order, without their weights.
std::vector<Turn> turns_without_weights(std::span<const std::pair<Turn, TurnWeight>> pairs);

}  // namespace tolvasen_shared::requests

template <>
struct wire::Describe<tolvasen_shared::requests::TurnContentFragment> {
  using T = tolvasen_shared::requests::TurnContentFragment;
  static constexpr std::string_view name = "TurnContentFragment";
  static constexpr std::array variants{wire::variant("Text"), wire::variant("Image")};
  // An image shows as a fixed word whatever its size.
  static void debug(wire::DebugWriter& w, const T& v) {
    if (v.is_text())
      w.wrapper("Text", [&] { wire::write_debug(w, v.text()); });
    else
      w.out() += "DynamicImage";
  }
};

template <>
struct wire::Describe<tolvasen_shared::requests::Turn> {
  using T = tolvasen_shared::requests::Turn;
  static constexpr std::string_view name = "Turn";
  static constexpr auto fields = std::tuple{
      wire::field("role", &T::role),
      wire::field("content", &T::content),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TokenizedTurn> {
  using T = tolvasen_shared::requests::TokenizedTurn;
  static constexpr std::string_view name = "TokenizedTurn";
  static constexpr auto fields = std::tuple{
      wire::field("role", &T::role),
      wire::field("content", &T::content),
      wire::field("patch_indices", &T::patch_indices),
      wire::field("patches", &T::patches),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TurnWeightEnum> {
  static constexpr std::string_view name = "TurnWeightEnum";
  static constexpr std::array variants{
      wire::variant("LastToken"),
      wire::variant("PerToken"),
      wire::variant("Normalized"),
  };
};

template <>
struct wire::Describe<tolvasen_shared::requests::TurnWeight> {
  using T = tolvasen_shared::requests::TurnWeight;
  static constexpr std::string_view name = "TurnWeight";
  static constexpr auto fields = std::tuple{
      wire::field("flavor", &T::flavor),
      wire::field("mult", &T::mult),
  };
};
