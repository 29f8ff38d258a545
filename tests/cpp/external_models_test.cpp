// Recognising outside-provider model paths, the providers' facts, and the API key
// lookup in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "external_models/providers.hpp"
#include "external_models/utils.hpp"

namespace {

using external_models::Providers;

// Checks that a model URI whose scheme names a provider maps to that provider, with the URL host
// as the model name. The scheme is compared regardless of case. Both lookup functions must agree
// on which URIs match. The second test pins each provider's fixed facts: name, accepted schemes,
// API key variable, HTTPS endpoint path, and that each scheme maps back. The last test covers
// or_env, which prefers a given value, otherwise reads the variable, and treats non-UTF-8 content
// as absent.
TEST(ExternalModels, RecognisesProviderUris) {
  struct Case {
    std::string uri;
    std::optional<Providers> provider;
    std::string model;
  } cases[] = {
      {"anthropic://model-a", Providers::Anthropic, "model-a"},
      {"OAI://m", Providers::OpenAi, "m"},  // the scheme is compared lower-cased
      {"openai://m/extra/path?x=1#f", Providers::OpenAi, "m"},
      {"openai://Model-A:8080", Providers::OpenAi, "Model-A"},  // the host keeps its case
      {"legacy-oai://m", Providers::LegacyOpenAi, "m"},
      {"legacy-openai://m", Providers::LegacyOpenAi, "m"},
      {"google://gemini-x", Providers::Google, "gemini-x"},
      {"openai://[::1]/", Providers::OpenAi, "[::1]"},
      {"openai://m%20x", Providers::OpenAi, "m%20x"},
      {"other://m", {}, ""},
      {"openai:m", {}, ""},  // no host
      {"openai:/m", {}, ""},
      {"oai", {}, ""},  // no URL
      {"https://api.openai.com/v1", {}, ""},
  };
  // Path, query, fragment and port are dropped from the model name. Only the host is kept, with
  // percent escapes and IPv6 brackets left as written.
  for (const auto& c : cases) {
    const auto match = external_models::try_from_uri(c.uri);
    const auto info = external_models::try_info_from_uri(c.uri);
    // These checks are assertions, so a wrong answer stops the row before the dereferences below
    // could touch an empty optional.
    ASSERT_EQ(match.has_value(), c.provider.has_value()) << c.uri;
    ASSERT_EQ(info.has_value(), c.provider.has_value()) << c.uri;
    if (!c.provider) continue;
    EXPECT_EQ(match->provider, *c.provider) << c.uri;
    EXPECT_EQ(match->model, c.model) << c.uri;
    EXPECT_EQ(info->model, c.model) << c.uri;
    // The provider is compared by name because info holds a provider object reached through a
    // pointer-like member, not the enum.
    EXPECT_EQ(info->provider->provider_name(), external_models::Provider(*c.provider).provider_name()) << c.uri;
  }
}

TEST(ExternalModels, ProviderFacts) {
  struct Case {
    Providers provider;
    std::string name;
    std::vector<std::string> schemes;
    std::string env_api_key;
    std::string path;
  } cases[] = {
      {Providers::Anthropic, "anthropic", {"anthropic"}, "ANTHROPIC_API_KEY", "/v1/messages"},
      {Providers::OpenAi, "openai", {"openai", "oai"}, "OPENAI_API_KEY", "/v1/responses"},
      {Providers::LegacyOpenAi, "legacy-openai", {"legacy-openai", "legacy-oai"}, "OPENAI_API_KEY",
       "/v1/chat/completions"},
      {Providers::Google, "google", {"google"}, "GOOGLE_API_KEY", "/v1beta/openai/chat/completions"},
  };
  for (const auto& c : cases) {
    const external_models::Provider p(c.provider);
    EXPECT_EQ(p.provider_name(), c.name);
    EXPECT_EQ(p.schemes(), c.schemes);
    EXPECT_EQ(p.env_api_key(), c.env_api_key);
    // Only the presence of the URL override variable's name is checked; its exact text is not
    // fixed here.
    EXPECT_FALSE(p.env_url().empty());
    EXPECT_EQ(p.url().scheme(), "https") << c.name;
    EXPECT_EQ(p.url().path(), c.path) << c.name;
    // Each scheme leads back to its provider.
    for (const auto& scheme : c.schemes) EXPECT_EQ(external_models::try_from_uri(scheme + "://m")->provider, c.provider);
  }
}

TEST(ExternalModels, OrEnv) {
  const std::string name = "VELMORA_TEST_OR_ENV";
  using external_models::utils::or_env;

  // Unset first so an inherited value cannot change the first two results.
  unsetenv(name.c_str());
  EXPECT_EQ(or_env(std::nullopt, name), std::nullopt);
  EXPECT_EQ(or_env("given", name), "given");

  setenv(name.c_str(), "from-env", 1);
  EXPECT_EQ(or_env(std::nullopt, name), "from-env");
  EXPECT_EQ(or_env("given", name), "given");  // a given value wins
  EXPECT_EQ(or_env("", name), "");            // even an empty one

  setenv(name.c_str(), "", 1);  // set but empty still counts as set
  EXPECT_EQ(or_env(std::nullopt, name), "");

  // The FF byte makes the value invalid UTF-8, so it counts as unset.
  setenv(name.c_str(), "k\xFF", 1);  // not UTF-8: as if unset
  EXPECT_EQ(or_env(std::nullopt, name), std::nullopt);
  EXPECT_EQ(or_env("given", name), "given");
  // Unset at the end so the variable does not carry into later tests in the same process.
  unsetenv(name.c_str());
}

}  // namespace
