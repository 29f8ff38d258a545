"""The awaitable methods of model handles that take or make conversation threads,
against the fake model server: generation, thread tokenization, serialisation,
and the f32 arithmetic of log-probabilities and scores."""

import asyncio
import gc
import json
import struct
import weakref

import pytest

import velmora_client
from conftest import wait_for_requests
from fake_model_server import Reply
from gc_cycles import Node
from model_protocol import (
    Error,
    Gate,
    create_response,
    float_array,
    response,
    string_response,
    timings,
    token_create_response,
)
from velmora_client import StringThread

UUID = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def thread(turns, uuid=None, metadata=None):
    """A StringThread from (role, text, flavor, mult) rows."""
    body = [[{"role": r, "content": [{"Text": t}]}, {"flavor": f, "mult": m}] for r, t, f, m in turns]
    t = StringThread.from_json(json.dumps({"turns": body, "uuid": uuid}))
    if metadata is not None:
        t.metadata = metadata
    return t


def last_turn(t):
    turn = json.loads(t.to_json())["turns"][-1][0]
    return turn["role"], turn["content"][0]["Text"]


def weights(t):
    return [(w["flavor"], w["mult"]) for _, w in json.loads(t.to_json())["turns"]]


def wire_turn(role, text):
    return {"role": role, "content": [{"variant": "Text", "value": text}]}


def serialized(tokens, weights, patch_indices=(), patches=()):
    return response("SerializedThread", {"tokens": list(tokens), "weights": list(weights),
                                         "patch_indices": list(patch_indices), "patches": [list(p) for p in patches]})


def tokenized_turns(*turns):
    return response("TokenizedTurns", [{"role": r, "content": list(c), "patch_indices": [], "patches": []}
                                       for r, c in turns])


@pytest.fixture
async def model(session):
    return await (await session.client.model("m").spawn_inference_with_progress("tag")).get()


THREE = [("system", "s", "LastToken", 1.0), ("user", "u", "PerToken", 0.0), ("assistant", "a", "Normalized", 1.0)]


# ---------------------------------------------------------------------------
# Generation


async def test_generate(scenario, model):
    scenario.answer("ChatRequest", create_response("done"))
    meta = {"k": [1]}
    t = thread(THREE, UUID, meta)
    coro = model.generate(t)
    assert coro.__qualname__ == "InferenceModel.generate"
    out = await coro
    assert out.messages() == [("system", "s"), ("user", "u"), ("assistant", "a")]
    assert json.loads(out.to_json())["turns"][-1][0] == {"role": "assistant", "content": [{"Text": "done"}]}
    assert weights(out) == [("LastToken", 0.0), ("PerToken", 0.0), ("Normalized", 0.0), ("PerToken", 1.0)]
    assert out.uuid() == UUID and out.metadata is meta
    assert weights(t) == [("LastToken", 1.0), ("PerToken", 0.0), ("Normalized", 1.0)]  # the argument is unchanged
    sent = scenario.named("ChatRequest")[0].fields
    assert sent["model_tag"] == "tag" and sent["stream"] is False
    assert sent["turns"] == [wire_turn("system", "s"), wire_turn("user", "u"), wire_turn("assistant", "a")]


async def test_generate_with_timings(scenario, model):
    scenario.answer("ChatRequest", create_response("x", timings=timings(0.25, tbt=0.5)))
    out, t = await model.generate(StringThread([]), return_timings=True)
    assert out.get_turn_weights() == [1.0] and weights(out) == [("PerToken", 1.0)]
    assert repr(t) == ("Timings(ttft_from_creation=0.250s, tbt=0.500s, kv_cache_allocated=None, "
                       "ttft_from_cache_allocation=None, spec_dec_acceptance_rate=None)")
    scenario.answer("ChatRequest", create_response("x"))
    _, none = await model.generate(StringThread([]), True)
    assert none is None
    assert scenario.named("ChatRequest")[0].fields["turns"] == []


async def test_tools_make_generate_stream(session, scenario):
    scenario.answer("ChatRequest", create_response("x"))
    m = await (await session.client.model("m").tools(["t://a"]).spawn_inference_with_progress("tag")).get()
    await m.generate(StringThread([("user", "q")]))
    sent = scenario.named("ChatRequest")[0].fields
    assert sent["stream"] is True and sent["create_params"]["tool_uris"] == ["t://a"]


async def test_thread_with_tools(session, scenario):
    scenario.answer("ThreadWithTools", response("Turns", [wire_turn("assistant", "call"), wire_turn("tool", "42")]))
    m = await (await session.client.model("m").tools(["own://x"]).spawn_inference_with_progress("tag")).get()
    meta = object()
    out = await m.thread_with_tools(thread(THREE, UUID, meta), ["t://1", "t://2"])
    assert [tuple(t) for t in out.get_fragments()] == [("assistant", [{"type": "text", "text": "call"}]),
                                                        ("tool", [{"type": "text", "text": "42"}])]
    assert weights(out) == [("PerToken", 1.0), ("PerToken", 1.0)]
    assert out.uuid() is None and out.metadata is meta
    sent = scenario.named("ThreadWithTools")[0].fields
    assert sent["stream"] is False and sent["create_params"]["tool_uris"] == ["t://1", "t://2"]
    with pytest.raises(TypeError, match="^argument 'tool_uris'"):
        m.thread_with_tools(StringThread([]), "t://1")


async def test_generate_reply_order(scenario, model):
    """64 generations whose replies come back in reverse order: each caller gets its own."""
    pending = []

    def answer(seq, fields):
        pending.append(Reply(seq, ok=create_response("re:" + fields["turns"][0]["content"][0]["value"])))
        return list(reversed(pending)) if len(pending) == 64 else []

    scenario.handle("ChatRequest", answer)
    results = await asyncio.gather(*(model.generate(StringThread([("user", str(i))])) for i in range(64)))
    assert [last_turn(r) for r in results] == [("assistant", f"re:{i}") for i in range(64)]


@pytest.mark.parametrize("method", ["generate", "tokenize_thread", "serialize_thread", "logprobs", "score_last_token"])
async def test_wrong_thread_class(model, method):
    with pytest.raises(TypeError, match="^argument 'thread': 'int' object cannot be converted to 'StringThread'$"):
        getattr(model, method)(5)


# ---------------------------------------------------------------------------
# Tokenized threads


async def tokenized(scenario, model, t):
    scenario.answer("TokenizeThread", tokenized_turns(*[(r, [i + 1]) for i, (r, *_) in enumerate(THREE)]))
    return await model.tokenize_thread(t)


async def test_tokenize_and_detokenize_thread(scenario, model):
    meta = {"m": 1}
    t = thread(THREE, UUID, meta)
    k = await tokenized(scenario, model, t)
    assert type(k).__name__ == "TokenizedThread" and k.uuid() == UUID and k.metadata is meta
    assert k.get_turn_weights() == [1.0, 0.0, 1.0]
    assert scenario.named("TokenizeThread")[0].fields == {"model_tag": "tag", "turns": [
        wire_turn("system", "s"), wire_turn("user", "u"), wire_turn("assistant", "a")]}
    # Back to text without the server, even after the model is gone.
    await model.dealloc()
    back = await model.detokenize_thread(k)
    assert back.to_json() == t.to_json() and back.metadata is meta
    assert len(scenario.requests) == 4  # spawn, model info, tokenize, dealloc


async def test_tokenize_thread_count_mismatch(scenario, model):
    scenario.answer("TokenizeThread", tokenized_turns(("user", [1]), ("user", [2])))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await model.tokenize_thread(thread(THREE))
    assert str(e.value) == 'ClientError: "tokenize_thread: the server returned 2 tokenized turns for 3 turns"'


async def test_generate_tokens(scenario, model):
    scenario.answer("TokenizeThread", tokenized_turns(("user", [5, 6])))
    scenario.answer("TokenizedChatRequest", token_create_response([7, 8], timings(0.1)))
    scenario.answer("Detokenize", string_response("seven eight"))
    meta = []
    out = await model.generate_tokens(thread([("user", "q", "LastToken", 1.0)], UUID, meta))
    assert [r.name for r in scenario.requests[2:]] == ["TokenizeThread", "TokenizedChatRequest", "Detokenize"]
    assert scenario.named("TokenizedChatRequest")[0].fields["turns"] == [
        {"role": "user", "content": [5, 6], "patch_indices": [], "patches": []}]
    assert scenario.named("Detokenize")[0].fields == {"model_tag": "tag", "data": [7, 8]}
    assert out.get_turn_weights() == [0.0, 1.0] and out.uuid() == UUID and out.metadata is meta
    assert out.last_content() == [7, 8]
    back = await model.detokenize_thread(out)
    assert last_turn(back) == ("assistant", "seven eight")


async def test_generate_tokens_stops_at_a_failure(scenario, model):
    scenario.answer("TokenizeThread", tokenized_turns(("user", [5])))
    scenario.answer("TokenizedChatRequest", Error("overloaded"))
    with pytest.raises(velmora_client.VelmoraError, match="^TolvasenError: overloaded$"):
        await model.generate_tokens(StringThread([("user", "q")]))
    await asyncio.sleep(0.05)
    assert scenario.named("Detokenize") == []


# ---------------------------------------------------------------------------
# Serialisation and the arithmetic on its weights


async def test_serialize_thread(scenario, model):
    scenario.answer("SerializeStringThread", serialized([1, 2, 3], [0.0, 0.5, 1.0], [1], [[0.25, 0.5]]))
    t = thread(THREE)
    assert await model.serialize_thread(t) == ([1, 2, 3], [(1, [0.25, 0.5])], [0.0, 0.5, 1.0])
    sent = scenario.named("SerializeStringThread")[0].fields
    assert sent["turns"][0] == (wire_turn("system", "s"), {"flavor": {"variant": "LastToken"}, "mult": 1.0})
    k = await tokenized(scenario, model, t)
    scenario.answer("SerializeTokenizedThread", serialized([9], [1.0]))
    assert await model.serialize_tokenized_thread(k) == ([9], [], [1.0])
    assert scenario.named("SerializeTokenizedThread")[0].fields["tokenized_turns"][2] == (
        {"role": "assistant", "content": [3], "patch_indices": [], "patches": []},
        {"flavor": {"variant": "Normalized"}, "mult": 1.0})
    # Three patch positions for two patches would shift every image token: refused.
    scenario.answer("SerializeStringThread", serialized([1], [1.0], [0, 1, 2], [[0.1], [0.2]]))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await model.serialize_thread(t)
    assert str(e.value) == 'ClientError: "the serialised thread has 3 patch positions for 2 patches"'


EPS = 2.0**-23  # 1 + EPS is the f32 after 1.0
# weights, server log-probabilities (without the leading 0.0), expected sum
LOGPROB_SUMS = [
    ([0.0, 1.0, 1.0], [-0.5, -0.25], -0.75),
    ([], [], 0.0),
    ([0.0, 0.0], [-3.0], 0.0),
    ([0.5], [], 0.0),
    ([0.0, 1.0], [-1.0, -99.0], -1.0),  # values beyond the weights are ignored
    ([0.1, 0.1, 0.1], [0.1, 0.1], f32(f32(f32(0.1) * f32(0.1)) + f32(f32(0.1) * f32(0.1)))),
    # One rounded product and one addition per token: (1 + EPS)**2 rounds to 1 + 2 EPS, which
    # cancels the running sum exactly; a fused multiply-add would keep EPS**2 = 2**-46.
    ([0.0, 1.0, 1.0 + EPS], [-(1.0 + 2 * EPS), 1.0 + EPS], 0.0),
]


@pytest.mark.parametrize("ws, values, expected", LOGPROB_SUMS)
async def test_logprobs_sum(scenario, model, ws, values, expected):
    scenario.answer("SerializeStringThread", serialized(range(len(ws)), ws))
    scenario.answer("Forward", float_array(values))
    assert await model.logprobs(thread(THREE)) == expected
    forward = scenario.named("Forward")[0].fields
    assert forward["post_processor"] == {"variant": "Logprobs"} and forward["tokens"] == list(range(len(ws)))


async def test_logprobs_shortfall(scenario, model):
    scenario.answer("SerializeStringThread", serialized([1, 2, 3], [1.0, 1.0, 1.0]))
    scenario.answer("Forward", float_array([-1.0]))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await model.logprobs(thread(THREE))
    assert str(e.value) == 'ClientError: "2 log-probabilities for 3 weights"'


async def test_serialisation_failure_sends_no_forward(scenario, model):
    scenario.answer("SerializeStringThread", Error("bad thread"))
    with pytest.raises(velmora_client.VelmoraError, match="^TolvasenError: bad thread$"):
        await model.score_last_token(thread(THREE))
    assert scenario.named("Forward") == []


NAN = float("nan")
# weights, server values, logprobs_per_token (with the leading 0.0), score (without)
FILTERS = [
    ([0.0, 0.0, 1.0, 1.0], [-1.0, -2.0, -3.0], [-2.0, -3.0], [-3.0]),
    ([1.0, -1.0, NAN, 0.5], [-1.0, -2.0, -3.0, -4.0], [0.0, -3.0], [-1.0, -4.0]),
    ([1.0, 1.0], [-1.0, -2.0, -3.0], [0.0, -1.0], [-1.0, -2.0]),
    ([1.0] * 5, [-1.0], [0.0, -1.0], [-1.0]),
    ([], [-1.0], [], []),
]


@pytest.mark.parametrize("ws, values, per_token, scores", FILTERS)
async def test_filters(scenario, model, ws, values, per_token, scores):
    k = await tokenized(scenario, model, thread(THREE))
    scenario.answer("SerializeTokenizedThread", serialized(range(len(ws)), ws))
    scenario.answer("Forward", float_array(values))
    assert await model.logprobs_per_token(k) == per_token
    assert await model.score(k) == scores
    assert [f.fields["post_processor"]["variant"] for f in scenario.named("Forward")] == ["Logprobs", "Score"]


async def test_score_last_token_and_raw_logprobs(scenario, model):
    scenario.answer("SerializeStringThread", serialized([1, 2], [0.0, 0.0]))
    scenario.answer("Forward", float_array([0.1, 0.75]))
    assert await model.score_last_token(thread(THREE)) == 0.75
    scenario.answer("Forward", float_array([]))
    with pytest.raises(velmora_client.VelmoraError, match="^Empty thread error$"):
        await model.score_last_token(thread(THREE))
    scenario.answer("Forward", float_array([-0.5, 0.1]))
    assert await model.raw_logprobs([4, 5, 6]) == [0.0, -0.5, f32(0.1)]
    scenario.answer("Forward", float_array([]))
    assert await model.raw_logprobs([]) == [0.0]
    assert scenario.named("Forward")[-2].fields == {"model_tag": "tag", "tokens": [4, 5, 6], "image_tokens": [],
                                                    "post_processor": {"variant": "Logprobs"}, "adapter_idx": None}


# method, its argument, the request it sends
METHODS = [
    ("generate", lambda: StringThread([("user", "q")]), "ChatRequest"),
    ("thread_with_tools", lambda: StringThread([]), "ThreadWithTools"),
    ("tokenize_thread", lambda: StringThread([]), "TokenizeThread"),
    ("serialize_thread", lambda: StringThread([]), "SerializeStringThread"),
    ("raw_logprobs", lambda: [1], "Forward"),
    ("raw_string_create", lambda: "p", "StringCreate"),
    ("raw_token_create", lambda: [1], "TokenCreate"),
    ("detokenize", lambda: [1], "Detokenize"),
    ("embed", lambda: [1], "EmbeddingRequest"),
]


@pytest.mark.parametrize("method, arg, name", METHODS)
@pytest.mark.parametrize("reply, text", [
    (Error("no such model"), "TolvasenError: no such model"),
    (response("ModelInfoResponse", {"scalar_head": True}),
     "TolvasenError: did not receive the expected response type "),
])
async def test_server_failures_across_methods(scenario, model, method, arg, name, reply, text):
    scenario.answer(name, reply)
    args = (arg(), ["t://x"]) if method == "thread_with_tools" else (arg(),)
    with pytest.raises(velmora_client.VelmoraError) as e:
        await getattr(model, method)(*args)
    assert str(e.value).startswith(text) and (text.endswith(" ") or str(e.value) == text)
    if text.endswith(" "):
        assert str(e.value).endswith("Ok(ModelInfoResponse(ModelInfoResponse { scalar_head: true }))")


# ---------------------------------------------------------------------------
# The collector and threads an awaitable holds


async def test_a_pending_awaitable_keeps_its_threads_metadata_whole(scenario, model):
    # The thread is reachable only through its own metadata and the
    # awaitable's copy of it: a collection meanwhile must neither free nor
    # empty what the awaitable still holds, and the result is a thread the
    # collector can take once dropped in turn.
    refs = []
    for started in (False, True):
        gate = Gate()
        scenario.answer("TokenizeThread", tokenized_turns(*[(r, [i + 1]) for i, (r, *_) in enumerate(THREE)]),
                        after=gate)
        holder = Node()
        holder.data = {"k": [1, 2]}
        holder.thread = thread(THREE, UUID, holder)
        coro = model.tokenize_thread(holder.thread)
        task = asyncio.ensure_future(coro) if started else None
        del holder
        await asyncio.sleep(0.05)
        gc.collect()
        gate.release()
        k = await (task if started else coro)
        assert k.metadata.data == {"k": [1, 2]} and k.metadata.thread.metadata is k.metadata
        assert k.metadata.thread.get_turn_weights() == [1.0, 0.0, 1.0] and k.get_turn_weights() == [1.0, 0.0, 1.0]
        k.metadata.tokenized = k
        refs.append(weakref.ref(k.metadata))
        del k, coro, task
    await asyncio.sleep(0.01)  # the loop lets go of the finished task
    gc.collect()
    assert [r() for r in refs] == [None, None]
