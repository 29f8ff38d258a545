// International host names in the session URL: hosts are read percent-decoded
// and take their IDNA ASCII form, as a WHATWG URL parser gives them; other
// non-ASCII bytes are percent-encoded.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvasen_shared/client.hpp"
#include "url/url.hpp"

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

TEST(SessionUrl, TheRecipePathGoesBeforeTheAddressQueryWhosePairsComeFirst) {
  struct Case {
    std::string addr;
    std::string url;
  } cases[] = {
      {"wss://h/base?region=eu", "wss://h/base/api/v1/recipe?region=eu&project=p&num_gpus=1"},
      {"wss://h?region=eu&zone=2", "wss://h/api/v1/recipe?region=eu&zone=2&project=p&num_gpus=1"},
      {"ws://h:8080/base", "ws://h:8080/base/api/v1/recipe?project=p&num_gpus=1"},
  };
  for (const auto& c : cases) {
    auto url = ts::session_url({.addr = c.addr, .num_gpus = 1, .project = "p"});
    ASSERT_TRUE(url) << c.addr << ": " << ts::to_string(url.error());
    EXPECT_EQ(*url, c.url);
  }
}

TEST(SessionUrl, PortsBeyondTcpAreRefusedAsInvalidUri) {
  for (std::string addr : {"ws://h:99999", "ws://h:65536", "ws://h:000000070000"}) {
    auto config = ts::session_config({.addr = addr, .num_gpus = 1}, std::make_shared<std::mutex>(),
                                     std::make_shared<std::optional<std::string>>());
    ASSERT_FALSE(config) << addr << " was accepted as " << config->uri;
    EXPECT_EQ(ts::to_string(config.error()), "InvalidUri: invalid port") << addr;
  }
  auto config = ts::session_config({.addr = "ws://h:65535", .num_gpus = 1}, std::make_shared<std::mutex>(),
                                   std::make_shared<std::optional<std::string>>());
  ASSERT_TRUE(config);
}

TEST(SessionUrl, CredentialsInTheUrlAreNeverShown) {
  struct Case {
    std::string uri;
    std::string shown;
  } cases[] = {
      {"ws://user:password@host/x?y=1", "ws://***@host/x?y=1"},
      {"wss://user@host:443", "wss://***@host:443"},
      {"ws://u:p@host/path@with-at", "ws://***@host/path@with-at"},
      {"ws://host/a?b=c@d", "ws://host/a?b=c@d"},
      {"ws://host", "ws://host"},
      {"not a uri", "not a uri"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::redacted_uri(c.uri), c.shown) << c.uri;
}

}  // namespace
