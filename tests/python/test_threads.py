"""StringThread and TokenizedThread from Python: construction, turn builders and
weights, text views, the JSON form, metadata shared between copies, reprs.

TokenizedThread has no constructor; its value rules and repr are tested in C++
(tests/cpp/thread_test.cpp) until model handles return tokenized threads."""

import base64
import collections
import gc
import io
import json
import weakref

import pytest

import velmora_client
from gc_cycles import Node, survivors
from velmora_client import StringThread, TokenizedThread, VelmoraError

# A QOI image of two red pixels, as the JSON form carries images.
TWO_RED_PIXELS = [113, 111, 105, 102, 0, 0, 0, 2, 0, 0, 0, 1, 3, 0, 90, 192, 0, 0, 0, 0, 0, 0, 0, 1]


def weight(mult, flavor="PerToken"):
    return {"flavor": flavor, "mult": mult}


def thread_from(*turns, uuid=None):
    """A thread read from its JSON form: turns are (role, [fragments], weight);
    a fragment is a str or the word IMAGE."""
    body = []
    for role, fragments, w in turns:
        content = [{"Image": TWO_RED_PIXELS} if f == "IMAGE" else {"Text": f} for f in fragments]
        body.append([{"role": role, "content": content}, w])
    return StringThread.from_json(json.dumps({"turns": body, "uuid": uuid}))


def decode_png_data_url(url):
    from PIL import Image

    prefix = "data:image/png;base64,"
    assert url.startswith(prefix)
    return Image.open(io.BytesIO(base64.b64decode(url[len(prefix):])))


# ---------------------------------------------------------------------------
# The classes


def test_class_facts():
    assert StringThread.__text_signature__ == "(turns=None, metadata=None)"
    assert StringThread.__doc__ is None
    assert StringThread.__module__ == "builtins"
    assert StringThread.user.__text_signature__ == "($self, content)"
    assert StringThread.from_json.__text_signature__ == "(json_str)"
    assert (
        StringThread.with_weight_assistant_turns_from_index.__text_signature__ == "($self, start_index)"
    )
    assert TokenizedThread.__doc__ is None
    assert TokenizedThread.len_last_turn.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="cannot create 'builtins.TokenizedThread' instances"):
        TokenizedThread()
    for cls in (StringThread, TokenizedThread):
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Derived", (cls,), {})
    with pytest.raises(AttributeError):
        StringThread().other = 1


def test_registration_order():
    # Classes are registered after ModelBuilder and before get_client.
    order = list(vars(velmora_client._velmora_client))
    assert order.index("ModelBuilder") < order.index("StringThread") < order.index("TokenizedThread")
    assert order.index("TokenizedThread") < order.index("get_client")


@pytest.mark.parametrize(
    "args, kwargs, weights, messages",
    [
        ((), {}, [], []),
        ((None,), {}, [], []),
        (([],), {}, [], []),
        (([("user", "u")],), {}, [1.0], [("user", "u")]),
        (([("system", "s"), ("user", "u")],), {}, [0.0, 1.0], [("system", "s"), ("user", "u")]),
        # A last assistant turn is weighted like any last turn.
        ((), {"turns": (("user", "u"), ("assistant", "a"))}, [0.0, 1.0], [("user", "u")]),
        ((), {"turns": [("a", ""), ("b", "é")], "metadata": 3}, [0.0, 1.0], [("a", ""), ("b", "é")]),
    ],
)
def test_constructor(args, kwargs, weights, messages):
    t = StringThread(*args, **kwargs)
    assert t.get_turn_weights() == weights
    assert t.messages() == messages
    assert t.uuid() is None
    assert t.metadata == kwargs.get("metadata")


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("ab",), {}, TypeError, "argument 'turns': Can't extract `str` to `Vec`"),
        ((5,), {}, TypeError, "argument 'turns': 'int' object cannot be converted to 'Sequence'"),
        (([["user", "u"]],), {}, TypeError, "argument 'turns': 'list' object cannot be converted to 'PyTuple'"),
        (
            ([("user", "u", "x")],),
            {},
            TypeError,
            "argument 'turns': expected tuple of length 2, but got tuple of length 3",
        ),
        (([("user", 1)],), {}, TypeError, "argument 'turns': 'int' object cannot be converted to 'PyString'"),
        (([], None, 1), {}, TypeError, "StringThread() takes from 0 to 2 positional arguments but 3 were given"),
        ((), {"turn": []}, TypeError, "StringThread() got an unexpected keyword argument 'turn'"),
        (([],), {"turns": []}, TypeError, "StringThread() got multiple values for argument 'turns'"),
    ],
)
def test_constructor_refuses(args, kwargs, error, message):
    with pytest.raises(error) as info:
        StringThread(*args, **kwargs)
    assert str(info.value) == message


def test_builders_append_weighted_turns_and_leave_the_receiver():
    empty = StringThread()
    t = empty.user("u").assistant("a").system("s").tool("t")
    assert t.get_turn_weights() == [0.0, 1.0, 1.0, 0.0]
    assert [turn.role for turn in t.get_turns()] == ["user", "assistant", "system", "tool"]
    assert empty.get_turn_weights() == []
    # Earlier turns keep their weights.
    base = StringThread([("system", "s"), ("user", "u")])
    assert base.assistant("a").get_turn_weights() == [0.0, 1.0, 1.0]
    with pytest.raises(TypeError, match="argument 'content': 'int' object cannot be converted to 'PyString'"):
        empty.user(1)


# ---------------------------------------------------------------------------
# Views

MIXED = ("assistant", ["a", "IMAGE", "b"], weight(1.0))


@pytest.mark.parametrize(
    "turns, messages, completion, turn_texts",
    [
        ([], [], None, []),
        (
            [("user", ["u"], weight(0.0)), ("assistant", ["x"], weight(1.0))],
            [("user", "u")],
            "x",
            ["u", "x"],
        ),
        (
            [("assistant", ["x"], weight(1.0)), ("user", ["u"], weight(0.0))],
            [("assistant", "x"), ("user", "u")],
            None,
            ["x", "u"],
        ),
        # Only the last turn is dropped, and only once.
        (
            [("assistant", ["1"], weight(1.0)), ("assistant", ["2"], weight(1.0))],
            [("assistant", "1")],
            "2",
            ["1", "2"],
        ),
        ([("user", ["u"], weight(0.0)), MIXED], [("user", "u")], "a <|image|> b", ["u", "a<|image|>b"]),
        ([MIXED, ("user", ["u"], weight(0.0))], [("assistant", "a<|image|>b"), ("user", "u")], None,
         ["a<|image|>b", "u"]),
        ([("assistant", [], weight(1.0))], [], "", [""]),
        ([("Assistant", ["x"], weight(1.0))], [("Assistant", "x")], None, ["x"]),
    ],
)
def test_text_views(turns, messages, completion, turn_texts):
    t = thread_from(*turns)
    assert t.messages() == messages
    assert all(type(m) is tuple for m in t.messages())
    assert t.completion() == completion
    got = t.get_turns()
    assert [turn.content for turn in got] == turn_texts
    assert got == [(role, text) for (role, _, _), text in zip(turns, turn_texts)]


def test_get_turns_makes_a_namedtuple_class_per_turn():
    turns = StringThread([("user", "u"), ("assistant", "a")]).get_turns()
    assert [type(t).__name__ for t in turns] == ["StringTurn", "StringTurn"]
    assert type(turns[0]) is not type(turns[1])
    assert turns[0]._fields == ("role", "content")
    assert turns[1] == ("assistant", "a") and turns[1].content == "a"


def test_get_turns_lets_python_errors_through(monkeypatch):
    class Refused(Exception):
        pass

    def namedtuple(*args, **kwargs):
        raise Refused("no classes today")

    monkeypatch.setattr(collections, "namedtuple", namedtuple)
    with pytest.raises(Refused, match="no classes today"):
        StringThread([("user", "u")]).get_turns()
    assert StringThread().get_turns() == []


def test_get_fragments():
    t = thread_from(("user", ["hi"], weight(0.0)), MIXED, ("tool", [], weight(0.0)))
    fragments = t.get_fragments()
    assert [role for role, _ in fragments] == ["user", "assistant", "tool"]
    assert fragments[0][1] == [{"type": "text", "text": "hi"}]
    a, image, b = fragments[1][1]
    assert (a, b) == ({"type": "text", "text": "a"}, {"type": "text", "text": "b"})
    assert set(image) == {"type", "url"} and image["type"] == "image"
    png = decode_png_data_url(image["url"])
    assert png.size == (2, 1)
    assert png.convert("RGB").getpixel((1, 0)) == (255, 0, 0)
    assert fragments[2][1] == []


@pytest.mark.parametrize(
    "turns, expected",
    [
        ([], "Empty thread error"),
        ([("user", ["hi"], weight(1.0))], "hi"),
        ([("user", [""], weight(1.0))], ""),
        ([("user", [], weight(1.0))], "Non-string fragment error"),
        ([("user", ["IMAGE"], weight(1.0))], "Non-string fragment error"),
        ([("user", ["a", "b"], weight(1.0))], "Non-string fragment error"),
        ([("user", ["IMAGE"], weight(1.0)), ("user", ["last"], weight(1.0))], "last"),
    ],
)
def test_last_content(turns, expected):
    t = thread_from(*turns)
    if expected.endswith("error"):
        with pytest.raises(VelmoraError) as info:
            t.last_content()
        assert str(info.value) == expected
    else:
        assert t.last_content() == expected


# ---------------------------------------------------------------------------
# Weights


@pytest.mark.parametrize(
    "method, args, weights",
    [
        ("with_weight_all_assistant_turns", (), [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]),
        ("with_weight_last_assistant_turn", (), [0.0, 0.0, 0.0, 0.0, 0.0, 1.0]),
        ("with_weight_assistant_turns_from_index", (0,), [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]),
        ("with_weight_assistant_turns_from_index", (1,), [0.0, 0.0, 0.0, 0.0, 0.0, 1.0]),
        ("with_weight_assistant_turns_from_index", (2,), [0.0] * 6),
        ("with_weight_assistant_turns_from_index", (2**64 - 1,), [0.0] * 6),
    ],
)
def test_weighting_methods(method, args, weights):
    # A LastToken assistant turn and a role with a capital A among them.
    t = thread_from(
        ("system", ["s"], weight(1.0)),
        ("user", ["u"], weight(1.0)),
        ("assistant", ["a"], weight(0.25, "LastToken")),
        ("Assistant", ["A"], weight(1.0)),
        ("user", ["u"], weight(1.0)),
        ("assistant", ["b"], weight(1.0, "Normalized")),
        uuid="67e55044-10b1-426f-9247-bb680e5fe0c8",
    )
    t.metadata = object()
    w = getattr(t, method)(*args)
    assert w.get_turn_weights() == weights
    assert t.get_turn_weights() == [1.0, 1.0, 0.25, 1.0, 1.0, 1.0]
    assert w.uuid() == t.uuid() and w.metadata is t.metadata
    flavors = [pair[1]["flavor"] for pair in json.loads(w.to_json())["turns"]]
    assert flavors == ["PerToken", "PerToken", "LastToken", "PerToken", "PerToken", "Normalized"]


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, "argument 'start_index': can't convert negative int to unsigned"),
        (2**64, OverflowError, "argument 'start_index': int too big to convert"),
        ("1", TypeError, "argument 'start_index': 'str' object cannot be interpreted as an integer"),
        (1.0, TypeError, "argument 'start_index': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_start_index_refuses(value, error, message):
    with pytest.raises(error) as info:
        StringThread().with_weight_assistant_turns_from_index(value)
    assert str(info.value) == message


def test_weights_are_the_32_bit_values():
    t = thread_from(("user", ["u"], weight(0.1)))
    assert t.get_turn_weights() == [0.10000000149011612]


# ---------------------------------------------------------------------------
# JSON


def test_to_json_compact_form():
    t = StringThread([("user", "hi")]).with_weight_all_assistant_turns()
    assert t.to_json() == (
        '{"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],"uuid":null}'
    )
    assert StringThread([("ü", 'q"\n')]).to_json() == (
        '{"turns":[[{"role":"ü","content":[{"Text":"q\\"\\n"}]},{"flavor":"PerToken","mult":1.0}]],"uuid":null}'
    )


def test_json_round_trip():
    t = thread_from(
        ("system", ["s"], weight(0.0)),
        ("user", ["look", "IMAGE"], weight(0.5, "LastToken")),
        ("assistant", [""], weight(1.0, "Normalized")),
        uuid="67E55044-10B1-426F-9247-BB680E5FE0C8",
    )
    t.metadata = {"kept": False}
    back = StringThread.from_json(t.to_json())
    assert back.to_json() == t.to_json()
    assert back.get_turn_weights() == [0.0, 0.5, 1.0]
    assert back.uuid() == "67e55044-10b1-426f-9247-bb680e5fe0c8"
    assert back.metadata is None
    assert back.get_fragments() == t.get_fragments()


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"uuid":null}', "missing field `turns` at line 1 column 13"),
        ('{"turns":[],"turns":[]}', "duplicate field `turns` at line 1 column 19"),
        ('{"turns":[],"uuid":null,"uuid":null}', "duplicate field `uuid` at line 1 column 30"),
        ("[[]]", "invalid length 1, expected struct StringThread with 2 elements at line 1 column 4"),
        ("5", "invalid type: integer `5`, expected struct StringThread at line 1 column 1"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"turns":[]} x', "trailing characters at line 1 column 14"),
        ('{"turns":[],"uuid":"\\ud800"}', "lone leading surrogate in hex escape at line 1 column 27"),
    ],
)
def test_from_json_errors(text, message):
    with pytest.raises(VelmoraError) as info:
        StringThread.from_json(text)
    assert str(info.value) == "JSON error: " + message


@pytest.mark.parametrize(
    "text, uuid",
    [
        ('{"turns":[]}', None),
        ('{"turns":[],"uuid":null,"extra":{"skipped":[1,2]}}', None),
        ('[[],"67e55044-10b1-426f-9247-bb680e5fe0c8"]', "67e55044-10b1-426f-9247-bb680e5fe0c8"),
    ],
)
def test_from_json_forms(text, uuid):
    t = StringThread.from_json(text)
    assert t.get_turn_weights() == [] and t.uuid() == uuid and t.metadata is None


def test_from_json_argument():
    with pytest.raises(TypeError, match="argument 'json_str': 'bytes' object cannot be converted to 'PyString'"):
        StringThread.from_json(b"{}")


# ---------------------------------------------------------------------------
# Metadata


def test_metadata_is_shared_by_copies():
    meta = {"source": "test"}
    t = StringThread([("user", "u")], metadata=meta)
    copies = [
        t.user("x"),
        t.assistant("x"),
        t.system("x"),
        t.tool("x"),
        t.with_weight_all_assistant_turns(),
        t.with_weight_last_assistant_turn(),
        t.with_weight_assistant_turns_from_index(0),
    ]
    for c in copies:
        assert c.metadata is meta
    # Assigning replaces one object's reference only.
    copies[0].metadata = None
    assert copies[0].metadata is None and t.metadata is meta and copies[1].metadata is meta
    t.metadata = [1]
    assert copies[1].metadata is meta
    # A copy of a copy still shares.
    assert copies[1].user("y").metadata is meta


def test_metadata_cannot_be_deleted():
    t = StringThread(metadata=1)
    with pytest.raises(AttributeError) as info:
        del t.metadata
    assert str(info.value) == "can't delete attribute"
    assert t.metadata == 1


def test_metadata_lives_as_long_as_a_copy():
    class Meta:
        pass

    meta = Meta()
    ref = weakref.ref(meta)
    t = StringThread(metadata=meta)
    copy = t.with_weight_all_assistant_turns()
    del meta, t
    gc.collect()
    assert ref() is not None
    copy.metadata = None
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# repr


@pytest.mark.parametrize(
    "thread, text",
    [
        (StringThread(), "StringThreadWithMetadata(turns=[], metadata=...)"),
        (StringThread([("user", "hi")]), 'StringThreadWithMetadata(turns=[("user", [Text("hi")])], metadata=...)'),
        (
            StringThread([('a"b', "x\ny\\\t'\x01é")], metadata="never shown"),
            'StringThreadWithMetadata(turns=[("a\\"b", [Text("x\\ny\\\\\\t\'\\u{1}é")])], metadata=...)',
        ),
        (
            thread_from(MIXED, uuid="67e55044-10b1-426f-9247-bb680e5fe0c8"),
            'StringThreadWithMetadata(turns=[("assistant", [Text("a"), DynamicImage, Text("b")])], metadata=...)',
        ),
    ],
)
def test_repr(thread, text):
    assert repr(thread) == text


# ---------------------------------------------------------------------------
# Cycles through metadata are collected


def self_cycle(node):
    node.thread = StringThread([("user", "u")], metadata=node)


def assigned_cycle(node):
    node.thread = thread_from(("user", ["u"], weight(1.0)))
    node.thread.metadata = node


def copies_share_the_metadata(node):
    t = StringThread([("user", "u")], metadata=node)
    node.threads = [t, t.assistant("a"), t.with_weight_all_assistant_turns(), t.user("v").tool("w")]


def through_a_dict(node):
    node.d = {"thread": StringThread(metadata={"back": node})}


def a_chain(node):
    # Thread -> node -> thread -> ... -> the first node.
    meta = node
    for _ in range(20):
        t = StringThread(metadata=meta)
        meta = Node()
        meta.next = t
    node.last = meta


@pytest.mark.parametrize("make", [self_cycle, assigned_cycle, copies_share_the_metadata, through_a_dict, a_chain])
def test_cycles_through_metadata_are_collected(make):
    assert survivors(make) == 0


def test_a_collection_leaves_what_is_still_reachable():
    # The metadata of a cycle that a live thread also holds stays whole.
    node = Node()
    node.inner = StringThread([("user", "u")], metadata=node).user("v")
    kept = StringThread(metadata=node)
    copy = kept.assistant("a")
    del node
    gc.collect()
    assert kept.metadata is copy.metadata
    assert kept.metadata.inner.metadata is kept.metadata
    assert kept.metadata.inner.get_turn_weights() == [1.0, 0.0]
