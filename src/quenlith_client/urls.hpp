// URLs the control-plane client composes from its API endpoint.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace quenlith_client {

// The endpoint as messages show it: its normal form without trailing slashes,
// and without its credentials (url::redacted_uri).
std::string endpoint_text(const url::Url& endpoint);

// A dataset's download URL, from the endpoint and the reply's download URL
// text, with the query pair format=recipe. The endpoint's own query and
// fragment are left out: kept, they would put the download path inside the query.
std::expected<url::Url, url::ParseError> compose_dataset_url(const url::Url& endpoint, std::string_view download_url);

}  // namespace quenlith_client
