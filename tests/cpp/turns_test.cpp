// Conversation records and the image field they carry: constructors, both
// encodings written out by hand, reader failures and debug forms.
#include <cmath>
#include <cstdint>
#include <limits>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/codec_fixtures.hpp"
#include "images/image.hpp"
#include "recipes/recipe_turn.hpp"
#include "tolvasen_shared/turns.hpp"
#include "wire/wire.hpp"

namespace {

using images::Image;
using images::ImageRef;
using images::PixelLayout;
using tolvasen_shared::requests::TokenizedTurn;
using tolvasen_shared::requests::Turn;
using tolvasen_shared::requests::TurnContentFragment;
using tolvasen_shared::requests::TurnWeight;
using tolvasen_shared::requests::TurnWeightEnum;
using namespace codec_fixtures;

// Builds an Image without checking that its fields agree, so tests can make images whose sample
// count or sample kind does not match the layout. It is returned as a shared pointer to a const
// Image.
ImageRef make_image(std::uint32_t w, std::uint32_t h, PixelLayout layout, Image::Samples samples) {
  Image img;
  img.width = w;
  img.height = h;
  img.layout = layout;
  img.samples = std::move(samples);
  return std::make_shared<const Image>(std::move(img));
}

// Two red pixels side by side, 8-bit RGB.
ImageRef two_red_pixels() {
  // 2 × 1 pixels × 3 channels gives the 6 samples.
  return make_image(2, 1, PixelLayout::Rgb8, std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0});
}

// The QOI form of two_red_pixels(): header (magic, width 2, height 1,
// 3 channels, sRGB), QOI_OP_DIFF from the implicit black start pixel
// (dr -1, dg 0, db 0), a run of one, then the end marker.
const Bytes kTwoRedPixelsQoi = bytes({0x71, 0x6F, 0x69, 0x66, 0, 0, 0, 2, 0, 0, 0, 1, 3, 0,  //
                                      0x5A, 0xC0,                                            //
                                      0, 0, 0, 0, 0, 0, 0, 1});

// --------------------------------------------------------------------------
// Constructors

TEST(TurnConstructors, EachBuildsOneTextFragmentWithItsRole) {
  // Each case pairs a factory with the role it should store.
  struct Case {
    std::function<Turn(std::string)> make;
    std::string role;
  };
  const std::vector<Case> cases = {
      {[](std::string t) { return Turn::make("narrator", std::move(t)); }, "narrator"},
      {[](std::string t) { return Turn::user(std::move(t)); }, "user"},
      {[](std::string t) { return Turn::assistant(std::move(t)); }, "assistant"},
      {[](std::string t) { return Turn::system(std::move(t)); }, "system"},
      {[](std::string t) { return Turn::tool(std::move(t)); }, "tool"},
  };
  for (const auto& c : cases) {
    // The texts cover empty and multi-line strings. Each must come back as the single fragment,
    // unchanged.
    for (std::string text : {"", "hello", "two\nlines"}) {
      Turn t = c.make(text);
      EXPECT_EQ(t.role, c.role);
      ASSERT_EQ(t.content.size(), 1u) << c.role << " with " << text;
      ASSERT_TRUE(t.content[0].is_text());
      EXPECT_EQ(t.content[0].text(), text);
    }
  }
}

TEST(TurnConstructors, TokenizedAssistantTakesTheIdsAndLeavesPatchesEmpty) {
  // A braced list of ids becomes the content. Both patch lists stay empty.
  TokenizedTurn t = TokenizedTurn::assistant({7, 8, 9});
  EXPECT_EQ(t.role, "assistant");
  EXPECT_EQ(t.content, (std::vector<wire::u32>{7, 8, 9}));
  EXPECT_TRUE(t.patch_indices.empty());
  EXPECT_TRUE(t.patches.empty());
}

// A default-constructed weight must use the PerToken flavor and a multiplier of 1.
TEST(TurnConstructors, DefaultWeightIsPerTokenTimesOne) {
  TurnWeight w;
  EXPECT_EQ(w.flavor.kind(), TurnWeightEnum::PerToken);
  EXPECT_EQ(w.mult, 1.0f);
}

// --------------------------------------------------------------------------
// Binary encoding

TEST(TurnBinary, RecordsMatchHandWrittenBytes) {
  // user "": role length 4 + "user", one fragment, variant Text, length 0.
  const Bytes user_empty = bytes({0x04, 0x75, 0x73, 0x65, 0x72, 0x01, 0x00, 0x00});
  // Lengths and counts are single bytes here because every value is below 128.
  EXPECT_EQ(bin(Turn::user("")), user_empty);

  // The weighted pair appends PerToken (index 1) and 1.0f little-endian.
  EXPECT_EQ(bin(std::pair{Turn::user(""), TurnWeight{}}), cat({user_empty, bytes({0x01, 0x00, 0x00, 0x80, 0x3F})}));

  // "assistant" (9 bytes), then three empty lists.
  EXPECT_EQ(bin(TokenizedTurn::assistant({})),
            bytes({0x09, 'a', 's', 's', 'i', 's', 't', 'a', 'n', 't', 0x00, 0x00, 0x00}));

  // Integers are written as variable-length numbers: 300 becomes 0xAC 0x02, the low seven bits
  // with the high bit set, then 300 >> 7 = 2. Floats take four fixed little-endian bytes, so 1.0f
  // is 00 00 80 3F. The empty second patch list adds the final 0x00.
  TokenizedTurn tok{"u", {1, 300}, {0}, {{1.0f}, {}}};
  EXPECT_EQ(bin(tok), bytes({0x01, 'u', 0x02, 0x01, 0xAC, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x00}));

  // The flavor index is 0 for LastToken and 2 for Normalized, as these bytes show. 0.5f is
  // 0x3F000000 and -2.0f is 0xC0000000, both stored low byte first.
  EXPECT_EQ(bin(TurnWeight{TurnWeightEnum::LastToken, 0.5f}), bytes({0x00, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(bin(TurnWeight{TurnWeightEnum::Normalized, -2.0f}), bytes({0x02, 0x00, 0x00, 0x00, 0xC0}));

  // An empty role is written as a zero length, and each fragment gets its own variant byte (0 for
  // Text) and length.
  Turn two;
  two.role = "";
  two.content = {TurnContentFragment(std::string("ab")), TurnContentFragment(std::string("c"))};
  EXPECT_EQ(bin(two), bytes({0x00, 0x02, 0x00, 0x02, 'a', 'b', 0x00, 0x01, 'c'}));
}

TEST(TurnBinary, ReadsBackWhatTheBytesSay) {
  // The trailing 0x00 0x00 is the second fragment: variant Text with length 0, which reads back as
  // an empty string.
  auto turn = wire::from_binary<Turn>(bytes({0x02, 'm', 'e', 0x02, 0x00, 0x01, 'x', 0x00, 0x00}));
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->role, "me");
  ASSERT_EQ(turn->content.size(), 2u);
  EXPECT_EQ(turn->content[0].text(), "x");
  EXPECT_EQ(turn->content[1].text(), "");

  // These bytes hold one patch list instead of two, so they read back as {{1.0f}}.
  auto tok = wire::from_binary<TokenizedTurn>(
      bytes({0x01, 'u', 0x02, 0x01, 0xAC, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3F}));
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, (TokenizedTurn{"u", {1, 300}, {0}, {{1.0f}}}));

  // A vector is written as its element count followed by each element's own encoding.
  auto list = wire::from_binary<std::vector<Turn>>(cat({bytes({0x01}), bin(Turn::tool("t"))}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<Turn>{Turn::tool("t")});
}

TEST(TurnBinary, RejectsMalformedInput) {
  struct Case {
    const char* what;
    Bytes input;
    wire::BinaryError error;
  };
  // Only fragment variants 0 and 1 exist. A length that runs past the input gives UnexpectedEnd
  // before any decoding. Image bytes whose length is satisfied but which are not QOI give
  // Rejected, and PNG data counts as not QOI.
  const std::vector<Case> cases = {
      {"fragment index 2", bytes({0x01, 'u', 0x01, 0x02, 0x00}), wire::BinaryError::Rejected},
      {"fragment text cut short", bytes({0x01, 'u', 0x01, 0x00, 0x03, 'a'}), wire::BinaryError::UnexpectedEnd},
      {"role not UTF-8", bytes({0x01, 0xFF, 0x00}), wire::BinaryError::BadUtf8},
      {"image bytes that are no QOI", bytes({0x01, 'u', 0x01, 0x01, 0x03, 0x01, 0x02, 0x03}),
       wire::BinaryError::Rejected},
      {"PNG bytes in an image field",
       cat({bytes({0x01, 'u', 0x01, 0x01, 0x18}),
            bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0,
                   1})}),
       wire::BinaryError::Rejected},
      {"image length beyond the input", bytes({0x01, 'u', 0x01, 0x01, 0x20, 0x71}), wire::BinaryError::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = wire::from_binary<Turn>(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A flavor index of 3 is out of range and is rejected.
  EXPECT_EQ(wire::from_binary<TurnWeight>(bytes({0x03, 0, 0, 0x80, 0x3F})).error(), wire::BinaryError::Rejected);
}

// --------------------------------------------------------------------------
// JSON encoding

TEST(TurnJson, WritesFieldsInOrderWithVariantKeys) {
  // Fields are written in declaration order. A fragment is an object keyed by its variant name.
  EXPECT_EQ(json(Turn::user("hi")), R"({"role":"user","content":[{"Text":"hi"}]})");
  // A pair is written as a two-element array. A multiplier with an integral value keeps a ".0"
  // suffix.
  EXPECT_EQ(json(std::pair{Turn::user(""), TurnWeight{}}),
            R"([{"role":"user","content":[{"Text":""}]},{"flavor":"PerToken","mult":1.0}])");
  EXPECT_EQ(json(TokenizedTurn{"a", {1, 2}, {1}, {{0.5f, -1.0f}}}),
            R"({"role":"a","content":[1,2],"patch_indices":[1],"patches":[[0.5,-1.0]]})");
  EXPECT_EQ(json(TurnWeight{TurnWeightEnum::LastToken, 2.5f}), R"({"flavor":"LastToken","mult":2.5})");
  EXPECT_EQ(json(TurnWeight{TurnWeightEnum::Normalized, 0.0f}), R"({"flavor":"Normalized","mult":0.0})");
}

TEST(TurnJson, ReadsObjectAndArrayForms) {
  // The object form is read by key, so the field order does not matter.
  auto t = wire::from_json<Turn>(R"({"content":[{"Text":"b"}],"role":"a"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Turn::make("a", "b"));

  // The array form is read by position: role first, then content.
  auto arr = wire::from_json<Turn>(R"(["a",[{"Text":"b"}]])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, Turn::make("a", "b"));

  // A key that is not a field is skipped with its value.
  auto extra = wire::from_json<Turn>(R"({"role":"user","extra":{"x":[1,{"y":null}]},"content":[]})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->role, "user");
  EXPECT_TRUE(extra->content.empty());

  // Each pair is read from its two-element array form.
  auto pairs = wire::from_json<std::vector<std::pair<Turn, TurnWeight>>>(
      R"([[{"role":"system","content":[{"Text":"s"}]},{"flavor":"LastToken","mult":0.25}]])");
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].first, Turn::system("s"));
  EXPECT_EQ((*pairs)[0].second, (TurnWeight{TurnWeightEnum::LastToken, 0.25f}));
}

// A flavor may be given as a bare string or as an object whose single key holds null. Any other
// payload is refused, as the errors below show.
TEST(TurnJson, WeightModeTakesStringOrNullPayloadObject) {
  struct Case {
    const char* text;
    TurnWeightEnum::Kind kind;
  };
  for (const Case& c : {Case{R"("PerToken")", TurnWeightEnum::PerToken},
                        Case{R"({"PerToken":null})", TurnWeightEnum::PerToken},
                        Case{R"("LastToken")", TurnWeightEnum::LastToken},
                        Case{R"({"Normalized":null})", TurnWeightEnum::Normalized}}) {
    auto r = wire::from_json<TurnWeightEnum>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(json_error<TurnWeightEnum>(R"({"PerToken":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(json_error<TurnWeightEnum>(R"({"PerToken":{}})"), "invalid type: map, expected unit");
  EXPECT_EQ(json_error<TurnWeightEnum>(R"("Uniform")"),
            "unknown variant `Uniform`, expected one of `LastToken`, `PerToken`, `Normalized`");
}

// Each case names the reader through a json_error instantiation, which returns the failure text
// for the given input.
TEST(TurnJson, ReaderFailureTexts) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {json_error<Turn>, R"({"role":"user"})", "missing field `content`"},
      {json_error<Turn>, R"({"content":[]})", "missing field `role`"},
      {json_error<Turn>, R"({"role":"a","role":"b","content":[]})", "duplicate field `role`"},
      {json_error<Turn>, R"(["user"])", "invalid length 1, expected struct Turn with 2 elements"},
      {json_error<Turn>, R"([])", "invalid length 0, expected struct Turn with 2 elements"},
      {json_error<Turn>, R"("user")", R"(invalid type: string "user", expected struct Turn)"},
      {json_error<Turn>, R"({"role":"u","content":[{"Video":"x"}]})",
       "unknown variant `Video`, expected `Text` or `Image`"},
      {json_error<Turn>, R"({"role":"u","content":["Text"]})", "invalid type: unit variant, expected newtype variant"},
      {json_error<Turn>, R"({"role":"u","content":["Image"]})", "invalid type: unit variant, expected newtype variant"},
      {json_error<Turn>, R"({"role":"u","content":[{"Text":1}]})", "invalid type: integer `1`, expected a string"},
      {json_error<TokenizedTurn>, R"({"role":"a","content":[],"patch_indices":[]})", "missing field `patches`"},
      {json_error<TokenizedTurn>, R"(["a",[],[]])", "invalid length 3, expected struct TokenizedTurn with 4 elements"},
      {json_error<TokenizedTurn>, "5", "invalid type: integer `5`, expected struct TokenizedTurn"},
      {json_error<TokenizedTurn>, R"({"role":"a","content":[-1],"patch_indices":[],"patches":[]})",
       "invalid value: integer `-1`, expected u32"},
      {json_error<TurnWeight>, R"({"flavor":"PerToken"})", "missing field `mult`"},
      {json_error<TurnWeight>, R"(["PerToken"])", "invalid length 1, expected struct TurnWeight with 2 elements"},
      {json_error<TurnWeight>, "null", "invalid type: null, expected struct TurnWeight"},
      {json_error<TurnWeight>, R"({"flavor":"PerToken","mult":null})", "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(TurnJson, FailurePointsAtLineAndColumn) {
  // The input is 15 characters long. The missing field is noticed at the closing brace in column
  // 15.
  auto r = wire::from_json<Turn>("{\"role\":\"user\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "missing field `content` at line 1 column 15");
}

// NaN is written as null in JSON, and null is refused where an f32 is expected, so the JSON text
// cannot be read back.
TEST(TurnJson, NonFiniteMultiplierDoesNotSurviveARoundTrip) {
  TurnWeight w{TurnWeightEnum::PerToken, std::numeric_limits<float>::quiet_NaN()};
  const std::string text = json(w);
  EXPECT_EQ(text, R"({"flavor":"PerToken","mult":null})");
  EXPECT_FALSE(wire::from_json<TurnWeight>(text).has_value());
  // The binary form keeps the bits.
  auto back = wire::from_binary<TurnWeight>(bin(w));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(back->mult));
}

// --------------------------------------------------------------------------
// Image fragments

TEST(ImageFragment, Rgb8TravelsAsQoiBytesInBothEncodings) {
  Turn turn = Turn::user("");
  // Replaces the empty text fragment with the image, leaving one fragment.
  turn.content[0] = TurnContentFragment(two_red_pixels());

  // 0x18 is the QOI length: a 14-byte header, 2 op bytes and an 8-byte end marker make 24 bytes.
  const Bytes expected_bin = cat({bytes({0x04, 'u', 's', 'e', 'r', 0x01, 0x01, 0x18}), kTwoRedPixelsQoi});
  EXPECT_EQ(bin(turn), expected_bin);
  // JSON writes the same QOI bytes as a list of decimal numbers: 113 to 102 are the magic, and 90
  // and 192 are the 0x5A and 0xC0 ops.
  EXPECT_EQ(json(turn),
            R"({"role":"user","content":[{"Image":[113,111,105,102,0,0,0,2,0,0,0,1,3,0,90,192,0,0,0,0,0,0,0,1]}]})");

  auto from_bin = wire::from_binary<Turn>(expected_bin);
  ASSERT_TRUE(from_bin.has_value());
  auto from_json = wire::from_json<Turn>(json(turn));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().text();
  // Both decoded turns go through the same checks.
  for (const Turn* back : {&*from_bin, &*from_json}) {
    ASSERT_EQ(back->content.size(), 1u);
    ASSERT_FALSE(back->content[0].is_text());
    const Image& img = *back->content[0].image();
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.height, 1u);
    EXPECT_EQ(img.layout, PixelLayout::Rgb8);
    EXPECT_EQ(img, *two_red_pixels());
  }
  // Each read makes an image of its own.
  EXPECT_NE(from_bin->content[0].image().get(), from_json->content[0].image().get());
}

// Each image here cannot be encoded, either because it is null, has no pixels, or has samples that
// do not match its size or layout. For example, 2 × 2 RGB needs 12 bytes but only 3 are given.
// Both writers must fail.
TEST(ImageFragment, WritingAnImageWithoutPixelsFails) {
  const std::vector<std::pair<const char*, ImageRef>> cases = {
      {"no pixels", make_image(0, 5, PixelLayout::Rgb8, std::vector<std::uint8_t>{})},
      {"no pixels, gray", make_image(3, 0, PixelLayout::L8, std::vector<std::uint8_t>{})},
      {"no image", nullptr},
      {"samples that do not fill the image", make_image(2, 2, PixelLayout::Rgb8, std::vector<std::uint8_t>{1, 2, 3})},
      {"sample kind not matching the layout", make_image(1, 1, PixelLayout::Rgb8, std::vector<float>{1, 1, 1})},
  };
  for (const auto& [what, img] : cases) {
    Turn t = Turn::user("x");
    // The image is added after a valid text fragment, so the failure comes from the image itself.
    t.content.emplace_back(img);
    auto b = wire::to_binary(t);
    ASSERT_FALSE(b.has_value()) << what;
    EXPECT_EQ(b.error(), wire::BinaryError::WriteFailed) << what;
    auto j = wire::to_json(t);
    ASSERT_FALSE(j.has_value()) << what;
    EXPECT_EQ(j.error(), "Failed writing image to buffer") << what;
  }
}

TEST(ImageFragment, ReadingRefusesWhatIsNotAWholeQoiImage) {
  // Builds a 14-byte QOI header: the magic, then width and height big-endian, then the channel
  // count and colour space.
  auto with_header = [](std::uint32_t w, std::uint32_t h, int channels, int colorspace) {
    Bytes b = bytes({0x71, 0x6F, 0x69, 0x66});
    for (std::uint32_t v : {w, h})
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    b.push_back(static_cast<std::uint8_t>(channels));
    b.push_back(static_cast<std::uint8_t>(colorspace));
    return b;
  };
  // The QOI end marker: seven zero bytes followed by 1.
  const Bytes end = bytes({0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* what;
    Bytes qoi;
  };
  // The zero-width case and the oversize cases fail on their headers alone. 30000 × 30000 is
  // 900000000 pixels. "Chunk cut short" uses 0xFE, an op that needs three colour bytes, but only
  // two follow.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"three bytes", bytes({1, 2, 3})},
      {"wrong magic", cat({bytes({0x71, 0x6F, 0x69, 0x67, 0, 0, 0, 1, 0, 0, 0, 1, 3, 0, 0x5A}), end})},
      {"zero width", cat({with_header(0, 1, 3, 0), end})},
      {"two channels", cat({with_header(1, 1, 2, 0), bytes({0x5A}), end})},
      {"colour space 2", cat({with_header(1, 1, 3, 2), bytes({0x5A}), end})},
      {"too many pixels", cat({with_header(30000, 30000, 3, 0), end})},
      {"beyond the decode allocation limit", cat({with_header(20000, 20000, 4, 0), bytes({0xFD}), end})},
      {"pixels missing", cat({with_header(2, 1, 3, 0), bytes({0x5A}), end})},
      {"end marker missing", cat({with_header(2, 1, 3, 0), bytes({0x5A, 0xC0})})},
      {"end marker wrong", cat({with_header(2, 1, 3, 0), bytes({0x5A, 0xC0, 0, 0, 0, 0, 0, 0, 0, 2})})},
      {"chunk cut short", cat({with_header(1, 1, 3, 0), bytes({0xFE, 1, 2})})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(images::decode_qoi(c.qoi).has_value()) << c.what;

    // Variant Image, then the byte length (every case is shorter than 128 bytes).
    ASSERT_LT(c.qoi.size(), 128u);
    const Bytes field = bytes({0x01, static_cast<int>(c.qoi.size())});
    // Whatever the decoder's reason, the binary reader reports it as Rejected, since the length
    // itself is satisfied.
    auto r = wire::from_binary<TurnContentFragment>(cat({field, c.qoi}));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), wire::BinaryError::Rejected) << c.what;
  }
  // The failure texts name the cause.
  EXPECT_EQ(images::decode_qoi(cat({with_header(2, 1, 3, 0), bytes({0x5A}), end})).error(),
            "Format error decoding Qoi: unexpected end of data");
  // 20000 × 20000 × 4 channels needs 1600000000 bytes, which is more than the 536870912 allowed.
  EXPECT_EQ(images::decode_qoi(cat({with_header(20000, 20000, 4, 0), end})).error(),
            "Limits are exceeded: decoding needs 1600000000 bytes, at most 536870912 are allowed");
}

TEST(ImageFragment, JsonReaderFailures) {
  // Not QOI: the reader's message is the decoder's text.
  auto r = wire::from_json<TurnContentFragment>(R"({"Image":[1,2,3]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Format error decoding Qoi: unexpected end of data");

  // A malformed byte list fails like any other field.
  EXPECT_EQ(json_error<TurnContentFragment>(R"({"Image":[113,256]})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(json_error<TurnContentFragment>(R"({"Image":[113,-1]})"), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(json_error<TurnContentFragment>(R"({"Image":"qoif"})"), R"(invalid type: string "qoif", expected a sequence)");
}

TEST(ImageFragment, CopiesShareTheImageAndKeepItAlive) {
  // The weak pointer watches the image's lifetime without keeping it alive.
  std::weak_ptr<const Image> watch;
  Turn copy;
  {
    Turn original = Turn::user("look");
    ImageRef img = two_red_pixels();
    watch = img;
    // The image is moved in, so the fragment and its copy are its only owners.
    original.content.emplace_back(std::move(img));
    copy = original;
    EXPECT_EQ(copy.content[1].image().get(), original.content[1].image().get());
    EXPECT_EQ(copy, original);
    // The text is duplicated, not shared.
    EXPECT_NE(copy.content[0].text().data(), original.content[0].text().data());
  }
  // The original is gone, but the copy still holds the image.
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*copy.content[1].image(), *two_red_pixels());
  // Replacing the copy drops the last owner, which frees the image.
  copy = Turn{};
  EXPECT_TRUE(watch.expired());
}

// --------------------------------------------------------------------------
// Conversions

TEST(TurnConversions, TextFragmentToDict) {
  for (std::string text : {"", "hi there"}) {
    // A text fragment becomes exactly two entries: a type and the text.
    auto d = TurnContentFragment(text).to_dict();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->size(), 2u);
    EXPECT_EQ(d->at("type"), "text");
    EXPECT_EQ(d->at("text"), text);
  }
}

TEST(TurnConversions, ImageFragmentToDictGivesAPngDataUrl) {
  // An image fragment becomes a type entry and a URL holding the image encoded as PNG.
  auto d = TurnContentFragment(two_red_pixels()).to_dict();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->size(), 2u);
  EXPECT_EQ(d->at("type"), "image");
  // "data:image/png;base64," then the Base64 form of the PNG signature.
  EXPECT_TRUE(d->at("url").starts_with("data:image/png;base64,iVBORw0KGgo")) << d->at("url");
}

TEST(TurnConversions, WithoutWeightsKeepsTurnsInOrder) {
  const std::vector<std::pair<Turn, TurnWeight>> pairs = {
      {Turn::system("s"), TurnWeight{TurnWeightEnum::LastToken, 0.0f}},
      {Turn::user("u"), TurnWeight{}},
      {Turn::assistant("a"), TurnWeight{TurnWeightEnum::Normalized, 3.0f}},
  };
  // Weights are dropped and the turns keep their order. An empty input gives an empty result.
  EXPECT_EQ(tolvasen_shared::requests::turns_without_weights(pairs),
            (std::vector<Turn>{Turn::system("s"), Turn::user("u"), Turn::assistant("a")}));
  EXPECT_TRUE(tolvasen_shared::requests::turns_without_weights({}).empty());
}

TEST(TurnConversions, TokenizedWithoutWeightsTakesOnlyTheTokenizedForm) {
  using velmora_client::thread::TokenizedRecipeTurn;
  // Each entry holds a tokenized form and a text Turn. Only the tokenized form is kept in the
  // result.
  const std::vector<std::pair<TokenizedRecipeTurn, TurnWeight>> pairs = {
      {TokenizedRecipeTurn{TokenizedTurn{"user", {1, 2}, {1}, {{0.5f}}}, Turn::user("ab")}, TurnWeight{}},
      {TokenizedRecipeTurn::assistant({3}, "c"),
       TurnWeight{TurnWeightEnum::LastToken, 2.0f}},
  };
  EXPECT_EQ(tolvasen_shared::requests::tokenized_turns_without_weights(pairs),
            (std::vector<TokenizedTurn>{TokenizedTurn{"user", {1, 2}, {1}, {{0.5f}}}, TokenizedTurn::assistant({3})}));
}

// --------------------------------------------------------------------------
// Debug forms

TEST(TurnDebug, CompactForms) {
  Turn t = Turn::user("say \"hi\"\n");
  // Quotes and the newline inside the text are escaped in the debug form.
  EXPECT_EQ(wire::debug_string(t), R"(Turn { role: "user", content: [Text("say \"hi\"\n")] })");

  t.content.emplace_back(two_red_pixels());
  // An image fragment prints only the word DynamicImage.
  EXPECT_EQ(wire::debug_string(t), R"(Turn { role: "user", content: [Text("say \"hi\"\n"), DynamicImage] })");

  // The image word does not depend on the image.
  TurnContentFragment big(make_image(64, 64, PixelLayout::L8, std::vector<std::uint8_t>(64 * 64)));
  EXPECT_EQ(wire::debug_string(big), "DynamicImage");
  EXPECT_EQ(wire::debug_string(TurnContentFragment(two_red_pixels())), "DynamicImage");

  EXPECT_EQ(wire::debug_string(TokenizedTurn{"assistant", {1, 2}, {}, {{0.5f}, {}}}),
            "TokenizedTurn { role: \"assistant\", content: [1, 2], patch_indices: [], patches: [[0.5], []] }");
  EXPECT_EQ(wire::debug_string(TurnWeight{}), "TurnWeight { flavor: PerToken, mult: 1.0 }");
  // A small multiplier is printed in exponent form, while 1.0 keeps its ".0".
  EXPECT_EQ(wire::debug_string(TurnWeight{TurnWeightEnum::Normalized, 1e-5f}),
            "TurnWeight { flavor: Normalized, mult: 1e-5 }");
  EXPECT_EQ(wire::debug_string(TurnWeightEnum(TurnWeightEnum::LastToken)), "LastToken");
}

TEST(TurnDebug, PrettyForm) {
  Turn t = Turn::tool("x");
  t.content.emplace_back(two_red_pixels());
  // The pretty form indents each level by four spaces and ends every item with a comma, including
  // the last.
  EXPECT_EQ(wire::debug_pretty(t),
            "Turn {\n"
            "    role: \"tool\",\n"
            "    content: [\n"
            "        Text(\n"
            "            \"x\",\n"
            "        ),\n"
            "        DynamicImage,\n"
            "    ],\n"
            "}");
}

}  // namespace
