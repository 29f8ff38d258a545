"""Model builders, spawns and model handles against the fake model server: the
Spawn command a builder sends, spawn progress, handles made by `get`, and the
release of a spawned model on the server exactly once."""

import asyncio
import gc
import os
import sys
import textwrap
import threading
import time

import pytest

import velmora_client
from conftest import options, wait_for_requests
from fake_model_server import FakeModelServer
from gc_cycles import Node
from model_protocol import (Error, Gate, ModelScenario, int_array, model_info, progress, result_error, result_ok,
                            string_response)
from unjsonable import CIRCULAR, MAX_DEPTH, TOO_DEEP, cycles, nested_lists

async def spawned_fields(scenario, builder, training=None):
    before = len(scenario.named("Spawn"))
    if training is None:
        await builder.spawn_inference_with_progress("m")
    else:
        await builder.spawn_train_with_progress("m", training)
    return (await wait_for_requests(scenario, "Spawn", before + 1))[-1].fields


# ---------------------------------------------------------------------------
# The builder


async def test_fresh_builder_as_dict(session):
    client = session.client
    assert client.model("m").to_python_dict() == {
        "tp": None,
        "path": "model_registry://m",
        "adapter_mode": None,
        "inf_info": {
            "kv_cache_len": 131072,
            "create_params": {
                "stop_sequences": [],
                "max_num_tokens": 2048,
                "min_num_tokens": 0,
                "temperature": 1.0,
                "top_p": 1.0,
                "serialized_python": "",
                "max_ttft_ms": 36000000,
            },
        },
        "override_with_scalar_head": False,
        "api_key": None,
    }
    d = client.model("m", kv_cache_len=7, tokens_to_generate=9).tp(2).with_adapter(False).api_key("k").to_python_dict()
    assert (d["tp"], d["adapter_mode"], d["api_key"]) == (2, False, "k")
    assert (d["inf_info"]["kv_cache_len"], d["inf_info"]["create_params"]["max_num_tokens"]) == (7, 9)
    assert list(d) == ["tp", "path", "adapter_mode", "inf_info", "override_with_scalar_head", "api_key"]


@pytest.mark.parametrize(
    "path, normal, api_key",
    [
        ("model_registry://x?api_key=k", "model_registry://x?api_key=k", None),
        ("model_registry_name", "model_registry_name", None),
        ("my-model", "model_registry://my-model", None),
        ("/models/m1", "model_registry:///models/m1", None),
        ("s3://bucket/path/to/model", "s3://bucket", None),
        ("HF://Org/Model", "hf://Org", None),
        ("https://Example.COM:8080/a/b?c=d#f", "https://example.com", None),
        ("name:tag", "name://", None),
        ("openai://model-a?api_key=k1&endpoint=http%3A%2F%2Fe%2Fv1", "openai://model-a", "k1"),
        ("openai://m?api_key=first&api_key=second", "openai://m", "second"),
    ],
)
async def test_model_paths(session, path, normal, api_key):
    client = session.client
    d = client.model(path).to_python_dict()
    assert (d["path"], d["api_key"]) == (normal, api_key)


async def test_builder_methods_leave_the_receiver_alone(session):
    client = session.client
    b = client.model("m")
    assert b.tp(4) is not b and b.to_python_dict()["tp"] is None
    assert b.with_adapter().to_python_dict()["adapter_mode"] is True
    assert b.into_scoring_model().to_python_dict()["override_with_scalar_head"] is True
    assert b.with_adapter.__doc__.startswith("Configure adapter/LoRA mode for model spawning.\n\n# Arguments\n")
    assert b.with_adapter.__doc__.endswith("(equivalent to `with_adapter(true)`)")


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda b: b.tools("a"), TypeError, "argument 'tools': Can't extract `str` to `Vec`"),
        (lambda b: b.tp(-1), OverflowError, "argument 'tp'"),
        (lambda b: b.tp(2**32), OverflowError, "argument 'tp'"),
        (lambda b: b.with_adapter(1), TypeError, "argument 'use_adapter'"),
        (lambda b: b.with_draft("d", 0), velmora_client.VelmoraError, "num_draft_steps must be at least 1 (got 0)"),
        (
            lambda b: b.with_draft("d", 128),
            velmora_client.VelmoraError,
            "num_draft_steps (128) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS (128). Each speculative "
            "decoding request creates (num_draft_steps + 1) sequences during verification. With num_draft_steps=128, "
            "a single request would require 129 sequences, exceeding the limit of 128.",
        ),
        (lambda b: b.extra_params(x=float("nan")), velmora_client.VelmoraError,
         "Python error: ValueError: NaN/Inf not valid in JSON"),
        (lambda b: b.extra_params(x=cycles()[0]), velmora_client.VelmoraError, "Python error: ValueError: " + CIRCULAR),
        (lambda b: b.extra_params(x=nested_lists(MAX_DEPTH)), velmora_client.VelmoraError,
         "Python error: RecursionError: " + TOO_DEEP),
    ],
)
async def test_builder_argument_errors(session, call, error, text):
    client = session.client
    with pytest.raises(error) as e:
        call(client.model("m"))
    assert str(e.value).startswith(text) if error is not velmora_client.VelmoraError else str(e.value) == text


# ---------------------------------------------------------------------------
# The Spawn command


async def test_inference_spawn_fields(session, scenario):
    client = session.client
    f = await spawned_fields(scenario, client.model("m", kv_cache_len=1024))
    assert f["model_tag"] == "m" and f["model_path"] == "model_registry://m" and f["model_config"] is None
    assert (f["tp"], f["pp"], f["dp"], f["tokenizer"], f["tokenizer_pretrained"]) == (None, 1, 0, "", True)
    assert (f["max_seqlen_inf"], f["max_seqlen_train"], f["max_tokens_in_inf_batch"]) == (0, 0, 1024)
    assert (f["num_adapters"], f["spawn_lora"], f["is_trainable"], f["override_with_scalar_head"]) == (0, None, False, False)
    assert (f["api_key"], f["spec_dec"], f["endpoint"], f["extra_params"], f["ranks"]) == (None,) * 5


@pytest.mark.parametrize(
    "configure, max_batch_size, expected",
    [
        (lambda b: b, 8192, {"max_seqlen_train": 8192, "max_tokens_in_train_batch": 8192, "is_trainable": True}),
        (lambda b: b.max_seqlen(0), 8192, {"max_seqlen_train": 0, "max_tokens_in_train_batch": 8192}),
        (lambda b: b.max_seqlen(4096), None, {"max_seqlen_train": 4096, "max_seqlen_inf": 4096}),
        (lambda b: b.tp(2), None, {"tp": 2}),
        (lambda b: b.with_adapter(), None, {"num_adapters": 4, "spawn_lora": True}),
        (lambda b: b.with_adapter(False), None, {"num_adapters": 0, "spawn_lora": False}),
        (lambda b: b.into_scoring_model(), None, {"override_with_scalar_head": True}),
        (
            lambda b: b.with_draft("draft", 4),
            None,
            {"spec_dec": {"draft_model_path": "draft", "num_draft_steps": 4, "draft_model_tag": None,
                          "target_model_tag": None, "concurrent_models_buffers": None}},
        ),
        (lambda b: b.extra_params(b=1, a=2.0), None, {"extra_params": '{"a":2.0,"b":1}'}),
        (lambda b: b.extra_params(b=1), 64, {"extra_params": None}),
        (lambda b: b.extra_params(external_model_endpoint="http://e"), None, {"extra_params": "{}", "endpoint": "http://e"}),
        (lambda b: b.extra_params(external_model_endpoint=5), None, {"extra_params": "{}", "endpoint": None}),
        (lambda b: b.extra_params(k=1).extra_params(), None, {"extra_params": '{"k":1}'}),
        (lambda b: b.extra_params(k=1).extra_params(j=2), None, {"extra_params": '{"j":2}'}),
    ],
)
async def test_spawn_fields_from_the_builder(session, scenario, configure, max_batch_size, expected):
    client = session.client
    f = await spawned_fields(scenario, configure(client.model("m", kv_cache_len=1 << 20)), max_batch_size)
    assert {k: f[k] for k in expected} == expected


@pytest.mark.parametrize(
    "path, builder_key, env, training, sent",
    [
        ("openai://m", None, {"OPENAI_API_KEY": "from-env"}, False, "from-env"),
        ("oai://m", "mine", {"OPENAI_API_KEY": "from-env"}, False, "mine"),
        ("legacy-oai://m", None, {"OPENAI_API_KEY": ""}, False, ""),
        ("anthropic://m", None, {"ANTHROPIC_API_KEY": "a"}, False, "a"),
        ("google://m", None, {}, False, None),
        ("openai://m", None, {"OPENAI_API_KEY": "from-env"}, True, None),
        ("model_registry://m", "mine", {"OPENAI_API_KEY": "from-env"}, False, None),
        ("s3://m?api_key=q", None, {}, False, None),
    ],
)
async def test_provider_keys(session, scenario, monkeypatch, path, builder_key, env, training, sent):
    client = session.client
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    b = client.model(path)
    if builder_key is not None:
        b = b.api_key(builder_key)
    f = await spawned_fields(scenario, b, 16 if training else None)
    assert f["api_key"] == sent


async def test_inference_batch_from_the_environment(session, scenario, monkeypatch):
    client = session.client
    monkeypatch.setenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH", "100")
    assert (await spawned_fields(scenario, client.model("m", kv_cache_len=1024)))["max_tokens_in_inf_batch"] == 100


# ---------------------------------------------------------------------------
# Progress and get


@pytest.mark.parametrize(
    "items, expected",
    [
        ([progress(1, 4), progress(4, 4), result_ok()], [0.25, 1.0, 1.0]),
        ([progress(1, 3)], [0.3333333432674408]),
        # A total of 0 tells nothing: not done, and a later Result still ends it.
        ([progress(0, 0), progress(3, 0), result_ok()], [0.0, 0.0, 1.0]),
        ([progress(5, 4), result_ok()], [1.25, 1.0]),
        ([result_ok(), progress(1, 2)], [1.0, 1.0]),
    ],
)
async def test_progress(session, scenario, items, expected):
    client = session.client
    scenario.stream("Spawn", items)
    fut = await client.model("m").spawn_inference_with_progress("m")
    assert type(fut).__name__ == "SpawnInferenceFuture" and not hasattr(velmora_client, "SpawnInferenceFuture")
    assert [await fut._await_progress() for _ in expected] == expected


@pytest.mark.parametrize(
    "items, failures",
    [
        # The stream ends without a Result: every later call fails the same way.
        ([], ['ClientError: "No response"', 'ClientError: "No response"']),
        # A worker error in the Result fails the spawn, and it stays unfinished.
        ([result_error(["gpu 0 died", "x"])], ['WorkerError: [\n    "gpu 0 died",\n    "x",\n]', 'ClientError: "No response"']),
        ([Error("no such model")], ["no such model", 'ClientError: "No response"']),
        ([string_response("?")], ['ClientError: "Internal Error, wrong type"', 'ClientError: "No response"']),
    ],
)
async def test_spawn_failures(session, scenario, items, failures):
    client = session.client
    scenario.stream("Spawn", [progress(1, 4), *items])
    fut = await client.model("m").spawn_train_with_progress("m", 8)
    assert await fut._await_progress() == 0.25
    for i, text in enumerate(failures):
        with pytest.raises(velmora_client.VelmoraError) as e:
            await (fut._await_progress() if i == 0 else fut.get())
        assert str(e.value) == text
    # A failure leaves the progress where it was.
    with pytest.raises(velmora_client.VelmoraError):
        await fut._await_progress()


async def test_get_makes_handles(session, scenario):
    client = session.client
    scenario.answer("GetModelInfoRequest", model_info(scalar_head=True))
    fut = await client.model("m").spawn_inference_with_progress("tag")
    a, b = await fut.get(), await fut.get()
    assert type(a) is velmora_client.InferenceModel and a is not b
    assert a.is_scalar() and a.get_builder_args() == b.get_builder_args()
    infos = scenario.named("GetModelInfoRequest")
    assert [r.fields for r in infos] == [{"model_tag": "tag"}] * 2
    tfut = await client.model("m").spawn_train_with_progress("t", 16)
    t = await tfut.get()
    assert type(t) is velmora_client.TrainingModel and isinstance(t, velmora_client.InferenceModel)


@pytest.mark.parametrize(
    "reply, text",
    [
        (Error("busy"), "TolvasenError: busy"),
        (string_response("x"), 'TolvasenError: did not receive the expected response type GetModelInfoRequest { model_tag: "m" } Ok(StringResponse("x"))'),
    ],
)
async def test_get_fails_on_the_model_information(session, scenario, reply, text):
    client = session.client
    scenario.answer("GetModelInfoRequest", reply)
    fut = await client.model("m").spawn_inference_with_progress("m")
    with pytest.raises(velmora_client.VelmoraError) as e:
        await fut.get()
    assert str(e.value) == text
    # The future stays done: the next get goes straight to the information request.
    scenario.answer("GetModelInfoRequest", model_info(scalar_head=False))
    assert not (await fut.get()).is_scalar()


async def test_borrow_of_a_pending_get(session, scenario):
    client = session.client
    gate = Gate()
    scenario.answer("GetModelInfoRequest", model_info(scalar_head=False), after=gate)
    fut = await client.model("m").spawn_inference_with_progress("m")
    pending = asyncio.ensure_future(fut.get())
    await wait_for_requests(scenario, "GetModelInfoRequest", 1)
    for call in (fut.get, fut._await_progress):
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call()
    gate.release()
    assert type(await pending) is velmora_client.InferenceModel
    # Cancelling a pending get frees the future at once.
    scenario.answer("GetModelInfoRequest", model_info(scalar_head=False), after=Gate())
    pending = asyncio.ensure_future(fut.get())
    await wait_for_requests(scenario, "GetModelInfoRequest", 2)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    fut._await_progress().close()


async def test_cancelled_progress_loses_nothing(session, scenario):
    client = session.client
    gate = Gate()
    scenario.stream("Spawn", [gate, progress(1, 4), result_ok()])
    fut = await client.model("m").spawn_inference_with_progress("m")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(fut._await_progress(), 0.2)
    gate.release()
    assert await asyncio.wait_for(fut._await_progress(), 10) == 0.25
    assert await asyncio.wait_for(fut._await_progress(), 10) == 1.0


async def test_spawn_on_a_closed_session(session):
    client = session.client
    builder = client.model("m")
    await session.close()
    with pytest.raises(velmora_client.VelmoraError, match="^WebSocketDisconnectionError: channel closed$"):
        await builder.spawn_inference_with_progress("m")


# ---------------------------------------------------------------------------
# Handles


async def test_settings_copies(session):
    client = session.client
    m = await (await client.model("m").spawn_inference_with_progress("m")).get()
    assert m.top_p(0.7) is not m
    with pytest.raises(TypeError, match="^argument 'top_p'"):
        m.top_p("x")
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="^argument 'max_num_tokens'"):
            m.max_gen_len(bad)

    class Sub(velmora_client.InferenceModel):  # declarable, though only the module makes instances
        pass

    t = await (await client.model("m").spawn_train_with_progress("t", 8)).get()
    assert type(t.top_p(0.5)) is velmora_client.TrainingModel
    assert type(velmora_client.InferenceModel.top_p(t, 0.5)) is velmora_client.InferenceModel
    for base in (velmora_client.TrainingModel, velmora_client.ModelBuilder):
        with pytest.raises(TypeError):
            type("X", (base,), {})


async def test_one_release_per_model(session, scenario):
    client = session.client
    fut = await client.model("m").spawn_inference_with_progress("a")
    m = await fut.get()
    copies = [m.top_p(0.5), m.temperature(0.1).max_gen_len(0), m.min_gen_len(3)]
    del fut, m
    gc.collect()
    await asyncio.sleep(0.1)
    assert scenario.named("DeallocModel") == []
    del copies
    gc.collect()
    assert [r.fields for r in await wait_for_requests(scenario, "DeallocModel", 1)] == [{"model_tag": "a"}]
    # A future released unawaited releases its model too; a spawn never sent does not.
    await client.model("m").spawn_train_with_progress("b", 8)
    unawaited = client.model("m").spawn_inference_with_progress("never")
    with pytest.warns(RuntimeWarning, match="never awaited"):
        del unawaited
    gc.collect()
    assert [r.fields["model_tag"] for r in await wait_for_requests(scenario, "DeallocModel", 2)] == ["a", "b"]
    await asyncio.sleep(0.1)
    assert len(scenario.named("DeallocModel")) == 2


@pytest.mark.parametrize("training", [False, True])
async def test_a_model_in_a_collected_cycle_is_released(session, scenario, training):
    # The handles are reachable only from a cycle through a thread's metadata
    # and an evaluation sample's grades: the collector finds it, and the model
    # goes as when its last handle is dropped.
    client = session.client
    builder = client.model("m")
    fut = await (builder.spawn_train_with_progress("c", 8) if training else builder.spawn_inference_with_progress("c"))
    holder = Node()
    holder.models = [await fut.get()]
    holder.models.append(holder.models[0].top_p(0.5))
    holder.thread = velmora_client.StringThread([("user", "u")], metadata=holder)
    holder.sample = velmora_client.EvalSample(velmora_client.EvalSampleInteraction(holder.thread), [], "d")
    holder.sample.grades.append(holder)
    del fut, holder
    gc.disable()  # no collection but ours
    try:
        await asyncio.sleep(0.1)
        assert scenario.named("DeallocModel") == []
        gc.collect()
    finally:
        gc.enable()
    assert [r.fields for r in await wait_for_requests(scenario, "DeallocModel", 1)] == [{"model_tag": "c"}]


async def test_release_failures_only_warn(session, scenario, capfd):
    client = session.client
    scenario.answer("DeallocModel", result_error(["oom"]))
    m = await (await client.model("m").spawn_inference_with_progress("a")).get()
    del m
    gc.collect()
    m = await (await client.model("m").spawn_inference_with_progress("b")).get()
    await session.close()
    del m  # fails at once: the session is gone
    gc.collect()
    logged = capfd.readouterr().out
    assert 'Error when deallocating model in drop: WorkerError(["oom"])' in logged
    assert "Error when deallocating model in drop: WebSocketDisconnectionError(" in logged


async def test_a_close_that_gave_up_ends_the_session_for_its_handles(fingerprint, clean_env, scenario, capfd):
    """The server goes away for good, so close() gives up after its limit (32 s)
    while the session keeps trying to reach the server. The session is then
    closed for its handles as after a close the server confirmed: an await made
    before the close ends, a new request fails at once, and so does the release
    of the last handle, which only warns."""
    scenario.answer("Tokenize", int_array([1]), after=Gate())  # never released
    async with FakeModelServer(options(fingerprint, scenario)).threaded() as server:
        client = await velmora_client.get_client(server.url, 1)
        held = [await (await client.model("m").spawn_inference_with_progress("m")).get()]
        pending = asyncio.ensure_future(held[0].tokenize("a"))
        await wait_for_requests(scenario, "Tokenize", 1)
    await asyncio.to_thread(client.close)
    assert "unable to gracefully close the client (the server did not reply)" in capfd.readouterr().out

    with pytest.raises(velmora_client.VelmoraError, match="^WebSocketReceiveError: channel closed$"):
        await asyncio.wait_for(pending, 10)
    for request in (lambda: held[0].detokenize([1]), lambda: client.model("m").spawn_inference_with_progress("n")):
        with pytest.raises(velmora_client.VelmoraError, match="^WebSocketDisconnectionError: channel closed$"):
            await asyncio.wait_for(request(), 10)
    del pending
    gc.collect()
    assert "Error when deallocating model in drop" not in capfd.readouterr().out

    # On a thread of its own, so that a release that waited would fail the test rather than hang it.
    dropping = threading.Thread(target=held.clear, daemon=True)
    dropping.start()
    dropping.join(10)
    assert not dropping.is_alive(), "the release of the last handle waits on the closed session"
    logged = capfd.readouterr().out
    assert "Error when deallocating model in drop: WebSocketDisconnectionError(" in logged

    # Meanwhile the session still tries to reach the server, to close there too.
    for _ in range(100):
        if "Client trying to connect to" in logged:
            break
        await asyncio.sleep(0.1)
        logged += capfd.readouterr().out
    assert "Client trying to connect to" in logged


def test_release_blocks_only_its_own_thread(fingerprint, clean_env):
    """The last handle goes while the server holds its reply: other Python threads
    go on meanwhile, and the release returns once the reply is in."""
    scenario = ModelScenario()
    scenario.stream("Spawn", [result_ok()])
    scenario.answer("GetModelInfoRequest", model_info(scalar_head=False))
    gate = Gate()
    scenario.answer("DeallocModel", result_ok(), after=gate)
    with FakeModelServer(options(fingerprint, scenario)).threaded() as server:
        async def spawn():
            client = await velmora_client.get_client(server.url, 1)
            return client, await (await client.model("m").spawn_inference_with_progress("m")).get()

        client, model = asyncio.run(spawn())
        ticks = []

        def ticker():
            while len(ticks) < 20:
                ticks.append(time.monotonic())
                time.sleep(0.01)
            gate.release()

        t = threading.Thread(target=ticker)
        started = time.monotonic()
        t.start()
        del model  # blocks until the gate opens
        released = time.monotonic()
        t.join()
        assert len(ticks) == 20 and ticks[-1] <= released and started <= ticks[0]
        assert len(scenario.named("DeallocModel")) == 1
        client.close()


async def test_exit_with_a_live_handle_releases_it_once(fingerprint, clean_env, scenario):
    script = textwrap.dedent("""
        import asyncio, sys
        import velmora_client
        async def main():
            client = await velmora_client.get_client(sys.argv[1], 1)
            fut = await client.model("m").spawn_inference_with_progress("live")
            return client, fut, await fut.get()
        KEEP = asyncio.run(main())
        print("ok", flush=True)
    """)
    async with FakeModelServer(options(fingerprint, scenario)) as server:
        env = {**os.environ, "QUENLITH_LOGGING_LEVEL": "off"}
        proc = await asyncio.create_subprocess_exec(
            sys.executable, "-c", script, server.url, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            env=env)
        out, err = await asyncio.wait_for(proc.communicate(), 60)
        assert proc.returncode == 0 and out.decode().split() == ["ok"], err.decode()
        assert [r.fields for r in scenario.named("DeallocModel")] == [{"model_tag": "live"}]


async def test_coroutines_are_named_and_lazy(session, scenario):
    builder = session.client.model("m")
    fut = await builder.spawn_train_with_progress("t", 8)
    for make, name in [
        (lambda: builder.spawn_inference_with_progress("x"), "ModelBuilder.spawn_inference_with_progress"),
        (lambda: builder.spawn_train_with_progress("x", 8), "ModelBuilder.spawn_train_with_progress"),
        (fut._await_progress, "SpawnTrainingFuture._await_progress"),
        (fut.get, "SpawnTrainingFuture.get"),
    ]:
        coro = make()
        assert coro.__qualname__ == name
        coro.close()  # never driven: nothing is sent, and the borrow goes with it
    await asyncio.sleep(0.1)
    assert [r.fields["model_tag"] for r in scenario.named("Spawn")] == ["t"]
