// Percent-encoding, shared by the URL and form-encoding code.
#pragma once

#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// The standard's percent-encode sets, each a superset of the C0 control set.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  FormUrlencoded,
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `text` with every byte of `set` escaped as %XX (upper-case hex); text
// that is UTF-8 thereby gets the standard's UTF-8 percent-encoding.
void percent_encode(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, as the Encoding
// Standard's decoder does.
std::string utf8_lossy(std::string_view text);

}  // namespace url::detail
