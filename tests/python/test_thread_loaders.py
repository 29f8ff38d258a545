"""StringThread.from_fragments and StringThread.from_dataset: accepted shapes,
messages, weights, image loading (files, data URLs, web images from a loopback
server) and where the web fetch runs."""

import asyncio
import base64
import http.server
import io
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from PIL import Image

from velmora_client import StringThread, VelmoraError

ROOT = Path(__file__).resolve().parents[2]
PNG_FILE = ROOT / "tests" / "fixtures" / "images" / "png_rgb8.png"
EXR_FILE = ROOT / "fuzz" / "seeds" / "decode_image" / "exr_rgb.exr"
MISSING = "/nonexistent/velmora-missing.png"
MISSING_TEXT = f"cannot read image file {MISSING}: No such file or directory (os error 2)"


def data_url(path, header="data:image/png;base64"):
    return header + "," + base64.b64encode(Path(path).read_bytes()).decode()


PNG_URL = data_url(PNG_FILE)


def png_of(url):
    prefix = "data:image/png;base64,"
    assert url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(url[len(prefix):])))


def pixels(img):
    return img.convert("RGB").tobytes()


async def outcome(loader, *args, **kwargs):
    """What a load gives: ("ok", fragments with images as pixel lists, weights),
    ("VelmoraError", text) or ("TypeError", text) raised at the call."""
    try:
        coro = getattr(StringThread, loader)(*args, **kwargs)
    except TypeError as e:
        return ("TypeError", str(e))
    try:
        thread = await coro
    except VelmoraError as e:
        return ("VelmoraError", str(e))
    fragments = [
        (role, [pixels(png_of(f["url"])) if f["type"] == "image" else f["text"] for f in dicts])
        for role, dicts in thread.get_fragments()
    ]
    return ("ok", fragments, thread.get_turn_weights())


PNG_PIXELS = pixels(Image.open(PNG_FILE))


def ok(fragments, weights):
    return ("ok", fragments, weights)


def err(text):
    return ("VelmoraError", text)


def bad(text):
    return ("VelmoraError", "Invalid dataset format: " + text)


# One row per difference between the loaders: the turns given to from_fragments,
# what it gives, the turns given to from_dataset (metadata None), what it gives.
DIFFERENCES = [
    (
        "content of a turn",
        [("user", "hi")],
        ("TypeError", "argument 'raw_turns': Can't extract `str` to `Vec`"),
        [("user", "hi")],
        ok([("user", ["hi"])], [0.0]),
    ),
    (
        "text value key",
        [("user", [{"type": "text", "value": "hi"}])],
        err("text field is required"),
        [("user", [{"type": "text", "value": "hi"}])],
        ok([("user", ["hi"])], [0.0]),
    ),
    (
        "text key wins over value",
        [("user", [{"type": "text", "text": "a", "value": "b"}])],
        ok([("user", ["a"])], [1.0]),
        [("user", [{"type": "text", "text": "a", "value": "b"}])],
        ok([("user", ["a"])], [0.0]),
    ),
    (
        "image value key",
        [("user", [{"type": "image", "value": PNG_URL}])],
        err("url field is required"),
        [("user", [{"type": "image", "value": PNG_URL}])],
        ok([("user", [PNG_PIXELS])], [0.0]),
    ),
    (
        "error variant and prefix",
        [("user", [{"text": "no type"}])],
        err("type field is required"),
        [("user", [{"text": "no type"}])],
        bad("type field is required"),
    ),
    (
        "missing text key",
        [("user", [{"type": "text"}])],
        err("text field is required"),
        [("user", [{"type": "text"}])],
        bad("text or value field is required"),
    ),
    (
        "missing url key",
        [("user", [{"type": "image", "uri": PNG_URL}])],
        err("url field is required"),
        [("user", [{"type": "image", "uri": PNG_URL}])],
        bad("url or value field is required for image"),
    ),
    (
        "unknown type",
        [("user", [{"type": "audio"}])],
        err("invalid fragment type: audio"),
        [("user", [{"type": "audio"}])],
        bad("Unknown fragment type: audio"),
    ),
    (
        "image failure",
        [("user", [{"type": "image", "url": MISSING}])],
        err("error embedding image: " + MISSING_TEXT),
        [("user", [{"type": "image", "url": MISSING}])],
        bad("Failed to load image: " + MISSING_TEXT),
    ),
    (
        "weights",
        [("user", [{"type": "text", "text": "q"}]), ("assistant", [{"type": "text", "text": "a"}])],
        ok([("user", ["q"]), ("assistant", ["a"])], [0.0, 1.0]),
        [("user", "q"), ("assistant", "a")],
        ok([("user", ["q"]), ("assistant", ["a"])], [0.0, 0.0]),
    ),
]


@pytest.mark.parametrize(
    "fragment_turns, fragments_gives, dataset_turns, dataset_gives",
    [pytest.param(*row[1:], id=row[0]) for row in DIFFERENCES],
)
async def test_the_loaders_differ(fragment_turns, fragments_gives, dataset_turns, dataset_gives):
    assert await outcome("from_fragments", fragment_turns) == fragments_gives
    assert await outcome("from_dataset", dataset_turns, None) == dataset_gives


async def test_metadata_optional_for_fragments_and_required_for_datasets():
    assert StringThread.from_fragments.__text_signature__ == "(raw_turns, metadata=None)"
    assert StringThread.from_dataset.__text_signature__ == "(raw_turns, metadata)"
    with pytest.raises(TypeError, match=r"^from_dataset\(\) missing 1 required positional argument: 'metadata'$"):
        StringThread.from_dataset([("user", "hi")])
    assert (await StringThread.from_fragments([])).metadata is None
    meta = {"row": 7}
    for thread in (
        await StringThread.from_fragments([], metadata=meta),
        await StringThread.from_dataset([("user", "hi")], meta),
    ):
        assert thread.metadata is meta
        assert thread.uuid() is None


async def test_coroutines():
    coro = StringThread.from_fragments([])
    assert type(coro).__name__ == "Coroutine"
    assert (coro.__name__, coro.__qualname__) == ("from_fragments", "StringThread.from_fragments")
    thread = await coro
    assert thread.get_fragments() == [] and thread.get_turn_weights() == []
    coro = StringThread.from_dataset([], None)
    assert coro.__qualname__ == "StringThread.from_dataset"
    coro.close()


@pytest.mark.parametrize(
    "turns, weights",
    [
        ([], []),
        ([("user", [{"type": "text", "text": "hi"}])], [1.0]),
        ([("assistant", []), ("user", [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}])], [0.0, 1.0]),
        ([("system", []), ("user", []), ("assistant", [])], [0.0, 0.0, 1.0]),
    ],
)
async def test_fragment_weights_follow_the_constructor(turns, weights):
    thread = await StringThread.from_fragments(turns)
    assert thread.get_turn_weights() == weights
    assert [role for role, _ in thread.get_fragments()] == [role for role, _ in turns]


async def test_dataset_turns_mix_texts_and_fragment_lists():
    thread = await StringThread.from_dataset(
        [
            ("system", "be brief"),
            ("user", [{"type": "text", "text": "what is", "extra": "ignored"}, {"type": "image", "url": PNG_URL}]),
            ("assistant", ()),
            ("tool", [{"type": "text", "value": "v"}]),
        ],
        None,
    )
    assert thread.get_turn_weights() == [0.0, 0.0, 0.0, 0.0]
    assert thread.messages() == [("system", "be brief"), ("user", "what is<|image|>"), ("assistant", ""), ("tool", "v")]


class Unnamed(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class Nameless(metaclass=Unnamed):
    pass


class Text(str):
    pass


# Contents from_dataset takes for neither a text nor a fragment list, and the
# type name its message shows.
@pytest.mark.parametrize(
    "content, type_name",
    [
        (5, "int"),
        (None, "NoneType"),
        ({"type": "text", "text": "hi"}, "dict"),
        ([{"type": "text", "text": 5}], "list"),
        ([{"type": "text", 1: "x"}], "list"),
        ([{"type": "text", "text": "hi"}, "hi"], "list"),
        (("a", "b"), "tuple"),
        ("lone \ud800 surrogate", "str"),
        (Text("\udfff"), "Text"),
        ([{"type": "text", "text": "\ud800"}], "list"),
        (Nameless(), "unknown"),
    ],
)
async def test_dataset_contents_of_no_kind(content, type_name):
    with pytest.raises(VelmoraError) as e:
        await StringThread.from_dataset([("user", "fine"), ("user", content)], None)
    assert str(e.value) == (
        "Invalid dataset format: content for role 'user' must be either a string or a list of fragment dicts, "
        f"got type: {type_name}"
    )


async def test_dataset_classifies_every_content_before_any_fragment():
    # The first turn's fragment fails, and its image would fail to load, but the
    # int of the last turn is reported.
    turns = [
        ("user", [{"type": "image", "url": MISSING}]),
        ("user", [{"type": "audio"}]),
        ("assistant", 5),
    ]
    with pytest.raises(VelmoraError, match=r"content for role 'assistant' .* got type: int$"):
        await StringThread.from_dataset(turns, None)


async def test_the_first_failure_ends_the_load():
    with pytest.raises(VelmoraError) as e:
        await StringThread.from_fragments([("user", [{"type": "audio"}, {}]), ("user", [{"type": "text"}])])
    assert str(e.value) == "invalid fragment type: audio"


# Shapes refused at the call, before any coroutine exists.
@pytest.mark.parametrize(
    "loader, args, message",
    [
        ("from_fragments", ("hi",), "argument 'raw_turns': Can't extract `str` to `Vec`"),
        ("from_dataset", ("hi", None), "argument 'raw_turns': Can't extract `str` to `Vec`"),
        ("from_fragments", ([["user", []]],), "argument 'raw_turns': 'list' object cannot be converted to 'PyTuple'"),
        ("from_dataset", ([["user", "hi"]], None), "argument 'raw_turns': 'list' object cannot be converted to 'PyTuple'"),
        ("from_dataset", ([("user", "hi", "x")], None), "argument 'raw_turns': expected tuple of length 2, but got tuple of length 3"),
        ("from_dataset", ([(1, "hi")], None), "argument 'raw_turns': 'int' object cannot be converted to 'PyString'"),
        ("from_fragments", ([("user", [{"type": 1}])],), "argument 'raw_turns': 'int' object cannot be converted to 'PyString'"),
        ("from_fragments", ([("user", ["text"])],), "argument 'raw_turns': 'str' object cannot be converted to 'PyDict'"),
        ("from_fragments", (5,), "argument 'raw_turns': 'int' object cannot be converted to 'Sequence'"),
        ("from_fragments", ([], None, 1), "from_fragments() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_shapes_refused_at_the_call(loader, args, message):
    with pytest.raises(TypeError) as e:
        getattr(StringThread, loader)(*args)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Images from files and data URLs


@pytest.mark.parametrize("loader", ["from_fragments", "from_dataset"])
async def test_images_from_files_and_data_urls(loader, tmp_path):
    copy = tmp_path / "copy.png"
    copy.write_bytes(PNG_FILE.read_bytes())
    turns = [("user", [{"type": "image", "url": PNG_URL}, {"type": "image", "url": str(copy)}])]
    thread = await getattr(StringThread, loader)(turns, None)
    (role, fragments), = thread.get_fragments()
    assert [f["type"] for f in fragments] == ["image", "image"]
    for f in fragments:
        assert f["url"].startswith("data:image/png;base64,")
        assert pixels(png_of(f["url"])) == PNG_PIXELS


@pytest.mark.parametrize(
    "url, message",
    [
        ("data:image/png;base64,", "The image format could not be determined"),
        ("data:image/png", "Invalid data URL format: missing comma separator."),
        ("data:image/png;base64,@@@@", None),
        ("/", "cannot read image file /: Is a directory (os error 21)"),
    ],
)
async def test_image_failures_carry_the_image_error(url, message):
    with pytest.raises(VelmoraError) as e:
        await StringThread.from_fragments([("user", [{"type": "image", "url": url}])])
    assert str(e.value).startswith("error embedding image: ")
    if message is not None:
        assert str(e.value) == "error embedding image: " + message


@pytest.mark.parametrize("loader, prefix", [
    ("from_fragments", "error embedding image: "), ("from_dataset", "Invalid dataset format: Failed to load image: "),
])
async def test_the_images_of_one_load_share_the_decode_limit(loader, prefix, tmp_path):
    # A few hundred kilobytes each, 192 MB each once decoded: two fit, the third would not.
    big = tmp_path / "big.png"
    Image.new("RGBA", (8000, 6000), (10, 20, 30, 255)).save(big, optimize=False, compress_level=9)
    assert big.stat().st_size < 2_000_000
    with pytest.raises(VelmoraError) as e:
        await getattr(StringThread, loader)([("user", [{"type": "image", "url": str(big)}] * 3)], None)
    assert str(e.value) == (
        prefix + "Limits are exceeded: the images decode to 576000000 bytes, at most 536870912 are allowed"
    )


async def test_a_float_image_reads_back_as_8_bit_png():
    thread = await StringThread.from_fragments(
        [("user", [{"type": "image", "url": data_url(EXR_FILE, "data:image/x-exr;base64")}])]
    )
    (_, [fragment]), = thread.get_fragments()
    img = png_of(fragment["url"])
    assert img.format == "PNG" and img.mode == "RGBA"
    assert img.size[0] > 0 and img.size[1] > 0


# ---------------------------------------------------------------------------
# Web images


class ImageServer:
    """A loopback HTTP server on its own thread. Paths: /png (the PNG), /gate
    (the PNG once `release` is set), anything else 404 with an HTML page."""

    def __init__(self):
        self.release = threading.Event()
        self.requested = threading.Event()
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append(self.path)
                owner.requested.set()
                if self.path == "/gate":
                    owner.release.wait(30)
                if self.path in ("/png", "/gate"):
                    body, status = PNG_FILE.read_bytes(), 200
                else:
                    body, status = b"<html>not found</html>", 404
                try:
                    self.send_response(status)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = ImageServer()
    yield s
    s.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("loader, key", [("from_fragments", "url"), ("from_dataset", "value")])
async def test_web_images(server, loader, key):
    thread = await getattr(StringThread, loader)(
        [("user", [{"type": "text", "text": "a"}, {"type": "image", key: server.url("/png")}]),
         ("user", [{"type": "image", key: server.url("/png")}])],
        None,
    )
    images = [f for _, fs in thread.get_fragments() for f in fs if f["type"] == "image"]
    assert [pixels(png_of(f["url"])) for f in images] == [PNG_PIXELS, PNG_PIXELS]
    assert server.requests == ["/png", "/png"]


async def test_web_image_failures(server):
    at_port = f"127.0.0.1:{free_port()}/a.png"
    refused = f"http://{at_port}"
    for url, prefix in [
        (server.url("/missing"), "error embedding image: The image format could not be determined"),
        (refused, f"error embedding image: HTTP GET {refused} failed: "),
        (f"http://user:s3cret@{at_port}", f"error embedding image: HTTP GET http://***@{at_port} failed: "),
    ]:
        with pytest.raises(VelmoraError) as e:
            await StringThread.from_fragments([("user", [{"type": "image", "url": url}])])
        assert str(e.value).startswith(prefix)
        assert "s3cret" not in str(e.value)
    with pytest.raises(VelmoraError) as e:
        await StringThread.from_dataset([("user", [{"type": "image", "url": server.url("/missing")}])], None)
    assert str(e.value) == "Invalid dataset format: Failed to load image: The image format could not be determined"


async def wait_for(event):
    for _ in range(1000):
        if event.is_set():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the server saw no request")


async def test_web_fetch_leaves_the_event_loop_free(server):
    # The server holds its answer until the loop itself releases it: a fetch on
    # the loop's thread would keep this coroutine from ever running.
    load = asyncio.ensure_future(
        StringThread.from_fragments([("user", [{"type": "image", "url": server.url("/gate")}])])
    )
    await wait_for(server.requested)
    ticks = 0
    for _ in range(5):
        await asyncio.sleep(0)
        ticks += 1
    assert not load.done() and ticks == 5
    server.release.set()
    thread = await asyncio.wait_for(load, 30)
    (_, [fragment]), = thread.get_fragments()
    assert pixels(png_of(fragment["url"])) == PNG_PIXELS


async def test_many_loads_wait_on_web_images_at_once(server):
    # More loads than fetch workers: the first fetches are held by the server
    # while the rest queue behind them; each load gets its own image back.
    n = 12
    loads = [
        asyncio.ensure_future(
            StringThread.from_dataset([("user", [{"type": "image", "url": server.url("/gate")}]), ("u", str(i))], i)
        )
        for i in range(n)
    ]
    await wait_for(server.requested)
    server.release.set()
    threads = await asyncio.wait_for(asyncio.gather(*loads), 60)
    assert [t.metadata for t in threads] == list(range(n))
    assert [t.messages()[1] for t in threads] == [("u", str(i)) for i in range(n)]
    assert server.requests == ["/gate"] * n


async def test_cancelling_a_load_during_a_fetch(server):
    load = asyncio.ensure_future(
        StringThread.from_dataset([("user", [{"type": "image", "url": server.url("/gate")}])], None)
    )
    await wait_for(server.requested)
    load.cancel()
    with pytest.raises(asyncio.CancelledError):
        await load
    # Later loads are not held up by the abandoned one.
    server.release.set()
    thread = await asyncio.wait_for(
        StringThread.from_fragments([("user", [{"type": "image", "url": server.url("/png")}])]), 30
    )
    assert len(thread.get_fragments()) == 1


def test_importing_starts_no_thread():
    script = "import os, velmora_client; print(len(os.listdir(f'/proc/{os.getpid()}/task')))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout == "1\n"


EXIT_DURING_FETCH = """
import asyncio, sys, threading
from velmora_client import StringThread

def run():
    asyncio.run(StringThread.from_fragments([("user", [{"type": "image", "url": sys.argv[1]}])]))

threading.Thread(target=run, daemon=True).start()
sys.stdin.readline()
print("exiting", flush=True)
"""


def test_exit_while_a_fetch_waits_for_an_answer():
    # A server that accepts and never answers: the fetch would wait out the
    # transfer's stall limit (a minute) unless exit ends it.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/never.png"
        child = subprocess.Popen(
            [sys.executable, "-c", EXIT_DURING_FETCH, url],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            conn, _ = listener.accept()
            with conn:
                child.stdin.write("\n")
                child.stdin.flush()
                out, errors = child.communicate(timeout=20)
        finally:
            child.kill()
            child.wait()
    assert child.returncode == 0, errors
    assert out == "exiting\n"
