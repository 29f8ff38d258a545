"""The evaluation records (Grade, EvalSampleInteraction, EvalSample,
EvaluationArtifactBase) and the control plane's JSON record of a sample.

A float image through the record is tested in C++ (tests/embedded/thread_objects_test.cpp):
the JSON form of a thread, the only way Python builds an image turn here, carries
8-bit images only."""

import base64
import gc
import io
import json
import math
import re
import sys
import weakref

import pytest

import velmora_client
from gc_cycles import Node, survivors
from velmora_client import EvalSample, EvalSampleInteraction, EvaluationArtifactBase, Grade, StringThread
from unjsonable import CIRCULAR, MAX_DEPTH, TOO_DEEP, cycles, nested_lists

# A QOI image of two red pixels, as the JSON form of a thread carries images.
TWO_RED_PIXELS = [113, 111, 105, 102, 0, 0, 0, 2, 0, 0, 0, 1, 3, 0, 90, 192, 0, 0, 0, 0, 0, 0, 0, 1]
UUID = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


def thread_json(turns, uuid=None):
    """A thread read from its JSON form: turns are (role, [fragments], mult); a
    fragment is a str or the word IMAGE."""
    body = [
        [
            {"role": role, "content": [{"Image": TWO_RED_PIXELS} if f == "IMAGE" else {"Text": f} for f in fragments]},
            {"flavor": "PerToken", "mult": mult},
        ]
        for role, fragments, mult in turns
    ]
    return StringThread.from_json(json.dumps({"turns": body, "uuid": uuid}))


def sample(thread=None, grades=(), source=None, dataset_key="d", id="I"):
    s = EvalSample(EvalSampleInteraction(thread or StringThread([("user", "hi")]), source), list(grades), dataset_key)
    s.id = id
    return s


def records(*samples):
    artifact = EvaluationArtifactBase("n", "u", "a")
    return [json.loads(t) for t in artifact.samples_to_quenlith_json(list(samples))]


# ---------------------------------------------------------------------------
# The classes


def test_class_facts():
    signatures = {
        EvalSample: "(interaction, grades, dataset_key)",
        EvalSampleInteraction: "(thread, source=None)",
        Grade: "(value, grader_key, reasoning=None)",
        EvaluationArtifactBase: "(name, uri, id, **_py_kwargs)",
    }
    for cls, signature in signatures.items():
        assert cls.__text_signature__ == signature
        assert cls.__doc__ is None
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert EvaluationArtifactBase.samples_to_quenlith_json.__text_signature__ == "($self, samples)"
    # Registered after get_client and before Timings.
    names = list(vars(velmora_client._velmora_client))
    order = ["get_client", "EvalSample", "EvalSampleInteraction", "Grade", "EvaluationArtifactBase", "Timings"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


@pytest.mark.parametrize(
    "given, stored, shown",
    [
        (1.0, 1.0, "1"),
        (1, 1.0, "1"),
        (0.5, 0.5, "0.5"),
        (0.1, 0.10000000149011612, "0.1"),
        (-2.25, -2.25, "-2.25"),
        (1e-10, 1.000000013351432e-10, "0.0000000001"),
        (1e20, 1.0000000200408773e20, "100000000000000000000"),
        (3.4028235e38, 3.4028234663852886e38, "340282350000000000000000000000000000000"),
        # Beyond the 32-bit range: infinite, never an error.
        (1e39, math.inf, "inf"),
        (-1e39, -math.inf, "-inf"),
        (10**400, None, None),  # an int no float can hold: Python's own error
        (float("nan"), math.nan, "NaN"),
        (float("inf"), math.inf, "inf"),
    ],
)
def test_grade_value_is_a_32_bit_float(given, stored, shown):
    if stored is None:
        with pytest.raises(OverflowError, match="argument 'value': int too large to convert to float"):
            Grade(given, "k")
        return
    g = Grade(given, "k")
    assert g.value == stored or (math.isnan(stored) and math.isnan(g.value))
    assert repr(g) == f"Grade(value={shown}, grader_key='k', reasoning=None)"
    g.value = 0.25
    g.value = given
    assert repr(g) == f"Grade(value={shown}, grader_key='k', reasoning=None)"


def test_reprs():
    t = StringThread([("user", "hi")], metadata={"m": 1})
    address = hex(id(t.metadata))
    cases = [
        (Grade(1.0, "k", "r"), "Grade(value=1, grader_key='k', reasoning='r')"),
        # Texts go in as they are.
        (Grade(0.5, "it's", 'a "b"\n'), "Grade(value=0.5, grader_key='it's', reasoning='a \"b\"\n')"),
        (
            EvalSampleInteraction(t),
            "EvalSampleInteraction(thread=StringThreadWithMetadata { metadata: Py(" + address + "), inner: "
            'StringThread { turns: [(Turn { role: "user", content: [Text("hi")] }, '
            "TurnWeight { flavor: PerToken, mult: 1.0 })], uuid: None } }, source=None)",
        ),
        (
            EvalSampleInteraction(thread_json([("a\"b", ["x", "IMAGE"], 0.5)], uuid=UUID), "w"),
            re.compile(
                r"EvalSampleInteraction\(thread=StringThreadWithMetadata \{ metadata: Py\(0x[0-9a-f]+\), inner: "
                r'StringThread \{ turns: \[\(Turn \{ role: "a\\"b", content: \[Text\("x"\), DynamicImage\] \}, '
                r"TurnWeight \{ flavor: PerToken, mult: 0.5 \}\)\], uuid: Some\(" + UUID + r"\) \} \}, source='w'\)"
            ),
        ),
        (sample(grades=[Grade(1, "k")] * 3, dataset_key="d'", id="x"), "EvalSample(id='x', dataset_key='d'', grades_count=3)"),
        (EvaluationArtifactBase("n", "u", "i"), "EvaluationArtifactBase(id='i', name='n', uri='u')"),
    ]
    for obj, expected in cases:
        if isinstance(expected, str):
            assert repr(obj) == expected
        else:
            assert expected.fullmatch(repr(obj)), repr(obj)


def test_attributes():
    g = Grade(1.0, "k")
    i = EvalSampleInteraction(StringThread())
    s = sample()
    a = EvaluationArtifactBase("n", "u", "i", extra=1, more=[2])
    assert (g.grader_key, g.reasoning, i.source, a.name, a.uri, a.id, a.kind) == ("k", None, None, "n", "u", "i", "eval")
    writes = [
        (g, "grader_key", "k2"),
        (g, "reasoning", "why"),
        (g, "reasoning", None),
        (i, "source", "w"),
        (i, "source", None),
        (s, "dataset_key", "d2"),
        (s, "id", "any text"),
        (a, "name", "n2"),
        (a, "uri", "u2"),
        (a, "id", "i2"),
    ]
    for obj, name, value in writes:
        setattr(obj, name, value)
        assert getattr(obj, name) == value
    refused = [
        (g, "value", "1"),
        (g, "grader_key", None),
        (g, "reasoning", 1),
        (i, "thread", None),
        (i, "source", b"w"),
        (s, "interaction", StringThread()),
        (s, "grades", (Grade(1, "k"),)),
        (s, "dataset_key", 1),
        (a, "name", None),
    ]
    for obj, name, value in refused:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            setattr(obj, name, value)
    for obj, name in [(g, "value"), (g, "reasoning"), (i, "thread"), (s, "grades"), (s, "id"), (a, "uri")]:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, name)
    with pytest.raises(AttributeError):
        a.kind = "other"
    assert not hasattr(a, "extra") and a.kind == "eval"
    with pytest.raises(AttributeError):
        g.anything = 1  # no instance dictionary


def test_constructor_arguments():
    t = StringThread()
    refused = [
        (lambda: Grade("x", "k"), "argument 'value'"),
        (lambda: Grade(1, b"k"), "argument 'grader_key'"),
        (lambda: EvalSampleInteraction(None), "argument 'thread': 'NoneType' object cannot be converted to 'StringThread'"),
        (lambda: EvalSample(t, [], "d"), "argument 'interaction'"),
        (lambda: EvalSample(EvalSampleInteraction(t), "ab", "d"), "argument 'grades': Can't extract `str` to `Vec`"),
        (lambda: EvalSample(EvalSampleInteraction(t), [Grade(1, "k"), 1], "d"), "argument 'grades'"),
        (lambda: EvaluationArtifactBase("n", "u"), "missing 1 required positional argument: 'id'"),
    ]
    for make, message in refused:
        with pytest.raises(TypeError, match=re.escape(message)):
            make()


def test_sample_identifiers():
    a, b = (EvalSample(EvalSampleInteraction(StringThread()), [], "d") for _ in range(2))
    for s in (a, b):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", s.id)
    assert a.id != b.id


def test_grades_are_a_list_of_the_samples_own():
    g = Grade(1.0, "k")
    given = [g]
    s = EvalSample(EvalSampleInteraction(StringThread()), given, "d")
    grades = s.grades
    assert type(grades) is list and grades is not given and grades[0] is not g
    g.value = 5.0
    given.append(Grade(2, "k"))
    assert [x.value for x in s.grades] == [1.0]
    # The list itself is shared: appending through it changes the sample.
    assert s.grades is grades
    grades.append(Grade(0.5, "j"))
    assert repr(s).endswith("grades_count=2)")
    # Assigning stores that very list, unchecked until converted.
    mine = ["not a grade"]
    s.grades = mine
    assert s.grades is mine and repr(s).endswith("grades_count=1)")


def test_reads_are_copies():
    m = {"run": 1}
    t = StringThread([("user", "hi")], metadata=m)
    i = EvalSampleInteraction(t, "w")
    # Every read is a new thread sharing the metadata object.
    first, second = i.thread, i.thread
    assert first is not second and first.metadata is m and second.metadata is m
    first.metadata = "changed"
    assert i.thread.metadata is m
    t.metadata = "changed too"
    assert i.thread.metadata is m
    i.thread = t
    assert i.thread.metadata == "changed too"

    s = EvalSample(i, [], "d")
    copy = s.interaction
    assert copy is not s.interaction
    copy.source = "other"
    copy.thread = StringThread([("user", "other")])
    assert s.interaction.source == "w" and s.interaction.thread.messages() == [("user", "hi")]
    s.interaction = copy
    assert s.interaction.source == "other" and s.interaction.thread.messages() == [("user", "other")]


def test_metadata_lives_as_long_as_a_record_holds_it():
    class Meta:
        pass

    m = Meta()
    ref = weakref.ref(m)
    s = EvalSample(EvalSampleInteraction(StringThread(metadata=m)), [], "d")
    del m
    gc.collect()
    assert ref() is not None and s.interaction.thread.metadata is ref()
    del s
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# The control plane's record


def test_the_record_of_a_sample():
    text = EvaluationArtifactBase("n", "u", "a").samples_to_quenlith_json([sample(grades=[Grade(1.0, "k")])])
    assert text == [
        '{"interaction":{"New":{"turns":[{"role":"user","content":[{"type":"text","text":"hi"}],"metadata":null}],'
        '"metadata":null,"completion_tokens_count":null,"prompt_tokens_count":null,"model_key":"","usage_id":null}},'
        '"grades":[{"value":1.0,"grader_key":"k","reasoning":null}],"dataset_key":"d","id":"I"}'
    ]


def test_record_fields():
    weighted = thread_json([("system", ["s"], 0.0), ("user", ["a", "IMAGE"], 0.5), ("assistant", [], 1.0)], uuid=UUID)
    weighted.metadata = {"b": [1, 2.5, None], "a": {"z": True, "y": "é"}, 3: "int key"}
    grades = [Grade(0.1, "k", "why"), Grade(float("nan"), "n"), Grade(1e39, "i"), Grade(-1e39, "j"), Grade(-0.0, "z")]
    (r,) = records(sample(weighted, grades, source="w", dataset_key="set", id="sample-1"))
    new = r["interaction"]["New"]
    assert new["model_key"] == "w" and new["usage_id"] == UUID
    assert new["metadata"] == {"3": "int key", "a": {"y": "é", "z": True}, "b": [1, 2.5, None]}
    assert [(t["role"], [c["type"] for c in t["content"]], t["metadata"]) for t in new["turns"]] == [
        ("system", ["text"], None),
        ("user", ["text", "image"], None),
        ("assistant", [], None),
    ]
    assert new["turns"][1]["content"][0] == {"type": "text", "text": "a"}
    assert [g["value"] for g in r["grades"]] == [0.1, None, None, None, -0.0]
    assert r["grades"][0] == {"value": 0.1, "grader_key": "k", "reasoning": "why"}
    assert (r["dataset_key"], r["id"]) == ("set", "sample-1")

    text = EvaluationArtifactBase("n", "u", "a").samples_to_quenlith_json([sample(weighted, grades)])[0]
    # Keys sorted, grades in their shortest 32-bit form, no weights, raw UTF-8.
    assert '"metadata":{"3":"int key","a":{"y":"é","z":true},"b":[1,2.5,null]}' in text
    assert '"value":0.1,' in text
    assert "mult" not in text and "flavor" not in text and "PerToken" not in text
    assert " " not in text.replace("int key", "")


def test_image_fragments_are_png_data_urls():
    from PIL import Image

    (r,) = records(sample(thread_json([("user", ["IMAGE"], 1.0)])))
    url = r["interaction"]["New"]["turns"][0]["content"][0]["url"]
    prefix = "data:image/png;base64,"
    assert url.startswith(prefix)
    image = Image.open(io.BytesIO(base64.b64decode(url[len(prefix) :])))
    assert image.format == "PNG" and image.size == (2, 1)
    assert image.convert("RGBA").tobytes() == bytes([255, 0, 0, 255] * 2)


def test_conversion_of_many_samples():
    artifact = EvaluationArtifactBase("n", "u", "a")
    assert artifact.samples_to_quenlith_json([]) == []
    assert artifact.samples_to_quenlith_json(()) == []
    samples = [sample(id=f"s{k}", grades=[Grade(k, "k")]) for k in range(3)]
    texts = artifact.samples_to_quenlith_json(samples)
    assert [json.loads(t)["id"] for t in texts] == ["s0", "s1", "s2"]
    assert artifact.samples_to_quenlith_json(samples) == texts  # nothing is consumed
    # Grades appended after construction are read at conversion.
    samples[0].grades.append(Grade(9, "late"))
    assert [g["grader_key"] for g in json.loads(artifact.samples_to_quenlith_json(samples[:1])[0])["grades"]] == [
        "k",
        "late",
    ]


def test_conversion_failures():
    artifact = EvaluationArtifactBase("n", "u", "a")
    with pytest.raises(TypeError, match=re.escape("argument 'samples': Can't extract `str` to `Vec`")):
        artifact.samples_to_quenlith_json("ab")
    with pytest.raises(TypeError, match=re.escape("argument 'samples': 'Grade' object cannot be converted to 'EvalSample'")):
        artifact.samples_to_quenlith_json([sample(), Grade(1, "k")])

    bad = sample()
    bad.grades = [Grade(1, "k"), "not a grade"]
    with pytest.raises(ValueError) as e:
        artifact.samples_to_quenlith_json([sample(), bad, sample()])
    assert type(e.value) is ValueError
    assert str(e.value).startswith("Failed to convert sample: PythonError(")
    assert "'str' object cannot be converted to 'Grade'" in str(e.value)


@pytest.mark.parametrize("recursion_limit", [1000, 100_000])
def test_metadata_nesting_is_bounded_whatever_the_recursion_limit(recursion_limit):
    def metadata_text(value):
        (text,) = EvaluationArtifactBase("n", "u", "a").samples_to_quenlith_json([sample(StringThread(metadata=value))])
        return text[text.index('"metadata":', text.index('"turns"')) + len('"metadata":') : text.index(',"completion')]

    shared = [1]
    cases = [
        (nested_lists(MAX_DEPTH), "[" * MAX_DEPTH + "]" * MAX_DEPTH),
        (nested_lists(MAX_DEPTH + 1), "null"),
        (nested_lists(200_000), "null"),  # deeper than the C stack holds
        ({"x": shared, "y": (shared, [shared])}, '{"x":[1],"y":[[1],[[1]]]}'),  # met twice, but no cycle
        *((value, "null") for value in cycles()),
    ]
    previous = sys.getrecursionlimit()
    sys.setrecursionlimit(recursion_limit)
    try:
        for value, shown in cases:
            assert metadata_text(value) == shown
    finally:
        sys.setrecursionlimit(previous)


def unconvertible_str():
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    return Bad()


@pytest.mark.parametrize(
    "metadata, error",
    [
        ({"score": float("nan")}, "Python error: ValueError: NaN/Inf not valid in JSON"),
        ([1, {"x": float("-inf")}], "Python error: ValueError: NaN/Inf not valid in JSON"),
        ({"x": unconvertible_str()}, "Python error: RuntimeError: no text"),
        (cycles()[0], "Python error: ValueError: " + CIRCULAR),
        (nested_lists(MAX_DEPTH + 1), "Python error: RecursionError: " + TOO_DEEP),
    ],
)
async def test_metadata_without_a_json_form_is_null_and_warned(session, capfd, metadata, error):
    # The session has set up logging, which writes to standard output.
    capfd.readouterr()
    (r,) = records(sample(StringThread([("user", "hi")], metadata=metadata), id="sample-7"))
    assert r["interaction"]["New"]["metadata"] is None
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in capfd.readouterr().out.splitlines()]
    warned = [line for line in lines if "velmora_client::artifacts" in line]
    assert len(warned) == 1, lines
    assert " WARN " in warned[0] and "sample-7" in warned[0] and warned[0].endswith(error)


# ---------------------------------------------------------------------------
# Cycles through grades and threads are collected


def sample_with(meta=None):
    return EvalSample(EvalSampleInteraction(StringThread([("user", "u")], metadata=meta)), [Grade(1.0, "k")], "d")


def in_its_own_grades(node):
    node.sample = sample_with()
    node.sample.grades.append(node.sample)
    node.sample.grades.append(node)


def grades_assigned(node):
    node.sample = sample_with()
    node.sample.grades = [node, Grade(0.5, "j")]


def through_the_thread_metadata(node):
    node.sample = sample_with(node)


def interaction_assigned(node):
    node.sample = sample_with()
    node.sample.interaction = EvalSampleInteraction(StringThread(metadata=node))


def interaction_through_its_thread(node):
    node.interaction = EvalSampleInteraction(StringThread(metadata=[node]), "src")


def thread_assigned(node):
    node.interaction = EvalSampleInteraction(StringThread())
    node.interaction.thread = StringThread(metadata=node)
    node.copy = node.interaction.thread  # a new object on each read


@pytest.mark.parametrize("make", [in_its_own_grades, grades_assigned, through_the_thread_metadata,
                                  interaction_assigned, interaction_through_its_thread, thread_assigned])
def test_cycles_through_records_are_collected(make):
    assert survivors(make) == 0


def test_records_in_a_collected_cycle_leave_live_ones_whole():
    node = Node()
    node.sample = sample_with(node)
    kept = node.sample.interaction  # a copy: shares the metadata object
    del node
    gc.collect()
    assert kept.thread.metadata.sample.interaction.thread.metadata is kept.thread.metadata
    assert repr(kept.thread.metadata.sample).endswith("grades_count=1)")
    assert json.loads(kept.thread.metadata.sample.interaction.thread.to_json())["turns"][0][0]["role"] == "user"
