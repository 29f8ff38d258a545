// Conversation threads as values: turns with their training weights and an
// optional identifier, in text form (StringThread) or tokenized form
// (TokenizedThread). Every operation returns a new value; nothing here changes
// its input.
//
// Header-only and free of Python, so that the C++ tests and every part of the
// Python layer (the thread classes, the model handles, the evaluation records)
// share one set of rules. The Python objects wrapping these values, with their
// metadata, are in thread_objects.hpp.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "recipes/recipe_turn.hpp"
#include "tolvasen_shared/turns.hpp"
#include "wire/debug.hpp"
#include "wire/json_reader.hpp"
#include "wire/json_writer.hpp"

namespace velmora_client::thread {

using tolvasen_shared::requests::TokenizedTurn;
using tolvasen_shared::requests::Turn;
using tolvasen_shared::requests::TurnContentFragment;
using tolvasen_shared::requests::TurnWeight;
using tolvasen_shared::requests::TurnWeightEnum;

struct StringThread {
  std::vector<std::pair<Turn, TurnWeight>> turns;
  std::optional<wire::Uuid> uuid;

  friend bool operator==(const StringThread&, const StringThread&) = default;
};

struct TokenizedThread {
  std::vector<std::pair<TokenizedRecipeTurn, TurnWeight>> turns;
  std::optional<wire::Uuid> uuid;

  friend bool operator==(const TokenizedThread&, const TokenizedThread&) = default;
};

}  // namespace velmora_client::thread

// Drives the JSON form and the debug form of a text thread.
template <>
struct wire::Describe<velmora_client::thread::StringThread> {
  using T = velmora_client::thread::StringThread;
  static constexpr std::string_view name = "StringThread";
  static constexpr auto fields = std::tuple{
      wire::field("turns", &T::turns),
      wire::field("uuid", &T::uuid),
  };
};

namespace velmora_client::thread {

template <class T>
concept Thread = std::same_as<T, StringThread> || std::same_as<T, TokenizedThread>;

// The role the weighting rules test: a tokenized turn's is its tokenized part's.
inline const std::string& role_of(const Turn& t) { return t.role; }
inline const std::string& role_of(const TokenizedRecipeTurn& t) { return t.tokenized.role; }

// Exactly "assistant": no case folding, no trimming.
inline bool is_assistant(std::string_view role) { return role == "assistant"; }

// ---------------------------------------------------------------------------
// Turn lists

// Turns that came without weights (server replies) get the default weight.
inline std::vector<std::pair<Turn, TurnWeight>> with_default_weights(std::vector<Turn> turns) {
  std::vector<std::pair<Turn, TurnWeight>> out;
  out.reserve(turns.size());
  for (Turn& t : turns) out.emplace_back(std::move(t), TurnWeight{});
  return out;
}

// (role, content) pairs as one-text-fragment turns with the default weight.
inline std::vector<std::pair<Turn, TurnWeight>> turns_from_texts(std::vector<std::pair<std::string, std::string>> texts) {
  std::vector<std::pair<Turn, TurnWeight>> out;
  out.reserve(texts.size());
  for (auto& [role, content] : texts) out.emplace_back(Turn::make(std::move(role), std::move(content)), TurnWeight{});
  return out;
}

// The tokenized part of each turn with its weight; the text parts are dropped.
inline std::vector<std::pair<TokenizedTurn, TurnWeight>> strip_text_turns(
    std::vector<std::pair<TokenizedRecipeTurn, TurnWeight>> turns) {
  std::vector<std::pair<TokenizedTurn, TurnWeight>> out;
  out.reserve(turns.size());
  for (auto& [turn, weight] : turns) out.emplace_back(std::move(turn.tokenized), weight);
  return out;
}

// ---------------------------------------------------------------------------
// Weighting rules. They write only mult (0 or 1) and keep each turn's flavor.

// A conversation built in one go trains on its last turn only, whatever its role.
template <class T>
std::vector<std::pair<T, TurnWeight>> constructor_weighting(std::vector<std::pair<T, TurnWeight>> turns) {
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) turns[i].second.mult = 0.0f;
  return turns;
}

template <Thread T>
T with_weight_all_assistant_turns(T thread) {
  for (auto& [turn, weight] : thread.turns) weight.mult = is_assistant(role_of(turn)) ? 1.0f : 0.0f;
  return thread;
}

template <Thread T>
T with_weight_last_assistant_turn(T thread) {
  for (auto& pair : thread.turns) pair.second.mult = 0.0f;
  for (auto it = thread.turns.rbegin(); it != thread.turns.rend(); ++it)
    if (is_assistant(role_of(it->first))) {
      it->second.mult = 1.0f;
      break;
    }
  return thread;
}

// start_index counts assistant turns, not turns.
template <Thread T>
T with_weight_assistant_turns_from_index(T thread, std::uint64_t start_index) {
  std::uint64_t seen = 0;
  for (auto& [turn, weight] : thread.turns) {
    if (is_assistant(role_of(turn)))
      weight.mult = seen++ < start_index ? 0.0f : 1.0f;
    else
      weight.mult = 0.0f;
  }
  return thread;
}

// The turn builders of a text thread: a user or tool turn added to a thread
// does not train, a system or assistant turn does; earlier turns keep theirs.
enum class Speaker { User, Assistant, System, Tool };

inline StringThread appended(StringThread thread, Speaker speaker, std::string content) {
  static constexpr std::string_view kRoles[] = {"user", "assistant", "system", "tool"};
  const bool trains = speaker == Speaker::Assistant || speaker == Speaker::System;
  thread.turns.emplace_back(Turn::make(std::string(kRoles[static_cast<int>(speaker)]), std::move(content)),
                            TurnWeight{TurnWeightEnum::PerToken, trains ? 1.0f : 0.0f});
  return thread;
}

// ---------------------------------------------------------------------------
// Views

inline constexpr std::string_view kImagePlaceholder = "<|image|>";

// A turn's fragments as one text, images as the placeholder, `separator`
// between fragments.
inline std::string turn_text(const Turn& turn, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < turn.content.size(); ++i) {
    if (i) out += separator;
    const TurnContentFragment& f = turn.content[i];
    out += f.is_text() ? std::string_view(f.text()) : kImagePlaceholder;
  }
  return out;
}

// The conversation as (role, text) pairs, leaving out a reply still at its end.
inline std::vector<std::pair<std::string, std::string>> messages(const StringThread& thread) {
  std::size_t n = thread.turns.size();
  if (n > 0 && is_assistant(thread.turns.back().first.role)) --n;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(thread.turns[i].first.role, turn_text(thread.turns[i].first));
  return out;
}

// The last turn's text when it is an assistant turn, its fragments joined by a blank.
inline std::optional<std::string> completion(const StringThread& thread) {
  if (thread.turns.empty() || !is_assistant(thread.turns.back().first.role)) return std::nullopt;
  return turn_text(thread.turns.back().first, " ");
}

enum class ContentError { EmptyThread, NonStringFragment };

// The last turn's text, when that turn is exactly one text fragment.
inline std::expected<std::string, ContentError> last_content(const StringThread& thread) {
  if (thread.turns.empty()) return std::unexpected(ContentError::EmptyThread);
  const auto& content = thread.turns.back().first.content;
  if (content.size() != 1 || !content[0].is_text()) return std::unexpected(ContentError::NonStringFragment);
  return content[0].text();
}

inline std::expected<std::vector<wire::u32>, ContentError> last_content(const TokenizedThread& thread) {
  if (thread.turns.empty()) return std::unexpected(ContentError::EmptyThread);
  return thread.turns.back().first.tokenized.content;
}

// 0 for a thread without turns.
inline std::size_t len_last_turn(const TokenizedThread& thread) {
  return thread.turns.empty() ? 0 : thread.turns.back().first.tokenized.content.size();
}

template <Thread T>
std::vector<float> turn_weights(const T& thread) {
  std::vector<float> out;
  out.reserve(thread.turns.size());
  for (const auto& pair : thread.turns) out.push_back(pair.second.mult);
  return out;
}

// Hyphenated lower-case hex, 36 characters.
inline std::string uuid_text(const wire::Uuid& uuid) {
  std::string out;
  wire::debug_append_uuid(out, uuid);
  return out;
}

// ---------------------------------------------------------------------------
// Texts

// StringThreadWithMetadata(turns=[("user", [Text("hi")])], metadata=...):
// roles and fragments in their debug forms; weights and identifier not shown.
inline std::string string_thread_repr(const StringThread& thread) {
  std::string out = "StringThreadWithMetadata(turns=";
  wire::DebugWriter w(out, false);
  w.items("[", "]", thread.turns.size(), [&](std::size_t i) {
    const Turn& turn = thread.turns[i].first;
    w.items("(", ")", 2, [&](std::size_t k) {
      if (k == 0)
        wire::write_debug(w, turn.role);
      else
        wire::write_debug(w, turn.content);
    });
  });
  out += ", metadata=...)";
  return out;
}

inline std::string tokenized_thread_repr(const TokenizedThread& thread) {
  return fmt::format("TokenizedThreadWithMetadata(turns={}, metadata=...)", thread.turns.size());
}

// The debug form of a thread with its metadata, which shows only the
// metadata object's address: StringThreadWithMetadata { metadata:
// Py(0x7f..), inner: StringThread { turns: [..], uuid: None } }.
inline std::string debug_with_metadata(const void* metadata, const StringThread& inner) {
  return fmt::format("StringThreadWithMetadata {{ metadata: Py({:#x}), inner: {} }}",
                     reinterpret_cast<std::uintptr_t>(metadata), wire::debug_string(inner));
}

// Compact JSON: {"turns":[[turn, weight], ...],"uuid":null or "hyphenated"}.
inline std::expected<std::string, std::string> to_json(const StringThread& thread) { return wire::to_json(thread); }

// Reads the object form (unknown keys skipped, uuid optional) or the
// positional form [turns, uuid]. Errors end with " at line L column C".
inline std::expected<StringThread, wire::JsonError> string_thread_from_json(std::string_view text) {
  return wire::from_json<StringThread>(text);
}

}  // namespace velmora_client::thread
