/*
 * Builds the endpoint's text for messages and the dataset download URL from the endpoint.
 */
#include "quenlith_client/urls.hpp"

#include <algorithm>

namespace quenlith_client {

std::string endpoint_text(const url::Url& endpoint) {
  std::string text = url::redacted_uri(endpoint.href());
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::expected<url::Url, url::ParseError> compose_dataset_url(const url::Url& endpoint, std::string_view download_url) {
  std::string base = endpoint.href();
  // In a serialised http(s) URL, "#" and "?" appear unescaped only where the
  // fragment and the query begin.
  base.erase(std::min(base.find('#'), base.size()));
  base.erase(std::min(base.find('?'), base.size()));
  while (base.ends_with('/')) base.pop_back();
  const std::string text = !download_url.empty() && download_url.front() == '/'
                               ? base + std::string(download_url)
                               : base + "/" + std::string(download_url);
  auto u = url::Url::parse(text);
  if (!u) return u;
  const std::string pair = url::form_urlencode("format") + "=" + url::form_urlencode("recipe");
  // A query already in the download URL is kept, with the pair appended after '&'.
  u->set_query(u->query() ? *u->query() + "&" + pair : pair);
  return u;
}

}  // namespace quenlith_client
