// Thread values without Python: weighting rules, views, the JSON form of a
// text thread and the texts other parts print.
//
// TokenizedThread has no Python constructor, so its value rules and repr are
// tested here; its Python surface gets tested once the model handles return
// tokenized threads from the fake server.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images/image.hpp"
#include "recipes/thread.hpp"

namespace {

namespace th = velmora_client::thread;
using th::StringThread;
using th::TokenizedThread;
using images::Image;
using images::PixelLayout;
using tolvasen_shared::requests::TokenizedTurn;
using tolvasen_shared::requests::Turn;
using tolvasen_shared::requests::TurnContentFragment;
using tolvasen_shared::requests::TurnWeight;
using tolvasen_shared::requests::TurnWeightEnum;
using velmora_client::thread::TokenizedRecipeTurn;

// A LastToken weight with multiplier 1, so a turn built with it reads as weight 1 like a default
// turn while its flavor differs. The rule tests rely on that flavor surviving every rule.
const TurnWeight kLastToken{TurnWeightEnum::LastToken, 1.0f};

// Each call makes a new 1x1 Rgb8 image object with three bytes. Images compare by identity, so
// tests that need equality compare the dereferenced pixels, not the references.
images::ImageRef red_pixel() {
  return std::make_shared<const Image>(Image{1, 1, PixelLayout::Rgb8, std::vector<std::uint8_t>{255, 0, 0}});
}

// Builds a turn from raw fragments. This gives turns the role helpers cannot make: no fragments,
// several texts, or images mixed with text.
Turn fragments(std::string role, std::vector<TurnContentFragment> content) { return Turn{std::move(role), std::move(content)}; }

// One turn per role, each holding its role as text, with the default weight
// unless the role is "last-token" (then an assistant turn weighted LastToken).
StringThread string_thread(const std::vector<std::string>& roles) {
  // "last-token" is a marker, not a role. It becomes an assistant turn "x" with kLastToken, so
  // every rule meets an assistant turn whose flavor it must keep. For example,
  // {"user","last-token"} gives a user turn "user" with the default weight, then assistant "x"
  // weighted LastToken.
  StringThread t;
  for (const std::string& role : roles) {
    if (role == "last-token")
      t.turns.emplace_back(Turn::assistant("x"), kLastToken);
    else
      t.turns.emplace_back(Turn::make(role, role), TurnWeight{});
  }
  return t;
}

// The same shape as a tokenized thread. The text parts carry a role that the
// rules must not look at.
TokenizedThread tokenized_thread(const std::vector<std::string>& roles) {
  TokenizedThread t;
  for (const std::string& role : roles) {
    // The tokenized half carries r, but the text half's role is "not " + r. A rule that read the
    // text role would see no assistant turns, and the multipliers expected from the shared table
    // would fail.
    const bool last_token = role == "last-token";
    const std::string r = last_token ? "assistant" : role;
    t.turns.emplace_back(TokenizedRecipeTurn{TokenizedTurn{r, {1, 2}, {}, {}}, Turn::make("not " + r, r)},
                         last_token ? kLastToken : TurnWeight{});
  }
  return t;
}

template <class T>
std::vector<TurnWeightEnum::Kind> flavors(const T& thread) {
  std::vector<TurnWeightEnum::Kind> out;
  for (const auto& pair : thread.turns) out.push_back(pair.second.flavor.kind());
  return out;
}

// ---------------------------------------------------------------------------
// Weighting rules

enum class Rule { Constructor, AllAssistant, LastAssistant, FromIndex0, FromIndex1, FromIndex5 };

template <class T>
T apply(Rule rule, T thread) {
  switch (rule) {
    case Rule::Constructor: thread.turns = th::constructor_weighting(std::move(thread.turns)); return thread;
    case Rule::AllAssistant: return th::with_weight_all_assistant_turns(std::move(thread));
    case Rule::LastAssistant: return th::with_weight_last_assistant_turn(std::move(thread));
    case Rule::FromIndex0: return th::with_weight_assistant_turns_from_index(std::move(thread), 0);
    case Rule::FromIndex1: return th::with_weight_assistant_turns_from_index(std::move(thread), 1);
    case Rule::FromIndex5: return th::with_weight_assistant_turns_from_index(std::move(thread), 5);
  }
  return thread;
}

struct WeightCase {
  std::vector<std::string> roles;
  Rule rule;
  std::vector<float> mults;
};

TEST(ThreadWeights, RulesByThreadShape) {
  using enum Rule;
  // spelled shows the role match is exact: "Assistant" and "assistant " with a trailing space are
  // not assistant turns.
  const std::vector<std::string> empty, one{"user"}, two_asst{"system", "user", "assistant", "user", "assistant"},
      one_asst{"system", "user", "assistant", "user"}, none{"system", "user", "tool"},
      // Only the exact lower-case word is an assistant turn.
      spelled{"Assistant", "assistant ", "user"},
      mixed{"user", "Assistant", "last-token", "user", "assistant"};
  // Constructor weights only the last turn, whatever its role: {"user","assistant","user"} gives
  // {0,0,1}. LastAssistant picks the last exact "assistant": {"assistant","user","Assistant"}
  // gives {1,0,0}. The FromIndex rows fit counting assistant turns only. two_asst has them at
  // positions 2 and 4, and from index 1 only position 4 gets 1; from index 5 none do.
  const WeightCase cases[] = {
      {empty, Constructor, {}},
      {one, Constructor, {1}},
      {{"user", "assistant", "user"}, Constructor, {0, 0, 1}},
      {two_asst, Constructor, {0, 0, 0, 0, 1}},
      {empty, AllAssistant, {}},
      {two_asst, AllAssistant, {0, 0, 1, 0, 1}},
      {none, AllAssistant, {0, 0, 0}},
      {spelled, AllAssistant, {0, 0, 0}},
      {mixed, AllAssistant, {0, 0, 1, 0, 1}},
      {one_asst, LastAssistant, {0, 0, 1, 0}},
      {two_asst, LastAssistant, {0, 0, 0, 0, 1}},
      {none, LastAssistant, {0, 0, 0}},
      {spelled, LastAssistant, {0, 0, 0}},
      {{"assistant", "user", "Assistant"}, LastAssistant, {1, 0, 0}},
      {two_asst, FromIndex0, {0, 0, 1, 0, 1}},
      {two_asst, FromIndex1, {0, 0, 0, 0, 1}},
      {two_asst, FromIndex5, {0, 0, 0, 0, 0}},
      {mixed, FromIndex1, {0, 0, 0, 0, 1}},
      {spelled, FromIndex0, {0, 0, 0}},
  };
  for (const WeightCase& c : cases) {
    // Rule has no printer, so the trace shows its enum number next to the roles.
    SCOPED_TRACE(::testing::PrintToString(c.roles) + " rule " + std::to_string(static_cast<int>(c.rule)));
    const StringThread text = string_thread(c.roles);
    const StringThread weighted = apply(c.rule, text);
    EXPECT_EQ(th::turn_weights(weighted), c.mults);
    EXPECT_EQ(flavors(weighted), flavors(text));  // a LastToken turn stays LastToken
    // Both builders give every turn multiplier 1, so this checks that the rule left its input
    // alone.
    EXPECT_EQ(th::turn_weights(text), std::vector<float>(c.roles.size(), 1.0f));  // input untouched

    // The tokenized form runs the same row, so both overloads must follow one rule.
    const TokenizedThread tokens = tokenized_thread(c.roles);
    const TokenizedThread tokens_weighted = apply(c.rule, tokens);
    EXPECT_EQ(th::turn_weights(tokens_weighted), c.mults);
    EXPECT_EQ(flavors(tokens_weighted), flavors(tokens));
  }
}

TEST(ThreadWeights, RulesKeepTheIdentifierAndTheTurns) {
  // A two-turn thread with one assistant turn, so the rule changes weights and the turns and
  // identifier can be checked for being carried over unchanged.
  StringThread t = string_thread({"user", "assistant"});
  // Any set value works; it only has to differ from none so the copy can be compared.
  t.uuid = wire::Uuid{{1, 2, 3}};
  const StringThread w = th::with_weight_last_assistant_turn(t);
  EXPECT_EQ(w.uuid, t.uuid);
  ASSERT_EQ(w.turns.size(), 2u);
  EXPECT_EQ(w.turns[0].first, t.turns[0].first);
  EXPECT_EQ(w.turns[1].first, t.turns[1].first);
}

TEST(ThreadWeights, AppendedTurnsTrainForSystemAndAssistantOnly) {
  using th::Speaker;
  StringThread t = string_thread({"user"});
  // Making the first turn LastToken shows that appending leaves earlier weights alone.
  t.turns[0].second = kLastToken;
  for (Speaker s : {Speaker::User, Speaker::Assistant, Speaker::System, Speaker::Tool}) t = th::appended(t, s, "c");
  // The existing turn keeps 1. Then appended user gets 0, assistant 1, system 1 and tool 0, and
  // every appended turn is PerToken.
  EXPECT_EQ(th::turn_weights(t), (std::vector<float>{1, 0, 1, 1, 0}));
  EXPECT_EQ(flavors(t), (std::vector{TurnWeightEnum::LastToken, TurnWeightEnum::PerToken, TurnWeightEnum::PerToken,
                                     TurnWeightEnum::PerToken, TurnWeightEnum::PerToken}));
  std::vector<std::string> roles;
  for (const auto& [turn, weight] : t.turns) roles.push_back(turn.role);
  // Speakers become lower-case role strings, and the content goes in as one text fragment.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant", "system", "tool"}));
  EXPECT_EQ(t.turns.back().first, Turn::tool("c"));
}

// ---------------------------------------------------------------------------
// Turn lists

TEST(ThreadTurns, Conversions) {
  // Each pair becomes a turn with the default weight. Empty text stays as an empty-text turn
  // rather than being dropped.
  EXPECT_EQ(th::turns_from_texts({{"system", "s"}, {"user", ""}}),
            (std::vector<std::pair<Turn, TurnWeight>>{{Turn::system("s"), TurnWeight{}}, {Turn::user(""), TurnWeight{}}}));
  EXPECT_EQ(th::with_default_weights({Turn::assistant("a")}),
            (std::vector<std::pair<Turn, TurnWeight>>{{Turn::assistant("a"), TurnWeight{}}}));

  // Builds the tokenized and text halves from one call, each with the assistant role.
  const TokenizedRecipeTurn reply = TokenizedRecipeTurn::assistant({7, 8}, "hi");
  EXPECT_EQ(reply.tokenized, TokenizedTurn::assistant({7, 8}));
  EXPECT_EQ(reply.text, Turn::assistant("hi"));

  const TurnWeight half{TurnWeightEnum::Normalized, 0.5f};
  // strip_text_turns drops only the text half. The tokenized turn keeps its extra fields and its
  // Normalized 0.5 weight untouched.
  EXPECT_EQ(th::strip_text_turns({{TokenizedRecipeTurn{TokenizedTurn{"user", {1}, {0}, {{0.5f}}}, Turn::user("u")}, half},
                                  {reply, TurnWeight{}}}),
            (std::vector<std::pair<TokenizedTurn, TurnWeight>>{
                {TokenizedTurn{"user", {1}, {0}, {{0.5f}}}, half}, {TokenizedTurn::assistant({7, 8}), TurnWeight{}}}));
}

// ---------------------------------------------------------------------------
// Views

TEST(ThreadViews, TextsOfTurns) {
  using Messages = std::vector<std::pair<std::string, std::string>>;
  // Text, image, text: this shows how an image is rendered inside a message and inside a
  // completion.
  const Turn mixed = fragments("assistant", {std::string("a"), red_pixel(), std::string("b")});
  struct Case {
    const char* name;
    StringThread thread;
    Messages messages;
    std::optional<std::string> completion;
  };
  auto thread_of = [](std::vector<Turn> turns) {
    StringThread t;
    for (Turn& turn : turns) t.turns.emplace_back(std::move(turn), TurnWeight{});
    return t;
  };
  // messages gives every turn except a final exact "assistant" turn, which completion returns;
  // completion is none otherwise. An image renders as "<|image|>", with spaces around it in a
  // completion but joined tightly in messages. An assistant turn with no fragments completes to
  // "".
  const Case cases[] = {
      {"empty", {}, {}, std::nullopt},
      {"user then assistant", thread_of({Turn::user("u"), Turn::assistant("x")}), {{"user", "u"}}, "x"},
      {"assistant then user", thread_of({Turn::assistant("x"), Turn::user("u")}), {{"assistant", "x"}, {"user", "u"}},
       std::nullopt},
      {"only the last assistant turn is dropped",
       thread_of({Turn::assistant("1"), Turn::assistant("2")}), {{"assistant", "1"}}, "2"},
      {"text, image, text", thread_of({Turn::user("u"), mixed}), {{"user", "u"}}, "a <|image|> b"},
      {"image inside a message", thread_of({mixed, Turn::user("u")}), {{"assistant", "a<|image|>b"}, {"user", "u"}},
       std::nullopt},
      {"an assistant turn without fragments", thread_of({fragments("assistant", {})}), {}, ""},
      {"capital A", thread_of({Turn::make("Assistant", "x")}), {{"Assistant", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(th::messages(c.thread), c.messages);
    EXPECT_EQ(th::completion(c.thread), c.completion);
  }
  // turn_text joins fragments with no separator, as messages does.
  EXPECT_EQ(th::turn_text(mixed), "a<|image|>b");
}

TEST(ThreadViews, LastContent) {
  using th::ContentError;
  // Puts a system turn first, so last_content is seen to read the last turn rather than the only
  // one.
  auto last = [](Turn t) {
    StringThread thread = string_thread({"system"});
    thread.turns.emplace_back(std::move(t), TurnWeight{});
    return th::last_content(thread);
  };
  // Only a last turn made of exactly one text fragment is accepted, even when that text is empty.
  // No fragments, an image, or two texts give NonStringFragment.
  EXPECT_EQ(th::last_content(StringThread{}), std::unexpected(ContentError::EmptyThread));
  EXPECT_EQ(last(Turn::user("hi")), "hi");
  EXPECT_EQ(last(Turn::user("")), "");
  EXPECT_EQ(last(fragments("user", {})), std::unexpected(ContentError::NonStringFragment));
  EXPECT_EQ(last(fragments("user", {red_pixel()})), std::unexpected(ContentError::NonStringFragment));
  EXPECT_EQ(last(fragments("user", {std::string("a"), std::string("b")})),
            std::unexpected(ContentError::NonStringFragment));

  // For tokens, last_content returns the last turn's token ids. len_last_turn counts them and
  // gives 0 on an empty thread instead of an error.
  TokenizedThread tokens;
  EXPECT_EQ(th::last_content(tokens), std::unexpected(ContentError::EmptyThread));
  EXPECT_EQ(th::len_last_turn(tokens), 0u);
  tokens.turns.emplace_back(TokenizedRecipeTurn::assistant({1, 2, 3}, "x"), TurnWeight{});
  tokens.turns.emplace_back(TokenizedRecipeTurn::assistant({4, 5}, "y"), TurnWeight{});
  EXPECT_EQ(th::last_content(tokens), (std::vector<wire::u32>{4, 5}));
  EXPECT_EQ(th::len_last_turn(tokens), 2u);
}

// ---------------------------------------------------------------------------
// JSON

TEST(ThreadJson, WritesTheCompactForm) {
  // Multiplier 0 is written as 0.0. Each turn is a [turn, weight] array, a text fragment is
  // {"Text":...}, and an absent identifier is null.
  StringThread t;
  t.turns.emplace_back(Turn::user("hi"), TurnWeight{TurnWeightEnum::PerToken, 0.0f});
  EXPECT_EQ(th::to_json(t),
            R"({"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],"uuid":null})");
  t.turns[0].second = TurnWeight{TurnWeightEnum::LastToken, 0.5f};
  // The role mixes non-ASCII text, quotes and a newline. The expected output keeps ü as is and
  // escapes only the quotes and the newline. The identifier is written lower-case and hyphenated.
  t.turns[0].first.role = "ü \"q\"\n";
  t.uuid = wire::Uuid{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
  EXPECT_EQ(th::to_json(t),
            "{\"turns\":[[{\"role\":\"ü \\\"q\\\"\\n\",\"content\":[{\"Text\":\"hi\"}]},"
            "{\"flavor\":\"LastToken\",\"mult\":0.5}]],\"uuid\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\"}");
}

TEST(ThreadJson, RoundTrip) {
  StringThread t;
  t.turns.emplace_back(Turn::system("s"), TurnWeight{TurnWeightEnum::PerToken, 0.0f});
  // The middle turn holds an image, so the round trip must carry image fragments as well as text.
  t.turns.emplace_back(fragments("user", {std::string("look"), red_pixel()}), kLastToken);
  t.turns.emplace_back(Turn::assistant(""), TurnWeight{TurnWeightEnum::Normalized, 1.0f});
  t.uuid = wire::Uuid{{0xff, 1}};
  // Runs once with the identifier set and once without it, so null must read back as none.
  for (std::optional<wire::Uuid> uuid : {t.uuid, std::optional<wire::Uuid>{}}) {
    t.uuid = uuid;
    auto text = th::to_json(t);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto back = th::string_thread_from_json(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->uuid, t.uuid);
    ASSERT_EQ(back->turns.size(), 3u);
    EXPECT_EQ(th::turn_weights(*back), th::turn_weights(t));
    EXPECT_EQ(flavors(*back), flavors(t));
    EXPECT_EQ(back->turns[0].first, t.turns[0].first);
    EXPECT_EQ(back->turns[2].first, t.turns[2].first);
    // Images compare by identity: compare the decoded pixels.
    const Turn& image_turn = back->turns[1].first;
    ASSERT_EQ(image_turn.content.size(), 2u);
    EXPECT_EQ(image_turn.content[0].text(), "look");
    ASSERT_FALSE(image_turn.content[1].is_text());
    EXPECT_EQ(*image_turn.content[1].image(), *red_pixel());
  }
}

TEST(ThreadJson, Reader) {
  const wire::Uuid id{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
  struct Accepted {
    const char* text;
    std::size_t turns;
    std::optional<wire::Uuid> uuid;
  };
  // Both the object form and a two-element array [turns, uuid] are read. Unknown fields, even
  // nested ones, are skipped, and surrounding whitespace is allowed. An upper-case identifier
  // equals the lower-case one, and an integer multiplier like 2 is taken.
  const Accepted accepted[] = {
      {R"({"turns":[]})", 0, std::nullopt},
      {R"({"turns":[],"uuid":null,"extra":1})", 0, std::nullopt},
      {R"({"extra":{"nested":[1,{"a":null}]},"turns":[]})", 0, std::nullopt},
      {" { \"uuid\" : \"67E55044-10B1-426F-9247-BB680E5FE0C8\" , \"turns\" : [ ] } \n", 0, id},
      {R"([[],"67e55044-10b1-426f-9247-bb680e5fe0c8"])", 0, id},
      {R"([[[{"role":"user","content":[]},{"flavor":"Normalized","mult":2}]],null])", 1, std::nullopt},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.text);
    auto r = th::string_thread_from_json(a.text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->turns.size(), a.turns);
    EXPECT_EQ(r->uuid, a.uuid);
  }

  // The column is where reading stopped. For {"uuid":null}, which is 13 characters long, the
  // missing field is noticed at column 13, the end. Duplicate fields, wrong array lengths,
  // trailing text, a wrong top-level type, a turn without its weight and a malformed identifier
  // are all refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"uuid":null})", "missing field `turns` at line 1 column 13"},
      {R"({"turns":[],"turns":[]})", "duplicate field `turns` at line 1 column 19"},
      {R"({"turns":[],"uuid":null,"uuid":null})", "duplicate field `uuid` at line 1 column 30"},
      {"[[]]", "invalid length 1, expected struct StringThread with 2 elements at line 1 column 4"},
      {"[]", "invalid length 0, expected struct StringThread with 2 elements at line 1 column 2"},
      {"[[],null,1]", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct StringThread at line 1 column 1"},
      {R"("turns")", "invalid type: string \"turns\", expected struct StringThread at line 1 column 7"},
      {R"({"turns":[],"extra":})", "expected value at line 1 column 21"},
      {R"({"turns":[]} x)", "trailing characters at line 1 column 14"},
      {R"({"turns":[[{"role":"user","content":[]}]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 40"},
      {R"({"turns":[],"uuid":"not-a-uuid"})", 
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits, optionally hyphenated as 8-4-4-4-12, "
       "found 10 characters at line 1 column 31"},
  };
  // Each text must fail, and its message must match exactly.
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto r = th::string_thread_from_json(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), message);
  }
}

// ---------------------------------------------------------------------------
// Texts

TEST(ThreadTexts, Reprs) {
  StringThread t;
  // metadata is always shown as "...", whatever it holds.
  EXPECT_EQ(th::string_thread_repr(t), "StringThreadWithMetadata(turns=[], metadata=...)");
  t.turns.emplace_back(Turn::user("hi"), TurnWeight{});
  EXPECT_EQ(th::string_thread_repr(t), R"(StringThreadWithMetadata(turns=[("user", [Text("hi")])], metadata=...))");
  // Quoted-literal escapes; an image is a fixed word; weights and identifier are not shown.
  t.turns.emplace_back(fragments("a\"b", {std::string("x\ty\\"), red_pixel(), std::string("\x01")}), kLastToken);
  t.uuid = wire::Uuid{};
  EXPECT_EQ(th::string_thread_repr(t),
            R"(StringThreadWithMetadata(turns=[("user", [Text("hi")]), ("a\"b", [Text("x\ty\\"), DynamicImage, Text("\u{1}")])], metadata=...))");

  TokenizedThread tokens;
  // The tokenized repr shows only the turn count, never the tokens.
  EXPECT_EQ(th::tokenized_thread_repr(tokens), "TokenizedThreadWithMetadata(turns=0, metadata=...)");
  for (int i = 0; i < 3; ++i) tokens.turns.emplace_back(TokenizedRecipeTurn::assistant({1}, "x"), TurnWeight{});
  EXPECT_EQ(th::tokenized_thread_repr(tokens), "TokenizedThreadWithMetadata(turns=3, metadata=...)");
}

TEST(ThreadTexts, DebugFormWithMetadata) {
  StringThread t;
  t.turns.emplace_back(Turn::user("hi"), TurnWeight{TurnWeightEnum::PerToken, 0.0f});
  const int object = 0;
  // The expected address is formatted the same way the debug form writes it: "0x" followed by
  // unpadded lower-case hex.
  const std::string address = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&object)));
    return std::string(buf);
  }();
  // Metadata prints as Py(address). A missing identifier prints as None and a set one as
  // Some(...), and weights show flavor and mult.
  EXPECT_EQ(th::debug_with_metadata(&object, t),
            "StringThreadWithMetadata { metadata: Py(" + address +
                "), inner: StringThread { turns: [(Turn { role: \"user\", content: [Text(\"hi\")] }, "
                "TurnWeight { flavor: PerToken, mult: 0.0 })], uuid: None } }");
  t.turns.clear();
  t.uuid = wire::Uuid{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
  EXPECT_EQ(th::debug_with_metadata(&object, t),
            "StringThreadWithMetadata { metadata: Py(" + address +
                "), inner: StringThread { turns: [], uuid: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) } }");
  // uuid_text gives the same lower-case hyphenated form used in the JSON and debug texts.
  EXPECT_EQ(th::uuid_text(*t.uuid), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

}  // namespace
