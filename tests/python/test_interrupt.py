"""Ctrl-C ends every wait that has no time limit of its own: the release of a
model at its last handle (or its spawn future), the release at interpreter exit,
and the blocking methods of ControlPlaneClient. And a process whose servers
went away still exits.

Each case runs in child interpreters, several at once: a child reaches its wait,
the test sees the request arrive at the (silent) server, sends SIGINT and
expects the child to end promptly.

Ctrl-C that lands in a caller's own code while the module converts an argument
(its __float__, __index__, __str__ or __iter__) reaches the caller as itself, as
do SystemExit and every other exception that is not an Exception; an Exception
from the same place keeps the handling it always had."""

import asyncio
import json
import os
import signal
import sys
import textwrap
import time
import uuid

import pytest

import velmora_client
from control_plane_server import ControlPlane, Reply, graphql
from fake_model_server import FakeModelServer
from model_protocol import ModelScenario, model_info, progress, result_ok
from velmora_client import EvalSample, EvalSampleInteraction, EvaluationArtifactBase, Grade, StringThread

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
RUNS = int(os.environ.get("VELMORA_INTERRUPT_RUNS", "4"))
# How soon after SIGINT a child must be gone. Its wait looks for signals every
# 50 ms; the rest is the interpreter's own exit.
PROMPT = 5.0
WARN = "Error when deallocating model in drop: "

# Every child starts with these lines; then its case's code.
PROLOGUE = """\
import asyncio, os, sys, time
import velmora_client
JOB = {job!r}
CONTROL_PLANE = os.environ["CONTROL_PLANE"]
async def spawn(name):
    fut = await CLIENT.model("m").spawn_inference_with_progress(name)
    return fut, await fut.get()
def open_session():
    global CLIENT
    CLIENT = asyncio.run(velmora_client.get_client(sys.argv[1], 1))
def until_interrupted(action):
    # A drop cannot raise: its KeyboardInterrupt comes at the next place the
    # interpreter looks for pending work, such as this loop.
    try:
        action()
        for _ in range(10**9):
            pass
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def child_script(body: str) -> str:
    return PROLOGUE.format(job=SESSION) + textwrap.dedent(body)


def silent_on_release() -> ModelScenario:
    sc = ModelScenario()
    sc.stream("Spawn", [progress(1, 2), result_ok()])
    sc.answer("GetModelInfoRequest", model_info(scalar_head=False))
    sc.handle("DeallocModel", lambda seq, fields: [])
    return sc


async def start_child(script: str, *args: str, control_plane: str = ""):
    env = {**os.environ, "CONTROL_PLANE": control_plane, "QUENLITH_LOGGING_LEVEL": "warn"}
    for name in ("QUENLITH_API_KEY", "CF_ACCESS_TOKEN", "LOG_LEVEL"):
        env.pop(name, None)
    return await asyncio.create_subprocess_exec(
        sys.executable, "-c", script, *args, env=env,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
    )


async def until(condition, timeout: float = 30.0) -> None:
    """Waits for `condition()`; the limit only guards against a hang."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the child never reached its wait"
        await asyncio.sleep(0.01)


async def interrupt(proc) -> tuple[float, str, str]:
    """Sends SIGINT; how long the child took to end, and its output."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout=30)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        raise AssertionError("the child did not end after SIGINT")
    return time.monotonic() - sent, out.decode(errors="replace"), err.decode(errors="replace")


async def many(run_one) -> None:
    """RUNS children, several at once."""
    gate = asyncio.Semaphore(4)

    async def one():
        async with gate:
            await run_one()

    await asyncio.gather(*(one() for _ in range(RUNS)))


# ---------------------------------------------------------------------------
# The release of a model

DROPS = {
    # The last handle of a model goes.
    "handle": """
        open_session()
        FUT, HELD = asyncio.run(spawn("held"))
        del FUT
        def drop():
            global HELD
            del HELD
        until_interrupted(drop)
    """,
    # A spawn future goes without its get: it holds the model.
    "spawn_future": """
        open_session()
        async def start():
            return await CLIENT.model("m").spawn_inference_with_progress("held")
        FUT = asyncio.run(start())
        def drop():
            global FUT
            del FUT
        until_interrupted(drop)
    """,
}


@pytest.mark.parametrize("case", sorted(DROPS))
async def test_ctrl_c_ends_the_release_at_the_last_share(fingerprint, case):
    script = child_script(DROPS[case])

    async def one():
        sc = silent_on_release()
        async with FakeModelServer({"hello_text": fingerprint, "session_events": [{"session_id": SESSION}],
                                    **sc.server_options()}) as server:
            proc = await start_child(script, server.url)
            await until(lambda: sc.named("DeallocModel"))
            took, out, err = await interrupt(proc)
        assert took < PROMPT, err
        assert "interrupted" in out.splitlines(), (out, err)
        assert out.count(WARN + 'ClientError("interrupted while waiting for the reply")') == 1, out
        assert proc.returncode == 0, err
        assert len(sc.named("DeallocModel")) == 1

    await many(one)


async def test_ctrl_c_ends_the_release_at_exit(fingerprint):
    """A recipe dies with models held and a server that does not answer their
    release: Ctrl-C ends the exit at once, and each model gets its warning."""
    script = child_script("""
        open_session()
        HELD = [asyncio.run(spawn(name)) for name in ("a", "b")]
        raise RuntimeError("the recipe failed")
    """)

    async def one():
        sc = silent_on_release()
        async with FakeModelServer({"hello_text": fingerprint, "session_events": [{"session_id": SESSION}],
                                    **sc.server_options()}) as server:
            proc = await start_child(script, server.url)
            await until(lambda: len(sc.named("DeallocModel")) == 2)
            took, out, err = await interrupt(proc)
        assert took < PROMPT, err
        assert "RuntimeError: the recipe failed" in err
        assert "KeyboardInterrupt" in err
        assert out.count(WARN) == 2, out
        assert out.count(WARN + 'ClientError("interrupted while waiting for the reply")') >= 1, out

    await many(one)


async def test_exit_with_the_server_gone_ends_within_the_close_limit(fingerprint):
    """The server goes away while models are held and the recipe then fails:
    the process waits at most the close limit (32 s) for the releases, and
    warns for each model."""
    script = child_script("""
        open_session()
        HELD = [asyncio.run(spawn(name)) for name in ("a", "b")]
        print("ready", flush=True)
        sys.stdin.readline()
        raise RuntimeError("the recipe failed")
    """)
    sc = silent_on_release()
    server = await FakeModelServer({"hello_text": fingerprint, "session_events": [{"session_id": SESSION}],
                                    **sc.server_options()}).start()
    proc = await start_child(script, server.url)
    try:
        assert (await asyncio.wait_for(proc.stdout.readline(), 30)) == b"ready\n"
        await server.stop()
        gone = time.monotonic()
        proc.stdin.write(b"go\n")
        await proc.stdin.drain()
        out, err = await asyncio.wait_for(proc.communicate(), timeout=60)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    took = time.monotonic() - gone
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    assert took < 32 + PROMPT, err
    assert "RuntimeError: the recipe failed" in err
    assert out.count(WARN) == 2, out


# ---------------------------------------------------------------------------
# The blocking methods of ControlPlaneClient


@pytest.fixture(scope="module")
def silent_plane():
    """A control plane that never answers anything but the one download."""
    plane = ControlPlane().start()
    never = Reply(200, "", delay=3600)
    plane.graphql(never)
    for path in ("/api/files/x", "/api/v1/upload/init"):
        plane.answer("GET" if "files" in path else "POST", path, never)
    plane.answer("GET", "/api/files/fifo", Reply(200, os.urandom(1 << 20)))
    yield plane
    plane.stop()


# Each call, given a text of its own (TOKEN, a UUID) that its request carries,
# so that the test sees when this child's request has arrived.
CALLS = {
    "complete_job": "CP.complete_job(TOKEN)",
    "update_job_progress": "CP.update_job_progress(TOKEN, 'stage')",
    "get_recipe_download_url": "CP.get_recipe_download_url(TOKEN)",
    "upload_file": "CP.upload_file(sys.argv[1], TOKEN)",
    "download_file": "CP.download_file('files/x?t=' + TOKEN, sys.argv[1])",
    # The reply comes at once; the file is a FIFO nobody reads.
    "download_file_into_a_fifo": "CP.download_file('files/fifo?t=' + TOKEN, sys.argv[1])",
}


@pytest.mark.parametrize("case", sorted(CALLS))
async def test_ctrl_c_ends_a_blocking_control_plane_call(silent_plane, tmp_path, case):
    script = child_script(f"""
        TOKEN = sys.argv[2]
        CP = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        try:
            {CALLS[case]}
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)

    def arrived(token):
        return any(token in r.query or token.encode() in r.body for r in list(silent_plane.requests))

    async def one():
        token = str(uuid.uuid4())
        target = tmp_path / token
        if case == "upload_file":
            target.write_bytes(b"data")
        elif case == "download_file_into_a_fifo":
            os.mkfifo(target)
        proc = await start_child(script, str(target), token, control_plane=silent_plane.origin)
        await until(lambda: arrived(token))
        if case == "download_file_into_a_fifo":
            await asyncio.sleep(0.2)  # the reply arrives and the file's open blocks
        took, out, err = await interrupt(proc)
        assert took < PROMPT, err
        assert out.splitlines()[-1:] == ["interrupted"], (out, err)
        assert proc.returncode == 0, err

    await many(one)


# ---------------------------------------------------------------------------
# Conversions of the caller's objects


class Stop(BaseException):
    """A recipe's own exception outside Exception."""


# Each is raised as a new instance, which must come back as that very object.
STOPS = [KeyboardInterrupt, SystemExit, GeneratorExit, Stop]
JOB_ID = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


def stopping(hook, exc):
    """An object whose only conversion hook `hook` raises `exc` (with __iter__
    it is a sequence); its str() text is "<Stopping>" unless `hook` is __str__."""
    def stop(self, *args):
        raise exc

    body = {"__str__": lambda self: "<Stopping>", hook: stop}
    if hook == "__iter__":
        body |= {"__getitem__": stop, "__len__": lambda self: 1}
    return type("Stopping", (), body)()


# What an Exception from the same hook gives, as the module always handled it.
def argument(name):
    def check(result, error):
        assert type(error) is TypeError and str(error) == f"argument '{name}': v", repr(error)
    return check


def velmora(text):
    def check(result, error):
        assert type(error) is velmora_client.VelmoraError and str(error) == text, repr(error)
    return check


def returns(expected):
    """The failed attempt was silent (a number tried before the str() text) or
    the failure was dropped."""
    def check(result, error):
        assert error is None, repr(error)
        assert result == expected
    return check


def sample_metadata(value):
    """The "metadata" that samples_to_quenlith_json writes for a thread's metadata."""
    s = EvalSample(EvalSampleInteraction(StringThread([("user", "hi")], metadata=value)), [], "d")
    (text,) = EvaluationArtifactBase("n", "u", "a").samples_to_quenlith_json([s])
    return json.loads(text)["interaction"]["New"]["metadata"]


STR_TEXT = velmora("Python error: ValueError: v")
NOT_CONTENT = velmora("Invalid dataset format: content for role 'user' must be either a string or a list of "
                      "fragment dicts, got type: Stopping")

# name: (the hooks it calls, the call on (object, context), what ValueError("v")
# from the hook gives: one check, or one per hook). The context `c` holds an
# open session's client, an inference model and a training model, or a
# ControlPlaneClient.
WITHOUT_SESSION = {
    "Grade(value)": ("__float__ __index__", lambda o, c: Grade(o, "g"), argument("value")),
    "Grade.value =": ("__float__ __index__", lambda o, c: setattr(Grade(1.0, "g"), "value", o), argument("value")),
    "get_client(num_gpus)": ("__index__", lambda o, c: velmora_client.get_client("ws://127.0.0.1:9", o),
                             argument("num_gpus")),
    "StringThread(turns)": ("__iter__", lambda o, c: StringThread(o), argument("turns")),
    "with_weight_assistant_turns_from_index": (
        "__index__", lambda o, c: StringThread([("user", "hi")]).with_weight_assistant_turns_from_index(o),
        argument("start_index")),
    "from_fragments(raw_turns)": ("__iter__", lambda o, c: StringThread.from_fragments([("user", o)]),
                                  argument("raw_turns")),
    # The content is classified when the awaitable is first driven.
    "from_dataset content": ("__iter__", lambda o, c: StringThread.from_dataset([("user", o)], None).send(None),
                             NOT_CONTENT),
    "samples_to_quenlith_json(samples)": (
        "__iter__", lambda o, c: EvaluationArtifactBase("n", "u", "a").samples_to_quenlith_json(o),
        argument("samples")),
    "samples_to_quenlith_json metadata": (
        "__float__ __index__ __str__", lambda o, c: sample_metadata({"k": [o]}),
        {"__float__": returns({"k": ["<Stopping>"]}), "__index__": returns({"k": ["<Stopping>"]}),
         "__str__": returns(None)}),
    "update_job_progress(total_num_samples)": (
        "__index__", lambda o, c: c.cp.update_job_progress(JOB_ID, "s", o), argument("total_num_samples")),
    "register_job_stages(stages)": ("__iter__", lambda o, c: c.cp.register_job_stages(JOB_ID, o), argument("stages")),
    "register_job_stages(stage total)": (
        "__index__", lambda o, c: c.cp.register_job_stages(JOB_ID, [("a", o, None)]), argument("stages")),
    "job_heartbeat(interval_s)": ("__index__", lambda o, c: c.cp.job_heartbeat(JOB_ID, o), argument("interval_s")),
    # Metadata that converts is sent (with its str() text, after the silent
    # numeric attempts), and accepted.
    "register_job_artifact(metadata)": (
        "__float__ __index__ __str__",
        lambda o, c: c.cp.register_job_artifact(JOB_ID, JOB_ID, "n", "model", {"k": o}),
        {"__float__": returns(None), "__index__": returns(None), "__str__": velmora("Invalid metadata: v")}),
}

WITH_SESSION = {
    "model(kv_cache_len)": ("__index__", lambda o, c: c.client.model("m", kv_cache_len=o), argument("kv_cache_len")),
    "ModelBuilder.tp": ("__index__", lambda o, c: c.client.model("m").tp(o), argument("tp")),
    "ModelBuilder.with_draft": ("__index__", lambda o, c: c.client.model("m").with_draft("d", o),
                                argument("num_draft_steps")),
    "ModelBuilder.tools": ("__iter__", lambda o, c: c.client.model("m").tools(o), argument("tools")),
    "ModelBuilder.extra_params": (
        "__float__ __index__ __str__",
        lambda o, c: type(c.client.model("m").extra_params(x={"k": o})).__name__,
        {"__float__": returns("ModelBuilder"), "__index__": returns("ModelBuilder"), "__str__": STR_TEXT}),
    "spawn_train_with_progress(max_batch_size)": (
        "__index__", lambda o, c: c.client.model("m").spawn_train_with_progress("t", o), argument("max_batch_size")),
    "InferenceModel.temperature": ("__float__ __index__", lambda o, c: c.model.temperature(o), argument("temperature")),
    "InferenceModel.max_gen_len": ("__index__", lambda o, c: c.model.max_gen_len(o), argument("max_num_tokens")),
    "InferenceModel.detokenize(data)": ("__iter__", lambda o, c: c.model.detokenize(o), argument("data")),
    "InferenceModel.detokenize(item)": ("__index__", lambda o, c: c.model.detokenize([1, o]), argument("data")),
    "InferenceModel.char_to_token_rewards": (
        "__float__ __index__", lambda o, c: c.model.char_to_token_rewards("ab", [0.5, o]), argument("char_rewards")),
    "TrainingModel.optim_step(lr)": ("__float__ __index__", lambda o, c: c.trainer.optim_step(o, 0.0, 1.0, False),
                                     argument("lr")),
    "TrainingModel.set_optim_step": ("__index__", lambda o, c: c.trainer.set_optim_step(o), argument("step")),
    "TrainingModel.train_mse(target)": (
        "__float__ __index__", lambda o, c: c.trainer.train_mse(StringThread([("user", "hi")]), o), argument("target")),
}


class Context:
    client = model = trainer = cp = None

    @staticmethod
    def sent():
        """How many requests the control plane has seen."""
        return 0


def outcome(call):
    try:
        return call(), None
    except BaseException as e:  # what the call raised is its outcome
        return None, e


def check_conversion(case, context):
    hooks, call, ordinary = case
    for hook in hooks.split():
        for stop in STOPS:
            raised = stop("from the caller's code")
            before = context.sent()
            result, error = outcome(lambda: call(stopping(hook, raised), context))
            if asyncio.iscoroutine(result):
                result.close()
            assert error is raised, f"{hook} raising {stop.__name__}: {error!r}"
            assert error.__cause__ is None and error.__context__ is None
            assert context.sent() == before
        check = ordinary[hook] if isinstance(ordinary, dict) else ordinary
        check(*outcome(lambda: call(stopping(hook, ValueError("v")), context)))


@pytest.fixture(scope="module")
def accepting_plane():
    plane = ControlPlane().start()
    plane.graphql(graphql({"updateJobProgress": {"success": True, "message": None}}))
    yield plane
    plane.stop()


@pytest.mark.parametrize("name", sorted(WITHOUT_SESSION))
def test_control_flow_passes_through_every_conversion(accepting_plane, name):
    context = Context()
    context.cp = velmora_client.ControlPlaneClient(accepting_plane.origin, "t", "p")
    context.sent = lambda: len(accepting_plane.requests)
    check_conversion(WITHOUT_SESSION[name], context)


@pytest.mark.parametrize("name", sorted(WITH_SESSION))
async def test_control_flow_passes_through_every_conversion_of_a_session(session, scenario, name):
    context = Context()
    context.client = session.client
    context.model = await (await session.client.model("m").spawn_inference_with_progress("tag")).get()
    context.trainer = await (await session.client.model("m").spawn_train_with_progress("tr", 8)).get()
    spawned = len(scenario.requests)
    check_conversion(WITH_SESSION[name], context)
    await asyncio.sleep(0.05)
    assert len(scenario.requests) == spawned, [r.name for r in scenario.requests[spawned:]]
