// Model paths that name an outside chat provider (anthropic://model-a, oai://m, ...)
// rather than a model the server hosts. The server talks to the provider; the
// client only recognises the path and finds the API key to hand over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace external_models {

enum class Providers : std::uint8_t { Anthropic, OpenAi, LegacyOpenAi, Google };

// What is known about a provider.
class ProviderInfo {
 public:
  virtual ~ProviderInfo() = default;
  virtual std::string provider_name() const = 0;
  // The URI schemes that name the provider.
  virtual std::vector<std::string> schemes() const = 0;
  // The provider's default API endpoint.
  virtual url::Url url() const = 0;
  // The environment variable that holds the provider's API key.
  virtual std::string env_api_key() const = 0;
  // The environment variable meant to override the endpoint.
  virtual std::string env_url() const = 0;
};

// A Providers value behind the ProviderInfo interface.
class Provider final : public ProviderInfo {
 public:
  explicit Provider(Providers which) : which_(which) {}
  Providers which() const { return which_; }

  std::string provider_name() const override;
  std::vector<std::string> schemes() const override;
  url::Url url() const override;
  std::string env_api_key() const override;
  std::string env_url() const override;

 private:
  Providers which_;
};

template <class P>
struct ProviderMatch {
  P provider;
  std::string model;  // the URI's host text
};

// The provider a URI names by its scheme, with the model name (the URI's host);
// none for a URI that is no URL, has no host or names no known provider.
std::optional<ProviderMatch<Providers>> try_from_uri(std::string_view uri);
// The same, with the provider as a shared ProviderInfo.
std::optional<ProviderMatch<std::shared_ptr<const ProviderInfo>>> try_info_from_uri(std::string_view uri);

}  // namespace external_models
