"""The URL layer against ada's own Python binding, of the release the layer is built on.

build/url_tool parses each input (and base) with our URL layer; ada_url parses the same
text. Every component must agree, and so must the query read as form pairs and
encoded again: the layer takes the components, writes the normal form, encodes
queries and decodes form pairs itself. The corpus is hand-picked tricky inputs plus inputs built at random
(fixed seed) from pieces that steer the parser.
"""

import json
import random
import subprocess
from pathlib import Path

import ada_url
import pytest

ROOT = Path(__file__).resolve().parents[2]

BASES = [
    "http://user:pass@example.org:8080/dir/sub/file?q=1#frag",
    "https://example.com",
    "file:///C:/dir/file",
    "file://server/share/file",
    "foo://host/a/b?c",
    "foo:/a/b",
    "data:text/plain,hello",
    "sc:opaque?q#f",
]

# (input, base or None)
HAND_PICKED = [
    # schemes and special hosts
    ("HTTP://EXAMPLE.COM/", None),
    ("hTtPs://ExAmPlE.cOm:443", None),
    ("Foo+Bar.-x://HoSt/PaTh", None),
    ("ws://h:80/", None),
    ("wss://h:443/", None),
    ("ftp://h:21/", None),
    ("ftp://h:80/", None),
    ("http://h:0080/", None),
    ("http://h:65535/", None),
    ("http://h:65536/", None),
    ("http://h:8a/", None),
    ("http://h:/", None),
    ("foo://h:80/", None),
    ("http://h:99999999999999999999/", None),
    # (tabs and newlines, which the parser drops, cannot pass the tool's line format)
    ("  \x0b http://h/ a  ", None),
    ("\x00\x1fhttp://h/\x1f ", None),
    # IPv4
    ("http://0x7f.1/", None),
    ("http://127.1/", None),
    ("http://0177.0.0.1/", None),
    ("http://4294967295/", None),
    ("http://4294967296/", None),
    ("http://1.2.3.4.5/", None),
    ("http://1.2.3.4./", None),
    ("http://1.2.3.256/", None),
    ("http://1.256.3/", None),
    ("http://0x/", None),
    ("http://0x.0x.0/", None),
    ("http://09/", None),
    ("http://1.2.3.09/", None),
    ("http://foo.09/", None),
    ("http://foo.0x4/", None),
    ("http://1..2/", None),
    ("http://%30%78%37%66.1/", None),
    ("foo://127.1/", None),
    # IPv6
    ("http://[1:0:0:0:0:0:0:1]/", None),
    ("http://[0:0:0:0:0:0:0:0]/", None),
    ("http://[1:0:0:2:0:0:0:3]/", None),
    ("http://[1:0:2:0:3:0:4:0]/", None),
    ("http://[::ffff:192.168.0.1]/", None),
    ("http://[::1.2.3.4]/", None),
    ("http://[::1.2.3.04]/", None),
    ("http://[::1.2.3]/", None),
    ("http://[::1.2.3.4.5]/", None),
    ("http://[1:2:3:4:5:6:7:8:9]/", None),
    ("http://[1::2::3]/", None),
    ("http://[:1]/", None),
    ("http://[1:]/", None),
    ("http://[12345::]/", None),
    ("http://[ABCD::EF]:8080/", None),
    ("http://[::1/", None),
    ("http://[::1]x/", None),
    ("foo://[::1]/", None),
    ("foo://[x]/", None),
    # domains
    ("http://b\u00fccher.de/", None),
    ("http://B\u00dcCHER.de/", None),
    ("http://b%C3%BCcher.de/", None),
    ("http://fa\u00df.de/", None),
    ("http://\u4f8b\u3048.\u30c6\u30b9\u30c8/", None),
    ("http://ex%41mple.com/", None),
    ("http://a b/", None),
    ("http://a%20b/", None),
    ("http://a<b/", None),
    ("http://a%25b/", None),
    ("http://a^b/", None),
    ("http://a|b/", None),
    ("http://a..b/", None),
    ("http://-\u3002b\u00fccher/", None),
    ("http://ab--c.b\u00fccher/", None),
    ("http://example.com./", None),
    ("http://%zz/", None),
    ("http://%00/", None),
    ("http://\u00ad/", None),
    ("http:///", None),
    ("http://@/", None),
    ("http://user@/", None),
    ("http://:80/", None),
    ("http:/h", None),
    ("http:h", None),
    ("http:\\\\h\\p", None),
    ("http:////h//p", None),
    # opaque hosts keep their case
    ("foo://HoSt.Example/", None),
    ("foo://h%C3%BCst/", None),
    ("foo://h\u00fcst/", None),
    ("foo://h%zz/", None),
    ("foo://a b/", None),
    ("foo://a<b/", None),
    ("foo://a^b/", None),
    ("foo://", None),
    ("foo:///p", None),
    ("foo://@h/", None),
    ("foo://u@/", None),
    # userinfo
    ("http://user:pass@h/", None),
    ("http://us er:pa ss@h/", None),
    ("http://a@b@c/", None),
    ("http://a:b:c@h/", None),
    ("http://:@h/", None),
    ("http://:p@h/", None),
    ("http://u:@h/", None),
    ("http://\u00e4:\u00f6@h/", None),
    ("http://u;=[]^|@h/", None),
    ("http://%41:%42@h/", None),
    # paths
    ("http://h/a/./b/../c", None),
    ("http://h/a/%2e/b/%2E%2e/c", None),
    ("http://h/a/.%2E/b", None),
    ("http://h/..", None),
    ("http://h/a/..", None),
    ("http://h/a/.", None),
    ("http://h/a\\b\\..\\c", None),
    ("foo://h/a\\b\\..\\c", None),
    ("http://h/ \"<>`#{}", None),
    ("http://h/^|[]", None),
    ("http://h/\u00e4\u20ac\U0001f600", None),
    ("http://h/%zz%2", None),
    ("http://h/?#", None),
    ("http://h", None),
    ("foo://h", None),
    ("foo://h/", None),
    ("foo:/.//p", None),
    ("foo:/..//p", None),
    ("foo:/a/..//p", None),
    # opaque paths
    ("name:tag", None),
    ("data:text/plain,a b", None),
    ("data:a ?x", None),
    ("data:a  #x", None),
    ("mailto:Person@Example.COM", None),
    ("javascript:alert(1)", None),
    ("sc:\u00e4 \x7f", None),
    ("urn:isbn:0451450523", None),
    # queries and fragments
    ("http://h/?a b\"#<>'`", None),
    ("foo://h/?a b\"#<>'`", None),
    ("http://h/?\u00e4=\u00f6&x=%zz", None),
    ("http://h/#a b\"<>`#", None),
    ("http://h/#\u00e4%20", None),
    ("http://h/??a", None),
    ("http://h/?a=1&a=2&&b&=c&d=e=f+g%2Bh", None),
    ("http://h/?%C3%A9=%E2%82%AC", None),
    # model paths
    ("s3://bucket/path/to/model", None),
    ("s3://bucket:9000/path?x#y", None),
    ("openai://model-a?api_key=k1&endpoint=http%3A%2F%2Fh%3A1%2Fv1", None),
    ("OAI://M", None),
    ("openai:m", None),
    ("my-model", None),
    ("/models/m1", None),
    ("model_registry://x", None),
    # file
    ("file:///C|/x", None),
    ("file://C|/x", None),
    ("file://localhost/x", None),
    ("file://LOCALHOST/x", None),
    ("file://host/C|/x", None),
    ("file:/x", None),
    ("file:x", None),
    ("file:", None),
    ("file:///C:/a/../../..", None),
    ("file://h\u00fcst/x", None),
    ("file://[::1]/x", None),
    ("file://1.2.3.4.5/x", None),
    ("FILE://X/", None),
    # relative references
    ("../c", BASES[0]),
    ("./c", BASES[0]),
    ("c", BASES[0]),
    ("", BASES[0]),
    ("?x", BASES[0]),
    ("#y", BASES[0]),
    ("/x", BASES[0]),
    ("//other/x", BASES[0]),
    ("\\\\other\\x", BASES[0]),
    ("///x", BASES[0]),
    ("../../../../x", BASES[0]),
    ("http:x", BASES[0]),
    ("http:/x", BASES[0]),
    ("https:x", BASES[0]),
    ("graphql", "https://h/api/"),
    ("v1/files/x", "https://h/api/"),
    ("/files/x", "https://h/api/"),
    ("/api/", "https://h:8443/some/path?q#f"),
    ("x", BASES[1]),
    ("D:/x", BASES[2]),
    ("/D:/x", BASES[2]),
    ("x", BASES[2]),
    ("..", BASES[2]),
    ("/x", BASES[2]),
    ("//h/x", BASES[2]),
    ("?q", BASES[3]),
    ("x", BASES[3]),
    ("/x", BASES[3]),
    ("x", BASES[4]),
    ("../../x", BASES[4]),
    ("//h2", BASES[4]),
    ("\\x", BASES[4]),
    ("x", BASES[5]),
    ("x", BASES[6]),
    ("#x", BASES[6]),
    ("?x", BASES[6]),
    ("#x", BASES[7]),
    ("", BASES[7]),
]

# Pieces the random inputs are made of: each one steers the parser somewhere.
SCHEMES = ["http", "HTTPS", "ws", "wss", "ftp", "file", "foo", "s3", "name", "data", "a+b-c.d", ""]
AFTER_SCHEME = [":", "://", ":/", ":\\\\", ":///", "://\\", ":////"]
USERINFO = ["", "", "", "u@", "u:p@", ":@", "a b:c@", "\u00e4@", "u:p:q@", "@@", "%41@"]
HOSTS = [
    "", "h", "EXAMPLE.com", "a.b.c.", "127.1", "0x7f.0.0.1", "0177.1", "1.2.3.4.5", "999",
    "4294967296", "[::1]", "[1:2::3]", "[::ffff:1.2.3.4]", "[1::2::3]", "[", "b\u00fccher", "ex%41mple",
    "a%2Eb", "a b", "xy<z", "%zz", "\u0130", "\u00df", "a..b", "\uff21bc", "foo.09", "0x", "a|b",
    "\u05d0\u05d1", "a\u3002b", "x\u0301", "\u00ad", "ab--c.\u00e4",
]
# Characters that random host labels are made of: numbers in every base, dots,
# escapes and names that need IDNA.
HOST_CHARS = "0123456789abcdefxX.-%\u00e4\u00df"
PORTS = ["", "", "", ":", ":0", ":80", ":443", ":21", ":8080", ":65535", ":65536", ":1x", ":00080"]
SEGMENTS = [
    "a", "B", ".", "..", "%2e", "%2E%2e", ".%2e", "a b", "\u00e4", "^", "{}", "|", "C:", "C|", "",
    "%zz", "x\\y", "~!$&'()*+,;=", "`\"<>",
]
QUERIES = ["", "", "?", "?a=1&b=2", "?a+b=%41%zz", "?'\"<> `", "?\u00e4=\u20ac", "?x=1&x=2&&=", "??#"]
FRAGMENTS = ["", "", "#", "#f", "#a b`<>\"", "#\u00e4", "##"]
REFERENCES = ["", ".", "..", "../x", "./y/../z", "?q", "#f", "/abs", "//h2/p", "\\\\h3\\p", "x:y", "C|/d"]


def random_host(rng: random.Random) -> str:
    if rng.random() < 0.7:
        return rng.choice(HOSTS)
    return "".join(rng.choice(HOST_CHARS) for _ in range(rng.randrange(1, 10)))


def random_input(rng: random.Random) -> str:
    path = "".join("/" + rng.choice(SEGMENTS) for _ in range(rng.randrange(4)))
    return (
        rng.choice(SCHEMES) + rng.choice(AFTER_SCHEME) + rng.choice(USERINFO) + random_host(rng)
        + rng.choice(PORTS) + path + rng.choice(QUERIES) + rng.choice(FRAGMENTS)
    )


def random_corpus(seed: int, count: int) -> list[tuple[str, str | None]]:
    rng = random.Random(seed)
    corpus = []
    for _ in range(count):
        if rng.random() < 0.3:
            reference = rng.choice(REFERENCES) + "".join("/" + rng.choice(SEGMENTS) for _ in range(rng.randrange(3)))
            corpus.append((reference + rng.choice(QUERIES), rng.choice(BASES)))
        else:
            corpus.append((random_input(rng), None))
    return corpus


def run_tool(corpus: list[tuple[str, str | None]]) -> list[dict]:
    tool = ROOT / "build" / "url_tool"
    if not tool.exists():
        subprocess.run([str(ROOT / "scripts" / "build.sh")], check=True, capture_output=True)
    lines = "".join(text + ("\t" + base if base is not None else "") + "\n" for text, base in corpus)
    out = subprocess.run([str(tool)], input=lines.encode(), check=True, capture_output=True, timeout=60).stdout
    results = [json.loads(line) for line in out.decode().split("\n")[:-1]]
    assert len(results) == len(corpus)
    return results


def ada_view(text: str, base: str | None) -> dict | None:
    """ada's components in our terms (None for absent ones), or None when it fails."""
    try:
        u = ada_url.URL(text, base) if base is not None else ada_url.URL(text)
    except ValueError:
        return None
    return {
        "href": u.href,
        "username": u.username,
        "password": u.password,
        "host": u.hostname if u.href.startswith(u.protocol + "//") else None,
        "port": int(u.port) if u.port else None,
        "path": u.pathname,
        "search": u.search,
        "hash": u.hash,
    }


def our_view(r: dict) -> dict:
    # The API's search and hash leave out empty components ("?" alone reads as "").
    return {
        "href": r["href"],
        "username": r["username"],
        "password": r["password"],
        "host": r["host"],
        "port": r["port"],
        "path": r["path"],
        "search": "?" + r["query"] if r["query"] else "",
        "hash": "#" + r["fragment"] if r["fragment"] else "",
    }


def form_view(query: str):
    """ada's pairs and re-encoding of a query, or None where ada cannot give them."""
    params = ada_url.URLSearchParams("?" + query)  # a leading "?" is dropped, so keep the query's own
    try:
        pairs = [list(item) for item in params.items()]
    except UnicodeDecodeError:
        # ada keeps bytes that are no UTF-8 as they are instead of reading them as
        # U+FFFD; the C++ tests check that replacement.
        return None
    return pairs, str(params)


# International names as the standard's UTS #46 processing takes them
# (non-transitional, without the STD3 and length rules): symbols, emoji, hyphens at
# either end or in the third and fourth place, labels over 63 bytes all pass.
INTERNATIONAL = [
    "http://\u2603.net/",
    "http://\U0001f600.com/",
    "http://xn--ls8h.la/",
    "http://\u00bd.com/",
    "http://-\u00e4.com/",
    "http://\u00e4-.com/",
    "http://ab--\u00e4.com/",
    "http://a+\u00e4.com/",
    "http://" + "\u00e4" * 70 + ".com/",
]

# ada lets "xn--" labels through that are no Punycode of a valid label; the standard
# refuses them, and so do we. The comparison leaves such hosts out.
NOT_PUNYCODE = [
    "http://xn--a.com/",
    "http://xn--.com/",
    "http://xn--zz-.example/",
]


def punycode_difference(ours: dict, theirs: dict | None) -> bool:
    return (ours.get("error") == "IdnaError" and theirs is not None
            and any(label.startswith("xn--") for label in (theirs["host"] or "").split(".")))


CORPUS = HAND_PICKED + random_corpus(seed=20261214, count=400)


@pytest.fixture(scope="module")
def results() -> list[dict]:
    return run_tool(CORPUS)


def test_components_match_ada(results):
    mismatches = []
    for (text, base), ours in zip(CORPUS, results):
        base_fails = base is not None and ada_view(base, None) is None
        if "base_error" in ours or base_fails:
            if not ("base_error" in ours and base_fails):
                mismatches.append((text, base, ours, "base"))
            continue
        theirs = ada_view(text, base)
        if punycode_difference(ours, theirs):
            continue
        if theirs is None or "error" in ours:
            if not (theirs is None and "error" in ours):
                mismatches.append((text, base, ours, theirs))
            continue
        if our_view(ours) != theirs:
            mismatches.append((text, base, our_view(ours), theirs))
    assert not mismatches, "\n".join(map(repr, mismatches))


def test_form_pairs_match_ada(results):
    mismatches = []
    for (text, base), ours in zip(CORPUS, results):
        if ours.get("query") is None:
            continue
        theirs = form_view(ours["query"])
        if theirs is not None and (ours["pairs"], ours["form"]) != theirs:
            mismatches.append((text, ours["query"], (ours["pairs"], ours["form"]), theirs))
    assert not mismatches, "\n".join(map(repr, mismatches))


def test_international_names_match_ada():
    results = run_tool([(text, None) for text in INTERNATIONAL])
    for text, ours in zip(INTERNATIONAL, results):
        theirs = ada_view(text, None)
        assert theirs is not None and "error" not in ours, (text, ours, theirs)
        assert our_view(ours) == theirs, text


def test_labels_that_are_no_punycode_are_refused():
    results = run_tool([(text, None) for text in NOT_PUNYCODE])
    for text, ours in zip(NOT_PUNYCODE, results):
        assert punycode_difference(ours, ada_view(text, None)), (text, ours)


def test_corpus_reaches_every_outcome(results):
    """The random part is no use if it only ever fails, or never does."""
    kinds = {r.get("error", "ok") for r in results}
    assert {"ok", "EmptyHost", "InvalidPort", "InvalidIpv4Address", "InvalidIpv6Address",
            "InvalidDomainCharacter", "RelativeUrlWithoutBase", "RelativeUrlWithCannotBeABaseBase"} <= kinds
