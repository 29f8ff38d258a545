// The session URL is read by the module's one URL parser: hosts are read
// percent-decoded and take their IDNA ASCII form, other non-ASCII bytes and
// blanks are percent-encoded, as the control plane reads the same text.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tolvasen_shared/client.hpp"
#include "url/url.hpp"

namespace {

namespace ts = tolvasen_shared::client;

// The channel configuration of a session with one GPU at `addr`.
auto config_for(std::string addr) {
  ts::SessionOptions options;
  options.addr = std::move(addr);
  options.num_gpus = 1;
  return ts::session_config(options, std::make_shared<std::mutex>(), std::make_shared<std::optional<std::string>>());
}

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
      // A symbol is a host name too, as for every other URL of the module.
      {"ws://\xE2\x98\x83.example:1", "ws://xn--n3h.example:1/api/v1/recipe?num_gpus=1"},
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

TEST(SessionUrl, TheAddressQueryIsEncodedAsTheUrlStandardEncodesAQuery) {
  struct Case {
    std::string addr;
    std::string url;
  } cases[] = {
      {"ws://h?a b", "ws://h/api/v1/recipe?a%20b&num_gpus=1"},
      {"ws://h/x?q=\"<>'\xC3\xA4", "ws://h/x/api/v1/recipe?q=%22%3C%3E%27%C3%A4&num_gpus=1"},
      // Escapes already in the address stay as they are.
      {"ws://h?q=%20+", "ws://h/api/v1/recipe?q=%20+&num_gpus=1"},
  };
  for (const auto& c : cases) {
    auto config = config_for(c.addr);
    ASSERT_TRUE(config) << c.addr << ": " << ts::to_string(config.error());
    EXPECT_EQ(config->uri, c.url);
  }
}

TEST(SessionUrl, PortsBeyondTcpAreRefusedByTheUrlParser) {
  for (std::string addr : {"ws://h:99999", "ws://h:65536", "ws://h:000000070000"}) {
    auto config = config_for(addr);
    ASSERT_FALSE(config) << addr << " was accepted as " << config->uri;
    EXPECT_EQ(ts::to_string(config.error()), "InvalidUri: invalid port number") << addr;
  }
  auto config = config_for("ws://h:65535");
  ASSERT_TRUE(config);
}

TEST(SessionUrl, AUrlThatIsNoUriFailsAsInvalidUri) {
  // The URL Standard leaves "|" and "{" as they are in a query; RFC 3986 has
  // no place for them, and the WebSocket client needs a URI.
  auto config = config_for("ws://h?a|b{");
  ASSERT_FALSE(config) << config->uri;
  EXPECT_TRUE(ts::to_string(config.error()).starts_with("InvalidUri: ")) << ts::to_string(config.error());
  EXPECT_TRUE(std::holds_alternative<ts::InvalidUri>(config.error()));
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
