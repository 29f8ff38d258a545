"""The awaitable methods of model handles that need no conversation thread,
against the fake model server: the request each one sends, what it returns,
and how each failure of the session reaches Python."""

import asyncio
import gc
import sys
import time
import weakref

import pytest

import child_interpreter
import velmora_client
from conftest import options, wait_for_requests
from fake_model_server import Ack, FakeModelServer, Reply
from model_protocol import (
    Error,
    Gate,
    create_response,
    float_array,
    int_array,
    progress,
    reply_message,
    result_error,
    result_ok,
    string_response,
    token_create_response,
    timings,
)


@pytest.fixture
async def model(session):
    return await (await session.client.model("m").spawn_inference_with_progress("tag")).get()


PARAMS = {"stop_sequences": [], "max_num_tokens": 2048, "min_num_tokens": 0, "temperature": 1.0, "top_p": 1.0,
          "max_ttft_ms": 36000000, "tool_uris": []}

# method, arguments, request name, its fields, reply, result
CALLS = [
    ("tokenize", ("héllo",), "Tokenize", {"model_tag": "tag", "data": "héllo"}, int_array([1, 2**32 - 1]), [1, 2**32 - 1]),
    ("tokenize", ("",), "Tokenize", {"model_tag": "tag", "data": ""}, int_array([]), []),
    ("detokenize", ([5, 6],), "Detokenize", {"model_tag": "tag", "data": [5, 6]}, string_response("ab"), "ab"),
    ("raw_string_create", ("p",), "StringCreate",
     {"prompt": "p", "model_tag": "tag", "create_params": PARAMS, "streaming": False, "adapter_idx": None},
     create_response("done"), "done"),
    ("raw_token_create", ([],), "TokenCreate",
     {"model_tag": "tag", "prompt": [], "create_params": PARAMS, "adapter_idx": None, "patch_indices": [],
      "patches": [], "stream_answer": False},
     token_create_response([7, 8], timings(0.5)), [7, 8]),
    ("embed", ([3],), "EmbeddingRequest",
     {"model_tag": "tag", "tokens_or_str": {"variant": "Tokens", "value": [3]}, "adapter_idx": None},
     float_array([0.1, -2.0]), [0.10000000149011612, -2.0]),
    ("char_to_token_rewards", ("ab", [0.5]), "CharToTokenRewards",
     {"model_tag": "tag", "text": "ab", "char_rewards": [0.5]}, float_array([]), []),
]


@pytest.mark.parametrize("method, args, name, fields, reply, result", CALLS)
async def test_requests_and_results(session, scenario, model, method, args, name, fields, reply, result):
    scenario.answer(name, reply)
    coro = getattr(model, method)(*args)
    assert coro.__qualname__ == f"InferenceModel.{method}"
    assert await coro == result
    assert [r.fields for r in scenario.named(name)] == [fields]


async def test_training_handles_use_their_inference_part(session, scenario):
    t = await (await session.client.model("m").spawn_train_with_progress("t", 8)).get()
    scenario.answer("Tokenize", int_array([4]))
    coro = t.top_p(0.5).tokenize("x")
    assert coro.__qualname__ == "InferenceModel.tokenize"
    assert await coro == [4]
    assert scenario.named("Tokenize")[0].fields["model_tag"] == "t"


async def test_generation_settings_travel(session, scenario, model):
    scenario.answer("StringCreate", create_response("x"))
    await model.temperature(0.5).top_p(0.25).max_gen_len(0).min_gen_len(3).raw_string_create("p")
    sent = scenario.named("StringCreate")[0].fields["create_params"]
    assert (sent["temperature"], sent["top_p"], sent["max_num_tokens"], sent["min_num_tokens"]) == (0.5, 0.25, 0, 3)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda m: m.tokenize(1), TypeError, "argument 'data': 'int' object cannot be converted to 'PyString'"),
        (lambda m: m.detokenize("ab"), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
        (lambda m: m.raw_token_create([2**32]), OverflowError, "argument 'prompt'"),
        (lambda m: m.raw_token_create([-1]), OverflowError, "argument 'prompt'"),
        (lambda m: m.char_to_token_rewards("a", ["x"]), TypeError, "argument 'char_rewards'"),
    ],
)
async def test_argument_errors_send_nothing(session, scenario, model, call, error, text):
    with pytest.raises(error) as e:
        call(model)
    assert str(e.value).startswith(text)
    await asyncio.sleep(0.05)
    assert [r.name for r in scenario.requests] == ["Spawn", "GetModelInfoRequest"]


@pytest.mark.parametrize(
    "reply, text",
    [
        (Error("boom"), "TolvasenError: boom"),
        (string_response("x"),
         'TolvasenError: did not receive the expected response type TokenizeRequest { model_tag: "tag", data: a } '
         'Ok(StringResponse("x"))'),
    ],
)
async def test_server_failures(session, scenario, model, reply, text):
    scenario.answer("Tokenize", reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        await model.tokenize("a")
    assert str(e.value) == text


async def test_session_failures(session, scenario, model):
    # A reply still awaited when the session ends, then a request after it.
    scenario.answer("Tokenize", int_array([1]), after=Gate())
    pending = asyncio.ensure_future(model.tokenize("a"))
    await wait_for_requests(scenario, "Tokenize", 1)
    await session.close()
    with pytest.raises(velmora_client.VelmoraError, match="^WebSocketReceiveError: channel closed$"):
        await asyncio.wait_for(pending, 30)
    with pytest.raises(velmora_client.VelmoraError, match="^WebSocketDisconnectionError: channel closed$"):
        await model.detokenize([1])


# A frame that ends every connection it is sent on: a reply the client cannot
# decode, which the server sends again on each new connection, or a request too
# big for the server, which the client sends again. After a few connections in
# a row the session ends: the call fails with the cause, later calls at once.
@pytest.mark.parametrize(
    "fault, cause",
    [
        ("undecodable reply",
         r"message \d+ from the server cannot be decoded: SerializationDeserializationError: BinaryCodecError: "),
        ("request too big", r"the server refuses message \d+ \(\d+ bytes\) as too big: frame with \d+ bytes exceeds "),
    ],
)
async def test_a_frame_that_ends_every_connection_ends_the_session(fingerprint, clean_env, scenario, fault, cause):
    if fault == "undecodable reply":
        scenario.handle("Tokenize", lambda seq, fields: [{"reply": {"req_id": seq, "payload_hex": "7f"}}])
        text = "x"
    else:
        scenario.answer("Tokenize", int_array([1]))
        text = "x" * 200_000
    server_options = {**options(fingerprint, scenario), "resend_on_reconnect": True, "max_size": 100_000}
    async with FakeModelServer(server_options).threaded() as server:
        client = await velmora_client.get_client(server.url, 1)
        model = await (await client.model("m").spawn_inference_with_progress("tag")).get()
        with pytest.raises(velmora_client.VelmoraError,
                           match=f"^TolvasenError: the channel to the server has ended: {cause}.*"
                                 ", on 3 connections in a row$"):
            await asyncio.wait_for(model.tokenize(text), 30)
        with pytest.raises(velmora_client.VelmoraError, match="^WebSocketDisconnectionError: channel closed$"):
            await asyncio.wait_for(model.detokenize([1]), 5)
        assert len(server.accepted()) == 3
        await asyncio.wait_for(asyncio.to_thread(client.close), 5)


async def test_one_undecodable_reply_costs_one_connection(fingerprint, clean_env, scenario):
    # The garbage comes first and ends the connection; the reply after it is
    # sent again on the next one.
    answered = []

    def tokenize(seq, fields):
        if answered:
            return [reply_message(seq, int_array([2]))]
        answered.append(seq)
        return [{"binary_hex": "0000017f"}, reply_message(seq, int_array([1]))]

    scenario.handle("Tokenize", tokenize)
    async with FakeModelServer({**options(fingerprint, scenario), "resend_on_reconnect": True}).threaded() as server:
        client = await velmora_client.get_client(server.url, 1)
        model = await (await client.model("m").spawn_inference_with_progress("tag")).get()
        assert await asyncio.wait_for(model.tokenize("a"), 30) == [1]
        assert await asyncio.wait_for(model.tokenize("b"), 30) == [2]
        assert len(server.accepted()) == 2
        await asyncio.wait_for(asyncio.to_thread(client.close), 30)


@pytest.mark.parametrize(
    "items, outcome",
    [
        ([progress(1, 2), progress(2, 2), result_ok()], None),
        ([result_error(["disk full"])], 'WorkerError: [\n    "disk full",\n]'),
        ([progress(1, 2)], 'ClientError: "No response"'),
        ([int_array([1])], 'ClientError: "Internal Error, wrong type"'),
        ([Error("no such path")], "no such path"),
    ],
)
async def test_load(session, scenario, model, items, outcome):
    scenario.stream("Load", items)
    if outcome is None:
        assert await model.load("s3://w") is None
    else:
        with pytest.raises(velmora_client.VelmoraError) as e:
            await model.load("s3://w")
        assert str(e.value) == outcome
    assert scenario.named("Load")[0].fields == {"load_path": "s3://w", "model_tag": "tag"}


async def test_dealloc_once_per_model(session, scenario, model):
    gate = Gate()
    scenario.answer("DeallocModel", result_ok(), after=gate)
    unawaited = model.dealloc()  # never driven: sends nothing, sets nothing
    with pytest.warns(RuntimeWarning, match="never awaited"):
        del unawaited
    first = asyncio.ensure_future(model.dealloc())
    await wait_for_requests(scenario, "DeallocModel", 1)
    # Later calls, on the handle or a copy, return at once while the first still waits.
    assert await asyncio.wait_for(model.top_p(0.5).dealloc(), 5) is None
    assert not first.done()
    gate.release()
    assert await first is None
    del model
    gc.collect()
    await asyncio.sleep(0.1)
    assert len(scenario.named("DeallocModel")) == 1


async def test_racing_deallocs_send_one_request(session, scenario, model):
    copies = [model.temperature(i / 10) for i in range(8)]
    assert await asyncio.gather(*(c.dealloc() for c in copies)) == [None] * 8
    assert len(scenario.named("DeallocModel")) == 1


async def test_failed_dealloc_is_not_retried(session, scenario, model):
    scenario.answer("DeallocModel", result_error(["busy"]))
    with pytest.raises(velmora_client.VelmoraError, match='^WorkerError: \\[\n    "busy",\n\\]$'):
        await model.dealloc()
    assert await model.dealloc() is None
    del model
    gc.collect()
    await asyncio.sleep(0.1)
    assert len(scenario.named("DeallocModel")) == 1


async def test_cancelled_dealloc_still_releases(session, scenario, model):
    scenario.answer("DeallocModel", result_ok(), after=Gate())
    task = asyncio.ensure_future(model.dealloc())
    await wait_for_requests(scenario, "DeallocModel", 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await model.dealloc() is None  # the flag stays set


async def test_cancelled_after_its_reply_came_in(session, scenario, model, monkeypatch):
    # Replies that reach the client while the loop is busy queue their waiters'
    # wake-ups; the tasks are then cancelled before the loop takes that queue.
    # The wake-up finds a cancelled future: it lets it be, reporting nothing.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    gate = Gate()
    scenario.answer("Tokenize", int_array([1]), after=gate)
    tasks = [asyncio.ensure_future(model.tokenize("a")) for _ in range(50)]
    await wait_for_requests(scenario, "Tokenize", len(tasks))
    gate.release()
    time.sleep(0.5)  # the loop is busy: the replies come in and their wake-ups wait
    for t in tasks:
        t.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    await asyncio.sleep(0.1)  # whatever is still queued is taken
    assert reports == []
    assert await asyncio.wait_for(model.tokenize("b"), 10) == [1]


# The client of this test runs in a child interpreter, so that the memory it
# measures is its own and not the fake server's records. It counts the bytes
# malloc holds (the session's native state; Python's small objects live
# elsewhere) across many requests cancelled after they were sent.
MALLOC_IN_USE = """
import asyncio, ctypes, gc, sys
import velmora_client

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    # Large blocks get mappings of their own, counted apart from the heaps.
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd
"""

# Waits until the bytes in use stop falling and, given a limit, are under it
# (or a minute and a half passes, for the test to report): what the client
# lets go of, it lets go at the pace of its runtime threads.
SETTLING = """
import time

async def settled(limit=None):
    deadline = time.monotonic() + 90
    last = None
    while True:
        await asyncio.sleep(0.25)
        gc.collect()
        now = in_use()
        steady = last is not None and now >= last - 4096
        if steady and (limit is None or now < limit) or time.monotonic() > deadline:
            return now
        last = now
"""

# Rounds of 1000 requests, each cancelled once the first polls have sent it.
CANCELLING = """

async def cancel_after_sending(model, rounds):
    for _ in range(rounds):
        tasks = [asyncio.ensure_future(model.tokenize("x")) for _ in range(1000)]
        await asyncio.sleep(0.05)  # the first polls send them
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
"""


async def measured(script: str, url: str, args: list, label: str, timeout: float) -> list[int]:
    """The numbers `script`, run in a child interpreter against `url` and
    `args`, printed after `label`; the child must exit 0."""
    code, out, err = await child_interpreter.run_child(script, [url, *map(str, args)], timeout=timeout)
    assert code == 0, err[-2000:]
    return [int(n) for n in next(line for line in out.splitlines() if line.startswith(label)).split()[1:]]

CANCELLING_CLIENT = MALLOC_IN_USE + CANCELLING + """

async def main(url, rounds):
    client = await velmora_client.get_client(url, 1)
    model = await (await client.model("m").spawn_inference_with_progress("tag")).get()

    async def cancelled_unanswered():
        await cancel_after_sending(model, 1)  # no answer comes
        assert await model.detokenize([1]) == "ok"  # the server has read them all

    async def held():
        await asyncio.sleep(0.2)
        gc.collect()
        return in_use()

    await cancelled_unanswered()
    before = await held()
    for _ in range(rounds):
        await cancelled_unanswered()
    print("GREW", await held() - before, flush=True)
    await asyncio.to_thread(client.close)

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


async def test_requests_cancelled_after_sending_leave_nothing_behind(fingerprint, clean_env, scenario):
    # Unanswered, each would hold a few hundred bytes for the life of the session.
    scenario.handle("Tokenize", lambda seq, fields: [])
    scenario.answer("Detokenize", string_response("ok"))
    rounds = 20
    async with FakeModelServer(options(fingerprint, scenario)).threaded() as server:
        grew, = await measured(CANCELLING_CLIENT, server.url, [rounds], "GREW", 120)
    assert grew < rounds * 1000 * 50, f"{grew} bytes held after {rounds * 1000} cancelled requests"


# Replies that come after their callers were cancelled, with no call completing
# meanwhile: each is dropped where it arrives, so what the client holds once
# they are in does not wait for a later call to complete. The server holds the
# replies until a "flush" request, which it never answers. A first pass of the
# same size grows the client's tables to what the measured pass needs, so the
# measure is what the replies hold, not the room the tables keep.
LATE_REPLIES_CLIENT = MALLOC_IN_USE + SETTLING + CANCELLING + """

async def main(url, rounds, bound):
    client = await velmora_client.get_client(url, 1)
    model = await (await client.model("m").spawn_inference_with_progress("tag")).get()

    async def cancelled_then_answered(n):
        await cancel_after_sending(model, n)
        return asyncio.ensure_future(model.tokenize("flush"))

    async def completed():
        # Its reply comes after every reply the flush let go.
        assert await model.detokenize([1]) == "ok"

    flush = await cancelled_then_answered(rounds)
    flush.cancel()
    await completed()
    before = await settled()
    flush = await cancelled_then_answered(rounds)
    late = await settled(before + bound)
    flush.cancel()
    await completed()
    after = await settled()
    print("HELD", late - before, late - after, flush=True)
    await asyncio.to_thread(client.close)

asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
"""


async def test_late_replies_to_cancelled_callers_are_dropped_as_they_come(fingerprint, clean_env, scenario):
    held = []

    def tokenize(seq, fields):
        if fields["data"] != "flush":
            held.append(seq)
            return []
        replies = [Reply(s, ok=int_array([1])) for s in held]
        held.clear()
        return replies

    scenario.handle("Tokenize", tokenize)
    scenario.answer("Detokenize", string_response("ok"))
    rounds = 20
    calls = rounds * 1000
    bound = calls * 20
    async with FakeModelServer(options(fingerprint, scenario)).threaded() as server:
        grew, freed_by_a_call = await measured(LATE_REPLIES_CLIENT, server.url, [rounds, bound], "HELD", 300)
    assert grew < bound, f"{grew} bytes held after {calls} late replies"
    assert freed_by_a_call < bound, f"{freed_by_a_call} bytes of {calls} late replies waited for a call to complete"


# Requests cancelled after they were sent, with no call completing: once its
# caller has gone, all the client keeps of a request is the copy of its frame
# that it would send again, until the server acknowledges the frame. This
# server acknowledges nothing until a "flush" request, and then everything up
# to it; the test tells the client when that acknowledgement has left (a file
# appears), and the bytes in use must then come back to where they were after
# a first, smaller pass: the room the client's queues grew to while the
# requests went out is given back too.
ACKED_LATE_CLIENT = MALLOC_IN_USE + SETTLING + CANCELLING + """
import os

async def main(url, signals, rounds, bound):
    client = await velmora_client.get_client(url, 1)
    model = await (await client.model("m").spawn_inference_with_progress("tag")).get()

    async def acknowledged(n):
        # The flush leaves after every request before it; it is cancelled
        # too, once the server's acknowledgement of them all has left.
        flush = asyncio.ensure_future(model.tokenize("flush"))
        while not os.path.exists(os.path.join(signals, f"ack {n}")):
            await asyncio.sleep(0.05)
        flush.cancel()
        await asyncio.gather(flush, return_exceptions=True)

    await cancel_after_sending(model, 1)
    await acknowledged(1)
    before = await settled()
    await cancel_after_sending(model, rounds)
    held = await settled()
    await acknowledged(2)
    after = await settled(before + bound)
    print("HELD", held - before, after - before, flush=True)
    await asyncio.to_thread(client.close)

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
"""


async def tell_when_acknowledged(server, signals, count):
    """Creates the file "ack <n>" in `signals` once the server has sent its
    n-th acknowledgement, for n up to `count`."""
    for n in range(1, count + 1):
        while sum(s.what == "Ack" for c in server.accepted() for s in c.sent) < n:
            await asyncio.sleep(0.05)
        (signals / f"ack {n}").touch()


async def test_requests_cancelled_after_sending_are_held_until_acknowledged(fingerprint, clean_env, scenario, tmp_path):
    def tokenize(seq, fields):
        return [Ack(seq, [])] if fields["data"] == "flush" else []

    scenario.handle("Tokenize", tokenize)
    rounds = 20
    calls = rounds * 1000
    bound = calls * 20
    async with FakeModelServer({**options(fingerprint, scenario), "ack": "never"}).threaded() as server:
        signaller = asyncio.ensure_future(tell_when_acknowledged(server, tmp_path, 2))
        try:
            held, kept = await measured(ACKED_LATE_CLIENT, server.url, [tmp_path, rounds, bound], "HELD", 300)
        finally:
            signaller.cancel()
    # A copy of each frame (some 130 bytes of it) waits for the acknowledgement...
    assert held > calls * 64, f"{held} bytes held for {calls} requests the server has not acknowledged"
    # ...and nothing is left once it has come.
    assert kept < bound, f"{kept} bytes kept after the server acknowledged {calls} cancelled requests"


# ---------------------------------------------------------------------------
# Wake-ups: a runtime thread wakes the awaiting loop through an eventfd the loop
# watches, or with call_soon_threadsafe where the loop watches no file.


class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def run_on_own_loop(loop, coro):
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


@pytest.mark.parametrize("loop_type", [asyncio.SelectorEventLoop, NoReaderLoop])
async def test_awaits_are_woken_on_any_loop(session, scenario, model, loop_type):
    # Many awaits at once on a second loop (on a thread of its own), which
    # parks its first coroutine there while replies already come in.
    scenario.answer("Tokenize", int_array([4, 2]))

    async def many():
        return await asyncio.gather(*(model.tokenize(str(i)) for i in range(200)))

    results = await asyncio.to_thread(run_on_own_loop, loop_type(), many())
    assert results == [[4, 2]] * 200


async def test_a_reply_for_a_closed_loop_does_not_keep_it_alive(session, scenario, model):
    # A loop closed while one of its awaits is parked; the reply comes after
    # the close, so nobody drains that loop's wake-ups. They are dropped once
    # another loop starts waiting, and the closed loop can be freed.
    gate = Gate()
    scenario.answer("Tokenize", int_array([1]), after=gate)

    def park_then_close():
        loop = asyncio.new_event_loop()
        task = loop.create_task(model.tokenize("parked"))
        loop.run_until_complete(asyncio.sleep(0.2))  # the coroutine parks
        loop.close()
        task._log_destroy_pending = False  # left pending on purpose
        return weakref.ref(loop)

    closed = await asyncio.to_thread(park_then_close)
    await wait_for_requests(scenario, "Tokenize", 1)
    gate.release()
    await asyncio.sleep(0.3)  # the reply arrives and wakes the closed loop
    scenario.answer("Tokenize", int_array([2]))
    assert await asyncio.to_thread(run_on_own_loop, asyncio.new_event_loop(), model.tokenize("next")) == [2]
    gc.collect()
    assert closed() is None
