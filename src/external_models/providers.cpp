/*
 * A fixed table indexed by the Providers value backs every Provider method, and each method copies
 * one field out of its row. try_from_uri parses the text as a URL and requires a host. It then
 * walks kAll in order and returns the first provider whose row lists the URL's scheme, with the
 * host text as the model. try_info_from_uri wraps that same match in a shared Provider so callers
 * can hold it through the ProviderInfo interface.
 */
#include "external_models/providers.hpp"

namespace external_models {

namespace {

struct Facts {
  std::string_view name;
  std::vector<std::string_view> schemes;
  std::string_view endpoint;
  std::string_view env_api_key;
  std::string_view env_url;
};

const Facts& facts(Providers p) {
  // Rows are found by casting the enum to an index, so row order must follow the enumerator order
  // (Anthropic 0, OpenAi 1, LegacyOpenAi 2, Google 3). A new enumerator needs its row in the same
  // place.
  static const Facts table[] = {
      {"anthropic", {"anthropic"}, "https://api.anthropic.com/v1/messages", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"},
      {"openai", {"openai", "oai"}, "https://api.openai.com/v1/responses", "OPENAI_API_KEY", "OPENAI_BASE_URL"},
      {"legacy-openai",
       {"legacy-openai", "legacy-oai"},
       "https://api.openai.com/v1/chat/completions",
       "OPENAI_API_KEY",
       "LEGACY_OPENAI_BASE_URL"},
      {"google",
       {"google"},
       "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
       "GOOGLE_API_KEY",
       "GOOGLE_BASE_URL"},
  };
  return table[static_cast<std::size_t>(p)];
}

// Sets the order in which try_from_uri tries providers; no scheme appears in two rows, so the
// first match is the only one.
constexpr Providers kAll[] = {Providers::Anthropic, Providers::OpenAi, Providers::LegacyOpenAi, Providers::Google};

}  // namespace

std::string Provider::provider_name() const { return std::string(facts(which_).name); }

std::vector<std::string> Provider::schemes() const {
  const auto& s = facts(which_).schemes;
  return {s.begin(), s.end()};
}

url::Url Provider::url() const {
  // The endpoints are constants that parse.
  return *url::Url::parse(facts(which_).endpoint);
}

std::string Provider::env_api_key() const { return std::string(facts(which_).env_api_key); }
std::string Provider::env_url() const { return std::string(facts(which_).env_url); }

std::optional<ProviderMatch<Providers>> try_from_uri(std::string_view uri) {
  auto parsed = url::Url::parse(uri);
  if (!parsed || !parsed->host()) return std::nullopt;
  for (Providers p : kAll)
    for (std::string_view scheme : facts(p).schemes)
      if (scheme == parsed->scheme()) return ProviderMatch<Providers>{p, *parsed->host()};
  return std::nullopt;
}

std::optional<ProviderMatch<std::shared_ptr<const ProviderInfo>>> try_info_from_uri(std::string_view uri) {
  auto match = try_from_uri(uri);
  if (!match) return std::nullopt;
  return ProviderMatch<std::shared_ptr<const ProviderInfo>>{std::make_shared<const Provider>(match->provider),
                                                            std::move(match->model)};
}

}  // namespace external_models
