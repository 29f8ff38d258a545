// The URL parser: normal forms, components, resolution against a base, error kinds
// and form-encoded pairs. tests/python/test_url.py compares it with another WHATWG
// implementation over a larger corpus; these cases pin what callers rely on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

using url::ParseError;
using url::Url;

// Parses text with no base and records a non-fatal failure when it fails. The streamed message
// reads u.error(), and it is only evaluated when the expectation fails, so the error of a
// successful parse is never read.
Url must_parse(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text << ": " << url::message(u.error());
  // On failure this returns a default-constructed Url instead of dereferencing the error, so the
  // calling test keeps running and its later comparisons fail against that empty value.
  return u ? *u : Url();
}

// Pairs each input with the exact serialization href() must produce; the comments inside the table
// group the cases by the rule they pin.
TEST(Url, NormalForm) {
  struct Case {
    std::string input;
    std::string href;
  } cases[] = {
      // Scheme and special hosts lower-cased; default ports dropped, others kept.
      {"HTTP://EXAMPLE.COM", "http://example.com/"},
      {"Foo+Bar.-x://HoSt/PaTh", "foo+bar.-x://HoSt/PaTh"},
      {"https://h:443/", "https://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ws://h:80/", "ws://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"http://h:0080/", "http://h/"},
      {"http://h:443/", "http://h:443/"},
      {"foo://h:80/", "foo://h:80/"},
      {"http://h:/", "http://h/"},
      // IPv4 in all its spellings.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"foo://127.1/", "foo://127.1/"},
      // IPv6: lower-case hex, the first longest zero run compressed.
      {"http://[1:0:0:0:0:0:0:1]/", "http://[1::1]/"},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/"},
      {"http://[ABCD::EF]:8080/", "http://[abcd::ef]:8080/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"foo://[::1]/", "foo://[::1]/"},
      // International names take their ASCII form; opaque hosts are only escaped.
      {"http://B\xC3\x9C" "CHER.de/", "http://xn--bcher-kva.de/"},
      {"http://b%C3%BCcher.de/", "http://xn--bcher-kva.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      {"http://ab--c.b\xC3\xBC" "cher/", "http://ab--c.xn--bcher-kva/"},
      {"http://-\xE3\x80\x82" "b\xC3\xBC" "cher/", "http://-.xn--bcher-kva/"},  // an ideographic full stop
      {"http://ex%41mple.com/", "http://example.com/"},
      {"foo://B\xC3\xBC" "cher/", "foo://B%C3%BCcher/"},
      {"foo://h%zz/", "foo://h%zz/"},
      // Dot segments, in every spelling, and backslashes of special schemes.
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://h/../..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h\\a\\b\\..\\c", "http://h/a/c"},
      {"foo://h/a\\b\\..\\c", "foo://h/a\\b\\..\\c"},
      {"foo:/.//p", "foo:/.//p"},
      {"foo:/a/..//p", "foo:/.//p"},
      // Percent-encode sets of path, query (special and not), fragment and userinfo.
      {"http://h/ \"<>`{}^|", "http://h/%20%22%3C%3E%60%7B%7D%5E|"},
      {"http://h/%zz\xC3\xA4", "http://h/%zz%C3%A4"},
      {"http://h/?a b\"<>'`{}", "http://h/?a%20b%22%3C%3E%27`{}"},
      {"foo://h/?a b\"<>'`", "foo://h/?a%20b%22%3C%3E'`"},
      {"http://h/#a b\"<>`#{}", "http://h/#a%20b%22%3C%3E%60#{}"},
      {"http://u s;=[]^|:p:w@h/", "http://u%20s%3B%3D%5B%5D%5E%7C:p%3Aw@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@h/", "http://h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://h/?", "http://h/?"},
      {"http://h/#", "http://h/#"},
      // Opaque paths: only C0 controls and non-ASCII escaped; a space before the
      // query or fragment too.
      {"name:tag", "name:tag"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"data:a ?x", "data:a%20?x"},
      {"mailto:Person@Example.COM", "mailto:Person@Example.COM"},
      {"sc:\xC3\xA4\x7F", "sc:%C3%A4%7F"},
      // Leading and trailing blanks go, tabs and newlines anywhere, bad UTF-8 reads as U+FFFD.
      {" \x01 http://h/a \x1F", "http://h/a"},
      {"ht\ttp://h\n/a\rb", "http://h/ab"},
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      // file: drive letters and localhost.
      {"file:///C|/x", "file:///C:/x"},
      {"file://C|/x", "file:///C:/x"},
      {"file://localhost/x", "file:///x"},
      {"file://host/C|/x", "file://host/C:/x"},
      {"file:///C:/a/../../..", "file:///C:/"},
      {"file:x", "file:///x"},
  };
  // ASSERT_TRUE ends the whole test at the first input that fails to parse, before u-> would
  // dereference an error; the message names the error kind.
  for (const auto& c : cases) {
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << url::kind_name(u.error());
    EXPECT_EQ(u->href(), c.href) << c.input;
    // The normal form is a fixed point.
    auto again = Url::parse(u->href());
    // Asserts again before the reparsed value is dereferenced, so a normal form that no longer
    // parses is reported as such.
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(Url, Components) {
  struct Case {
    std::string input;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // The default member initializer leaves this false whenever a case's braces stop after
    // fragment, so only the opaque-path case has to spell it out.
    bool cannot_be_a_base = false;
  } cases[] = {
      {"http://u:p@[::1]:8080/p?q#f", "http", "[::1]", 8080, "/p", "q", "f"},
      {"http://h", "http", "h", {}, "/", {}, {}},
      {"http://h/?#", "http", "h", {}, "/", "", ""},
      // A model name with a tag is a URL whose path cannot be a base.
      {"name:tag", "name", {}, {}, "tag", {}, {}, true},
      {"s3://bucket/path/to/model", "s3", "bucket", {}, "/path/to/model", {}, {}},
      {"s3://Bucket:9000/p?x#y", "s3", "Bucket", 9000, "/p", "x", "y"},
      {"foo://", "foo", "", {}, "", {}, {}},
      {"foo://h", "foo", "h", {}, "", {}, {}},
      {"foo:/p", "foo", {}, {}, "/p", {}, {}},
      {"file:///x", "file", "", {}, "/x", {}, {}},
  };
  for (const auto& c : cases) {
    // must_parse does not stop on failure, so a bad input shows up as a parse failure followed by
    // mismatches against a default Url.
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.scheme(), c.scheme) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.path(), c.path) << c.input;
    EXPECT_EQ(u.query(), c.query) << c.input;
    EXPECT_EQ(u.fragment(), c.fragment) << c.input;
    EXPECT_EQ(u.cannot_be_a_base(), c.cannot_be_a_base) << c.input;
  }
  // Userinfo is returned in its escaped form. The space stays %20, and only the first colon
  // separates the username from the password, so the second colon becomes %3A.
  const Url u = must_parse("http://us%20er:pa:ss@h/");
  EXPECT_EQ(u.username(), "us%20er");
  EXPECT_EQ(u.password(), "pa%3Ass");
}

// The first block resolves references against the RFC 3986 example base; the rest cover special
// schemes, non-special and opaque bases, file drive letters and API paths.
TEST(Url, ResolvesAgainstABase) {
  struct Case {
    std::string base;
    std::string input;
    std::string href;
  } cases[] = {
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "\\\\g\\h", "http://g/h"},
      {"http://a/b/c/d;p?q", "http:g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "https:g", "https://g/"},
      {"http://u:p@a:81/b", "c", "http://u:p@a:81/c"},
      {"foo://h/a/b?c", "../../x", "foo://h/x"},
      {"foo:/a/b", "x", "foo:/a/x"},
      {"sc:opaque?q#f", "#x", "sc:opaque?q#x"},
      {"file:///C:/dir/file", "/D:/x", "file:///D:/x"},
      {"file:///C:/dir/file", "D:/x", "d:/x"},  // a drive letter alone reads as a scheme
      {"file:///C:/dir/file", "/x", "file:///C:/x"},
      {"file:///C:/dir/file", "..", "file:///C:/"},
      {"file://server/share/file", "x", "file://server/share/x"},
      {"file://server/share/file", "C|/d", "file://server/C:/d"},
      // The control plane: the API base from any endpoint, then paths below it.
      {"https://h:8443/some/path?q#f", "/api/", "https://h:8443/api/"},
      {"https://h/api/", "graphql", "https://h/api/graphql"},
      {"https://h/api/", "v1/files/x", "https://h/api/v1/files/x"},
      {"https://h/api/", "/files/x", "https://h/files/x"},
      {"https://h/api/", "https://other/x?y", "https://other/x?y"},
  };
  for (const auto& c : cases) {
    // Each base is parsed on its own, without a base; must_parse flags a bad base but lets the
    // case continue.
    const Url base = must_parse(c.base);
    // Passing the base's address makes parse resolve input as a reference, while the one-argument
    // form used elsewhere parses without a base.
    auto u = Url::parse(c.input, &base);
    ASSERT_TRUE(u) << c.base << " + " << c.input << ": " << url::kind_name(u.error());
    EXPECT_EQ(u->href(), c.href) << c.base << " + " << c.input;
    // Only an opaque base gives an opaque result (a fragment alone keeps it).
    EXPECT_EQ(u->cannot_be_a_base(), base.cannot_be_a_base()) << c.base << " + " << c.input;
  }
}

// Each case gives an input, an optional base text and the expected error kind; the base is parsed
// only when it is present.
TEST(Url, Failures) {
  struct Case {
    std::string input;
    std::optional<std::string> base;
    ParseError kind;
  } cases[] = {
      {"", {}, ParseError::RelativeUrlWithoutBase},
      {"my-model", {}, ParseError::RelativeUrlWithoutBase},
      {"/models/m1", {}, ParseError::RelativeUrlWithoutBase},
      {"://h", {}, ParseError::RelativeUrlWithoutBase},
      {"x", "data:text/plain,a", ParseError::RelativeUrlWithCannotBeABaseBase},
      {"?q", "name:tag", ParseError::RelativeUrlWithCannotBeABaseBase},
      {"http://", {}, ParseError::EmptyHost},
      {"http://:80/", {}, ParseError::EmptyHost},
      {"http://user@/", {}, ParseError::EmptyHost},
      {"http://h:65536/", {}, ParseError::InvalidPort},
      {"http://h:8a/", {}, ParseError::InvalidPort},
      {"foo://h:99999999999999999999/", {}, ParseError::InvalidPort},
      {"http://4294967296/", {}, ParseError::InvalidIpv4Address},
      {"http://1.2.3.4.5/", {}, ParseError::InvalidIpv4Address},
      {"http://1.2.3.256/", {}, ParseError::InvalidIpv4Address},
      {"http://09/", {}, ParseError::InvalidIpv4Address},
      {"http://foo.0x4/", {}, ParseError::InvalidIpv4Address},
      {"http://[::1/", {}, ParseError::InvalidIpv6Address},
      {"http://[1::2::3]/", {}, ParseError::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}, ParseError::InvalidIpv6Address},
      {"http://[::1.2.3.04]/", {}, ParseError::InvalidIpv6Address},
      {"http://[12345::]/", {}, ParseError::InvalidIpv6Address},
      {"foo://[x]/", {}, ParseError::InvalidIpv6Address},
      {"http://a b/", {}, ParseError::InvalidDomainCharacter},
      {"http://a%25b/", {}, ParseError::InvalidDomainCharacter},
      {"http://a^b/", {}, ParseError::InvalidDomainCharacter},
      {"http://%00/", {}, ParseError::InvalidDomainCharacter},
      {"foo://a<b/", {}, ParseError::InvalidDomainCharacter},
      {"http://\xCC\x81x.example/", {}, ParseError::IdnaError},  // leading combining mark
      {"http://%FF/", {}, ParseError::IdnaError},                // no UTF-8
      {"http://%C2%AD/", {}, ParseError::IdnaError},             // maps to nothing
      {"http://xn--a.com/", {}, ParseError::IdnaError},          // no Punycode
  };
  for (const auto& c : cases) {
    // Holds the parsed base so the pointer handed to parse stays valid for the call; left empty,
    // parse gets nullptr and has no base.
    std::optional<Url> base;
    if (c.base) base = must_parse(*c.base);
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    // The href in the message is built only when the assertion fails, that is when u holds a
    // value, so u-> is valid there.
    ASSERT_FALSE(u) << c.input << " gave " << u->href();
    // Compares the names rather than the enum values, so a mismatch prints both kinds as text.
    EXPECT_EQ(url::kind_name(u.error()), url::kind_name(c.kind)) << c.input;
  }
}

TEST(Url, OverflowIsRefusedBeforeReading) {
  // A view of more than 4 GiB over reserved pages: the length alone must refuse it,
  // so no page is ever touched.
  const std::size_t size = (std::size_t{1} << 32) + 1;
  // MAP_NORESERVE with read-only anonymous pages reserves the address range without committing
  // memory for it.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto u = Url::parse(std::string_view(static_cast<const char*>(p), size));
  // Unmaps before asserting, because a failing ASSERT returns from the test and would otherwise
  // leave the mapping in place.
  munmap(p, size);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), ParseError::Overflow);
}

// Pins kind_name and message for each kind listed, word for word, including punctuation.
TEST(Url, ErrorNamesAndMessages) {
  struct Case {
    ParseError kind;
    std::string name;
    std::string message;
  } cases[] = {
      {ParseError::EmptyHost, "EmptyHost", "empty host"},
      {ParseError::IdnaError, "IdnaError", "invalid international domain name"},
      {ParseError::InvalidPort, "InvalidPort", "invalid port number"},
      {ParseError::InvalidIpv4Address, "InvalidIpv4Address", "invalid IPv4 address"},
      {ParseError::InvalidIpv6Address, "InvalidIpv6Address", "invalid IPv6 address"},
      {ParseError::InvalidDomainCharacter, "InvalidDomainCharacter", "invalid domain character"},
      {ParseError::RelativeUrlWithoutBase, "RelativeUrlWithoutBase", "relative URL without a base"},
      {ParseError::RelativeUrlWithCannotBeABaseBase, "RelativeUrlWithCannotBeABaseBase",
       "relative URL with a cannot-be-a-base base"},
      {ParseError::SetHostOnCannotBeABaseUrl, "SetHostOnCannotBeABaseUrl",
       "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set"},
      {ParseError::Overflow, "Overflow", "URLs more than 4 GB are not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::kind_name(c.kind), c.name);
    EXPECT_EQ(url::message(c.kind), c.message);
  }
}

// Each query is decoded twice: directly by form_urldecode and through a parsed URL's query_pairs.
// Both must give the same ordered list, where '+' is a space, empty pieces between '&' are
// dropped, a piece without '=' gets an empty value, only the first '=' splits, and malformed
// escapes stay literal.
TEST(Url, QueryPairs) {
  struct Case {
    std::string query;
    // QueryPairs compares as an ordered sequence, so repeated keys such as k=1&k=2 must both
    // appear, in input order.
    url::QueryPairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c%20d+%2B", {{"a b", "c d +"}}},
      {"&&a&=x&b=c=d", {{"a", ""}, {"", "x"}, {"b", "c=d"}}},
      {"k=1&k=2", {{"k", "1"}, {"k", "2"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"e=%E2%82%AC", {{"e", "\xE2\x82\xAC"}}},
      // Bytes that are no UTF-8: one U+FFFD per ill-formed sequence.
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82a", {{"x", "\xEF\xBF\xBD" "a"}}},
      {"x=%C0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url::form_urldecode(c.query), c.pairs) << c.query;
    // The query passes through the parser first, so its normal form must still decode to the same
    // pairs.
    EXPECT_EQ(must_parse("http://h/?" + c.query).query_pairs(), c.pairs) << c.query;
  }
  // A URL without a query yields no pairs at all, not one empty pair.
  EXPECT_TRUE(must_parse("http://h/").query_pairs().empty());

  // A model path's provider key and endpoint; the caller keeps the last of a repeated key.
  const auto pairs =
      must_parse("openai://model-a?api_key=k1&endpoint=https%3A%2F%2Fh%3A1%2Fv1%3Fa%3Db&api_key=k2").query_pairs();
  // The endpoint value is itself a URL, fully percent-encoded so that its ':', '/', '?' and '=' do
  // not split the outer query; decoding undoes exactly one level.
  EXPECT_EQ(pairs, (url::QueryPairs{{"api_key", "k1"}, {"endpoint", "https://h:1/v1?a=b"}, {"api_key", "k2"}}));
}

TEST(Url, FormUrlencode) {
  // Unescaped: ASCII letters and digits and "*-._"; space becomes "+".
  std::string all;
  // Holds each byte value 0 to 255 once, in order, including NUL and high bytes that are not valid
  // UTF-8 on their own.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string expected;
  for (int c = 0; c < 256; ++c) {
    // Any other byte is escaped as '%' with upper-case hex digits from its high and low nibble:
    // '/' is 47 = 0x2F, giving %2F, and byte 255 gives %FF.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      expected += static_cast<char>(c);
    else if (c == ' ')
      expected += '+';
    else
      expected += {'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
  }
  // The encoder works byte by byte, so lone high bytes are escaped one at a time rather than
  // refused.
  EXPECT_EQ(url::form_urlencode(all), expected);
  // '+', '&', '=', '/', '%', '~' and the multi-byte character must all be escaped for the decoder
  // to return the text unchanged as a single pair.
  const std::string text = "a b+c&d=e/\xE2\x82\xAC%~";
  EXPECT_EQ(url::form_urldecode("k=" + url::form_urlencode(text)), (url::QueryPairs{{"k", text}}));
}

// set_query replaces only the query and keeps the fragment. An empty string keeps a bare '?', and
// std::nullopt removes the query entirely.
TEST(Url, SetQuery) {
  Url u = must_parse("http://h/p?old#f");
  // In the special scheme the space becomes %20 and each apostrophe %27, while '&', '=' and the
  // existing %41 are kept as they are.
  u.set_query("a b&c='%41'");
  EXPECT_EQ(u.href(), "http://h/p?a%20b&c=%27%41%27#f");
  u.set_query("");
  EXPECT_EQ(u.href(), "http://h/p?#f");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "http://h/p#f");
  // In this non-special URL with an empty path, the query follows the host directly. Its
  // apostrophe is kept, and '#' is escaped so it does not start a fragment.
  Url opaque = must_parse("foo://h");
  opaque.set_query("'#");
  EXPECT_EQ(opaque.href(), "foo://h?'%23");
}

}  // namespace
