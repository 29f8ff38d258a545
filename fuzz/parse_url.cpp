// Parses arbitrary bytes as a URL, alone and against bases of each kind. A URL
// that parses must serialise to a normal form that parses back to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check(std::string_view text, const url::Url* base) {
  auto u = url::Url::parse(text, base);
  if (!u) {
    (void)url::message(u.error());
    return;
  }
  (void)u->query_pairs();
  auto again = url::Url::parse(u->href());
  if (!again || *again != *u) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url bases[] = {
      *url::Url::parse("http://u:p@h:81/a/b?q#f"),
      *url::Url::parse("file:///C:/a/b"),
      *url::Url::parse("foo://h/a/b"),
      *url::Url::parse("foo:/a/b"),
      *url::Url::parse("data:x,y"),
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, nullptr);
  for (const auto& base : bases) check(text, &base);
  return 0;
}
