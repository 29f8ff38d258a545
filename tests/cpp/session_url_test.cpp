// International host names in the session URL: hosts are read percent-decoded
// and take their IDNA ASCII form, as a WHATWG URL parser gives them; other
// non-ASCII bytes are percent-encoded.
#include <gtest/gtest.h>

#include <string>

#include "tolvasen_shared/client.hpp"

namespace {

namespace ts = tolvasen_shared::client;

TEST(SessionUrl, InternationalHostsTakeTheirAsciiForm) {
  struct Case {
    std::string addr;
    std::string url;
  } cases[] = {
      {"wss://b\xC3\xBC" "cher.example", "wss://xn--bcher-kva.example/api/v1/recipe?num_gpus=1"},
      // Upper case is mapped before encoding, and the default port still goes.
      {"wss://B\xC3\x9C" "CHER.example:443", "wss://xn--bcher-kva.example/api/v1/recipe?num_gpus=1"},
      // Percent-encoded UTF-8 is the same host.
      {"wss://b%C3%BCcher.example", "wss://xn--bcher-kva.example/api/v1/recipe?num_gpus=1"},
      {"ws://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88:8080",
       "ws://xn--r8jz45g.xn--zckzah:8080/api/v1/recipe?num_gpus=1"},
      // Non-transitional: sharp s stays a letter of its own instead of "ss".
      {"ws://fa\xC3\x9F.de", "ws://xn--fa-hia.de/api/v1/recipe?num_gpus=1"},
      // Outside the host, non-ASCII bytes are percent-encoded.
      {"ws://h/\xC3\xA4", "ws://h/%C3%A4/api/v1/recipe?num_gpus=1"},
      // So is the host of a scheme without special hosts, which keeps its case.
      {"x-demo://B\xC3\xBC" "cher", "x-demo://B%C3%BCcher/api/v1/recipe?num_gpus=1"},
  };
  for (const auto& c : cases) {
    auto url = ts::session_url({.addr = c.addr, .num_gpus = 1});
    ASSERT_TRUE(url) << c.url << ": " << ts::to_string(url.error());
    EXPECT_EQ(*url, c.url);
  }
}

TEST(SessionUrl, HostsThatAreNoInternationalNameFail) {
  for (std::string addr : {
           "ws://\xFF.example",            // not UTF-8
           "ws://%FF.example",             // the same, percent-encoded
           "ws://\xCC\x81x.example",       // a label starting with a combining mark
           "ws://a\xE2\x80\x8D" "b.example",  // a joiner outside its allowed context
       }) {
    auto url = ts::session_url({.addr = addr, .num_gpus = 1});
    ASSERT_FALSE(url) << addr << " gave " << *url;
    EXPECT_EQ(ts::to_string(url.error()), "InvalidUri: invalid international domain name") << addr;
  }
}

}  // namespace
