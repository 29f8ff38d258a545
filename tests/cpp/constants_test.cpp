// The default inference batch budget and the strict parsing of its variable.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tolvasen_shared/constants.hpp"

namespace {

using tolvasen_shared::constants::default_max_tokens_in_inf_batch;
using tolvasen_shared::constants::parse_max_tokens_in_inf_batch;

// Checks that the inference batch budget accepts only an optional single plus sign followed by
// ASCII digits that fit in 32 bits. An unset, empty, malformed or overflowing value falls back to
// 4096. The table test calls the parser directly with each value. The fixture tests set the
// variable named here and call the reader, showing that each call reads the environment again. The
// fixture restores the variable afterwards.
constexpr const char* kVar = "DEFAULT_MAX_TOKENS_IN_INF_BATCH";

// Leading zeros do not count against the range: twenty-two digits that spell 4294967295 still
// parse. 4294967296 is one past the u32 maximum and falls back to 4096.
TEST(MaxTokensInInfBatchParse, AcceptsOnlyPlusAndAsciiDigitsWithinU32) {
  struct Case {
    std::optional<std::string_view> value;
    wire::u32 expected;
  };
  const Case cases[] = {
      {std::nullopt, 4096},
      {"8192", 8192},
      {"+8192", 8192},
      {"+5", 5},
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"0000000000004294967295", 4294967295u},
      {"4294967296", 4096},
      {"99999999999999999999999", 4096},
      {"", 4096},
      {"+", 4096},
      {"++5", 4096},
      {"+-5", 4096},
      {"-1", 4096},
      {"-0", 4096},
      {" 5", 4096},
      {"5 ", 4096},
      {"\t5", 4096},
      {"5\n", 4096},
      {"0x10", 4096},
      {"1e3", 4096},
      {"12.0", 4096},
      {"1_000", 4096},
      {"abc", 4096},
      {"5abc", 4096},
      {"\xD9\xA1\xD9\xA2", 4096},  // Arabic-Indic digits one and two
      {"\xEF\xBC\x95", 4096},      // full-width digit five
      {std::string_view("5\0", 2), 4096},
  };
  for (const auto& c : cases) {
    // The failure message quotes the input or prints unset, so a failing row can be found. The
    // last row's string_view has length 2, so the parser sees the NUL byte instead of stopping
    // before it.
    EXPECT_EQ(parse_max_tokens_in_inf_batch(c.value), c.expected)
        << (c.value ? "\"" + std::string(*c.value) + "\"" : std::string("unset"));
  }
}

// Restores the variable as it was before the test.
class MaxTokensInInfBatchEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null when the variable is absent; saved_ then stays empty, so TearDown unsets
    // instead of restoring.
    if (const char* v = std::getenv(kVar)) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      setenv(kVar, saved_->c_str(), 1);
    else
      unsetenv(kVar);
  }

 private:
  // Empty means the variable did not exist before the test; otherwise it holds the old text to put
  // back.
  std::optional<std::string> saved_;
};

// Each setenv is followed by a new call with no reset between them, so a result cached from the
// first call would fail at 8192.
TEST_F(MaxTokensInInfBatchEnv, ReadsTheVariableOnEveryCall) {
  unsetenv(kVar);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 4096u);
  setenv(kVar, "8192", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 8192u);
  setenv(kVar, "+8192", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 8192u);
  setenv(kVar, "0", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 0u);
  setenv(kVar, "", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 4096u);
  setenv(kVar, "lots", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 4096u);
}

TEST_F(MaxTokensInInfBatchEnv, InvalidUtf8FallsBack) {
  // The literal is split so the hex escape stops after FF instead of swallowing the digits. That
  // byte makes the value invalid UTF-8, and the result is the default even though digits follow.
  setenv(kVar, "\xFF" "12", 1);
  EXPECT_EQ(default_max_tokens_in_inf_batch(), 4096u);
}

}  // namespace
