"""get_client end to end against the fake model server: the session URL and
headers, the protocol check, the wait for resources, close, and the coroutine
machinery that drives it all from asyncio."""

import asyncio
import contextlib
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid
import warnings
from pathlib import Path

import pytest

import velmora_client
from fake_model_server import FakeModelServer
from sanitized import not_on_sanitized_build

ROOT = Path(__file__).resolve().parents[2]
SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


def upgrades(server):
    """Every connection that completed the upgrade, closed ones included."""
    return [c for c in server.connections if c.refused is None]


def hello(fingerprint, *events, when="connect"):
    return {"hello_text": fingerprint, "session_events": list(events) or [{"session_id": SESSION}], "events_when": when}


@pytest.fixture
def clean_env(monkeypatch):
    for name in ("QUENLITH_API_KEY", "QUENLITH_PROJECT", "QUENLITH_COMPUTE_POOL", "QUENLITH_JOB_ID", "CF_ACCESS_TOKEN"):
        monkeypatch.delenv(name, raising=False)


async def test_happy_path(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1)
        assert client.session_id() == SESSION
        assert repr(client) == (
            f"VelmoraClient(uri={server.url}/api/v1/recipe?project=default&compute_pool=default"
            f"&ttl_after_disconnect_s=30&num_gpus=1, session_id={SESSION})"
        )
        # The first data message of the session is the JobRequest event. The
        # session id may come before the server has read it: wait for it.
        await server.wait_for(lambda s: s.data_frames())
        first = server.data_frames()[0]
        assert first.variant == "Event" and first.seq == 1 and first.event == {"JobRequest": {"num_gpus": 1}}
        start = time.monotonic()
        await asyncio.to_thread(client.close)
        assert time.monotonic() - start < 10
        assert [f.variant for f in server.data_frames()][-1] == "Closed"


@pytest.mark.parametrize(
    "kwargs, query",
    [
        ({}, "project=default&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=2"),
        ({"ttl_after_disconnect_s": None}, "project=default&compute_pool=default&num_gpus=2"),
        (
            {"project": "p a&b=c", "compute_pool": "gpu", "job_id": "j", "ttl_after_disconnect_s": 5, "name": "n"},
            "project=p+a%26b%3Dc&compute_pool=gpu&job_id=j&ttl_after_disconnect_s=5&name=n&num_gpus=2",
        ),
    ],
)
async def test_session_query(fingerprint, clean_env, kwargs, query):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 2, **kwargs)
        assert upgrades(server)[0].path == "/api/v1/recipe?" + query
        del client


async def test_a_blank_in_the_address_query_is_encoded(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url + "/?a b&c=\"ä\"", 1, ttl_after_disconnect_s=None)
        assert upgrades(server)[0].path == (
            "//api/v1/recipe?a%20b&c=%22%C3%A4%22&project=default&compute_pool=default&num_gpus=1"
        )
        del client


async def test_an_international_host_is_read_as_the_control_plane_reads_it(clean_env, capfd):
    # The same host passes both clients' URL parsing; the session then tries
    # to connect (and fails to resolve) rather than refusing the address.
    plane = velmora_client.ControlPlaneClient("http://\u2603.example:1", "t", "p")
    assert repr(plane) == "ControlPlaneClient(api_endpoint=http://xn--n3h.example:1/, project=p)"
    task = asyncio.ensure_future(velmora_client.get_client("ws://\u2603.example:1", 1))
    out = ""
    async with asyncio.timeout(20):
        while "error while trying to connect" not in out:
            assert not task.done(), task.exception()
            await asyncio.sleep(0.05)
            out += capfd.readouterr().out
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "Client trying to connect to ws://xn--n3h.example:1/api/v1/recipe?project=default" in out
    assert "InvalidUri" not in out


@pytest.mark.parametrize(
    "headers, api_key, expected",
    [
        (None, None, [("user-agent", "velmora-client/0.1.0")]),
        ({"user-agent": "mine", "x-a": "1"}, "k", [("user-agent", "mine"), ("x-a", "1"), ("Authorization", "Bearer k")]),
        # A header the caller names replaces the client's own one (names compare without case).
        ({"User-Agent": "mine"}, None, [("User-Agent", "mine")]),
        ({"authorization": "Bearer other"}, "k", [("authorization", "Bearer other"), ("user-agent", "velmora-client/0.1.0")]),
        # Every caller entry goes out, two that differ only in case too (the
        # request keeps fields of one name together, in the order given).
        ({"x-a": "1", "X-A": "2"}, None, [("X-A", "2"), ("x-a", "1"), ("user-agent", "velmora-client/0.1.0")]),
        ({"Authorization": "Bearer a", "authorization": "Bearer b"}, "k",
         [("Authorization", "Bearer a"), ("authorization", "Bearer b"), ("user-agent", "velmora-client/0.1.0")]),
    ],
)
async def test_upgrade_headers(fingerprint, clean_env, headers, api_key, expected):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, api_key=api_key, default_headers=headers)
        sent = [(k, v) for k, v in upgrades(server)[0].headers if k.lower() in {"user-agent", "x-a", "authorization"}]
        assert sent == expected
        protocol = [v for k, v in upgrades(server)[0].headers if k.lower() == "sec-websocket-protocol"]
        assert protocol == ["application/postcard"]
        del client


async def test_a_caller_host_replaces_the_built_in_one(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, default_headers={"HOST": "models.example"})
        assert [(k, v) for k, v in upgrades(server)[0].headers if k.lower() == "host"] == [("HOST", "models.example")]
        del client


async def test_a_caller_connection_header_goes_out_beside_the_handshake_one(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, default_headers={"Connection": "keep-alive"})
        sent = [(k, v.lower()) for k, v in upgrades(server)[0].headers if k.lower() in {"connection", "upgrade"}]
        assert sent == [("Upgrade", "websocket"), ("Connection", "upgrade"), ("Connection", "keep-alive")]
        del client


@pytest.mark.parametrize(
    "kwargs, text",
    [
        # The handshake's own fields: a second one can only break the upgrade.
        *(({"default_headers": {name: "x"}}, f'^WebSocketError: HTTP error: the header "{name}" belongs to the WebSocket handshake and cannot be set$')
          for name in ("Sec-WebSocket-Key", "sec-websocket-version", "UPGRADE", "Sec-WebSocket-Protocol",
                       "Sec-WebSocket-Extensions")),
        ({"api_key": "tok\r\nX-Injected: yes"}, "failed to parse header value"),
        ({"default_headers": {"x-a": "1\r\n\r\nGET /smuggled HTTP/1.1"}}, "failed to parse header value"),
        ({"default_headers": {"x-a": "nul\x00"}}, "failed to parse header value"),
        ({"default_headers": {"x a": "1"}}, "invalid HTTP header name"),
    ],
)
async def test_a_header_that_cannot_be_sent_fails_at_once(fingerprint, clean_env, kwargs, text):
    async with FakeModelServer(hello(fingerprint)) as server:
        with pytest.raises(velmora_client.VelmoraError, match=text):
            async with asyncio.timeout(10):
                await velmora_client.get_client(server.url, 1, **kwargs)
        assert upgrades(server) == []


async def test_cf_access_token_replaces_header(fingerprint, clean_env, monkeypatch):
    monkeypatch.setenv("CF_ACCESS_TOKEN", "tok")
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, default_headers={"cf-access-token": "old"})
        assert ("cf-access-token", "tok") in upgrades(server)[0].headers
        assert ("cf-access-token", "old") not in upgrades(server)[0].headers
        del client


async def test_env_fallbacks(fingerprint, clean_env, monkeypatch):
    monkeypatch.setenv("QUENLITH_PROJECT", "")
    monkeypatch.setenv("QUENLITH_COMPUTE_POOL", "pool")
    monkeypatch.setenv("QUENLITH_JOB_ID", "job")
    monkeypatch.setenv("QUENLITH_API_KEY", "secret")
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, project=None)
        assert upgrades(server)[0].path == (
            "/api/v1/recipe?project=&compute_pool=pool&job_id=job&ttl_after_disconnect_s=30&num_gpus=1"
        )
        assert ("Authorization", "Bearer secret") in upgrades(server)[0].headers
        del client


@pytest.mark.parametrize(
    "scenario, text",
    [
        (
            {"hello_text": "0" * 40},
            "Cannot establish connection: mismatch between the velmora client protocol (hash={fp}) and the velmra "
            "server (hash=" + "0" * 40 + "). The user might want to update its velmora client. ",
        ),
        (
            {"on_connect": [{"log": "hi"}]},
            "protocol error: the server should first send its version of the protocol. Something different was received",
        ),
        ({"hello_text": "{fp}", "session_events": [{"log": "a"}, {"error": "no gpus"}]}, "no gpus"),
        ({"refuse": {"status": 401, "body": "denied"}}, "Connection closed while waiting for resources"),
    ],
)
async def test_start_failures(fingerprint, clean_env, scenario, text):
    scenario = json.loads(json.dumps(scenario).replace("{fp}", fingerprint))
    async with FakeModelServer(scenario) as server:
        with pytest.raises(velmora_client.VelmoraError) as err:
            await asyncio.wait_for(velmora_client.get_client(server.url, 1), 20)
        assert str(err.value) == text.replace("{fp}", fingerprint)
        assert err.value.args == (str(err.value),)


async def test_reconnection_adds_session_id_once(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1)
        for n in (2, 3):
            server.cut()
            await server.wait_for(lambda s: len(upgrades(s)) >= n, timeout=10)
        paths = [c.path for c in upgrades(server)]
        base = "/api/v1/recipe?project=default&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=1"
        assert paths == [base, f"{base}&session_id={SESSION}&job_id={SESSION}", f"{base}&session_id={SESSION}&job_id={SESSION}"]
        del client


async def test_reconnection_with_job_id_adds_only_session_id(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        client = await velmora_client.get_client(server.url, 1, job_id="j", ttl_after_disconnect_s=None)
        server.cut()
        await server.wait_for(lambda s: len(upgrades(s)) >= 2, timeout=10)
        assert upgrades(server)[1].path.endswith(f"&job_id=j&num_gpus=1&session_id={SESSION}")
        del client


async def test_coroutine_semantics(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        coro = velmora_client.get_client(server.url, 1)
        assert type(coro).__name__ == "Coroutine"
        assert coro.__qualname__ == "get_client" and coro.__name__ == "get_client"
        # Nothing happens before the first drive. There is no event to wait for
        # when nothing must happen: this gives a started coroutine time to connect.
        await asyncio.sleep(0.2)
        assert upgrades(server) == []
        client = await coro
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro
        del client


def outcome(task):
    if not task.done():
        return "pending"
    if task.cancelled():
        return "cancelled"
    exc = task.exception()
    return "value" if exc is None else f"{type(exc).__name__}: {exc}"


async def settle(*tasks):
    await asyncio.wait(tasks, timeout=10)  # a task left pending is the fault looked for: no hang
    return [outcome(t) for t in tasks]


async def wrapped_in_two_tasks(coro):
    return await settle(asyncio.ensure_future(coro), asyncio.ensure_future(coro))


async def awaited_while_a_task_drives_it(coro):
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(0)  # the task drives it once and waits

    async def await_it():
        return await coro

    return await settle(asyncio.ensure_future(await_it()), task)


async def thrown_into_after_it_finished(coro):
    await coro
    with pytest.raises(BaseException) as e:
        coro.throw(ValueError("late"))
    return [f"{type(e.value).__name__}: {e.value}", coro.close()]


async def sent_to_twice_outside_a_task(coro):
    first = coro.send(None)  # a loop future, which nothing has taken
    with pytest.raises(BaseException) as e:
        coro.send(None)
    coro.close()
    return [type(first).__name__, f"{type(e.value).__name__}: {e.value}"]


REUSED = "RuntimeError: cannot reuse already awaited coroutine"


@pytest.mark.parametrize(
    "scenario, expected",
    [
        (wrapped_in_two_tasks, ["value", REUSED]),
        (awaited_while_a_task_drives_it, ["RuntimeError: coroutine is being awaited already", "value"]),
        (thrown_into_after_it_finished, [REUSED, None]),
        (sent_to_twice_outside_a_task, ["Future", "RuntimeError: await wasn't used with future"]),
    ],
)
async def test_shared_coroutine_behaves_as_a_python_one(fingerprint, clean_env, scenario, expected):
    async def python_coroutine():
        await asyncio.sleep(0.05)
        return object()

    assert await scenario(python_coroutine()) == expected
    async with FakeModelServer(hello(fingerprint)) as server:
        assert await scenario(velmora_client.get_client(server.url, 1)) == expected
        gc.collect()  # the client goes while its server still runs


# How a coroutine object ends, for the warning about a forgotten await. Each takes
# a maker so that no caller's reference outlives the scenario.
async def dropped(make):
    make()


async def awaited(make):
    await make()


async def closed(make):
    make().close()


async def thrown_into(make):
    with pytest.raises(ValueError):
        make().throw(ValueError("stop"))


async def cancelled_before_its_first_step(make):
    task = asyncio.ensure_future(make())
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


async def cancelled_while_waiting(make):
    task = asyncio.ensure_future(make())
    await asyncio.sleep(0)
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)


async def driven_once_and_dropped(make):
    coro = make()
    with contextlib.suppress(StopIteration):  # one that needs no wait is done at once
        coro.send(None)
    del coro


async def python_coroutine():
    await asyncio.sleep(0.05)


async def never_awaited_warnings(scenario, make):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        await scenario(make)
        gc.collect()
    return [(w.category, str(w.message), w.filename) for w in caught]


@pytest.mark.parametrize(
    "scenario, warns",
    [
        (dropped, True),
        (awaited, False),
        (closed, False),
        (thrown_into, False),
        (cancelled_before_its_first_step, False),
        (cancelled_while_waiting, False),
        (driven_once_and_dropped, False),
    ],
)
async def test_a_forgotten_await_warns_as_for_a_python_coroutine(fingerprint, clean_env, scenario, warns):
    def expected(qualname):
        return [(RuntimeWarning, f"coroutine '{qualname}' was never awaited", __file__)] if warns else []

    assert await never_awaited_warnings(scenario, python_coroutine) == expected("python_coroutine")
    assert await never_awaited_warnings(
        scenario, lambda: velmora_client.StringThread.from_fragments([("user", [{"type": "text", "text": "hi"}])])
    ) == expected("StringThread.from_fragments")
    async with FakeModelServer(hello(fingerprint)) as server:
        assert await never_awaited_warnings(
            scenario, lambda: velmora_client.get_client(server.url, 1)
        ) == expected("get_client")


# A warning filter that makes the warning an error: nothing can raise it where the
# object goes, so it is reported as unraisable and the program goes on.
def test_a_forgotten_await_under_warnings_as_errors():
    script = textwrap.dedent("""
        import velmora_client
        velmora_client.get_client("ws://127.0.0.1:9", 1)
        try:
            raise KeyError("kept")
        except KeyError:
            velmora_client.StringThread.from_fragments([])
            print(repr(__import__("sys").exception()))
        print("went on")
    """)
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", script],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["KeyError('kept')", "went on"]
    reports = [line for line in done.stderr.splitlines() if line.startswith(("Exception ignored", "RuntimeWarning"))]
    assert reports == [
        "Exception ignored in: <builtins.Coroutine object at " + reports[0].rsplit(" ", 1)[1],
        "RuntimeWarning: coroutine 'get_client' was never awaited",
        "Exception ignored in: <builtins.Coroutine object at " + reports[2].rsplit(" ", 1)[1],
        "RuntimeWarning: coroutine 'StringThread.from_fragments' was never awaited",
    ]


def test_a_coroutine_kept_by_the_unraisable_hook_stays_usable_and_warns_once(monkeypatch):
    kept = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: kept.append(report.object))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        velmora_client.get_client("ws://127.0.0.1:9", 1)
        warnings.simplefilter("always")
        (coro,) = kept
        assert coro.__qualname__ == "get_client"
        # Its body went with the warning: as closed.
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        kept.clear()
        del coro
        gc.collect()
    assert caught == []


async def test_cancellation_releases_the_start(clean_env):
    # The server never sends its fingerprint: the start waits until cancelled.
    async with FakeModelServer({"session_events": []}) as server:
        task = asyncio.ensure_future(velmora_client.get_client(server.url, 1))
        await server.wait_for(lambda s: len(upgrades(s)) >= 1, timeout=10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        del task
        gc.collect()


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        (("ws://x", "a"), {}, TypeError, "argument 'num_gpus': 'str' object cannot be interpreted as an integer"),
        (("ws://x",), {}, TypeError, "get_client() missing 1 required positional argument: 'num_gpus'"),
        ((1, 1), {}, TypeError, "argument 'addr': 'int' object cannot be converted to 'PyString'"),
        (("ws://x", -1), {}, OverflowError, "argument 'num_gpus': can't convert negative int to unsigned"),
        (("ws://x", 1), {"bogus": 1}, TypeError, "get_client() got an unexpected keyword argument 'bogus'"),
        (("ws://x", 1), {"addr": "y"}, TypeError, "get_client() got multiple values for argument 'addr'"),
        (("ws://x", 1), {"default_headers": [1]}, TypeError, "argument 'default_headers': 'list' object cannot be converted to 'PyDict'"),
        (("ws://x", 1), {"ttl_after_disconnect_s": -5}, OverflowError, "argument 'ttl_after_disconnect_s': can't convert negative int to unsigned"),
        # A lone surrogate cannot be UTF-8: the encoder's error, naming the argument, with the original as cause.
        (("ws://\ud800", 1), {}, TypeError,
         "argument 'addr': 'utf-8' codec can't encode character '\\ud800' in position 5: surrogates not allowed"),
        (("ws://x", 1), {"default_headers": {"k": "\udcff"}}, TypeError,
         "argument 'default_headers': 'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
    ],
)
def test_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as err:
        velmora_client.get_client(*args, **kwargs)
    assert type(err.value) is exc and str(err.value) == text
    if "surrogates" in text:
        assert isinstance(err.value.__cause__, UnicodeEncodeError)


def test_module_surface():
    assert velmora_client.DEFAULT_MAX_DRAFT_STEPS == 1024
    assert velmora_client.VelmoraError.__bases__ == (Exception,)
    assert velmora_client.VelmoraError.__module__ == "velmora_client"
    assert velmora_client.get_client.__text_signature__ == (
        "(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, default_headers=None, "
        "ttl_after_disconnect_s=..., name=None)"
    )
    assert velmora_client.get_client.__module__ == "velmora_client"
    methods = velmora_client.VelmoraClient
    assert methods.close.__text_signature__ == "($self)"
    assert methods.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
    assert velmora_client.utils.uuid_v7.__text_signature__ == "()"
    assert repr(velmora_client.VelmoraClient) == "<class 'builtins.VelmoraClient'>"
    with pytest.raises(TypeError):
        velmora_client.VelmoraClient()
    a, b = velmora_client.utils.uuid_v7(), velmora_client.utils.uuid_v7()
    assert len(a) == 36 and a[14] == "7" and a != b and uuid.UUID(a).version == 7


def test_import_starts_no_thread():
    code = "import threading, os; n = len(os.listdir('/proc/self/task')); import velmora_client; print(n, len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    assert out[0] == out[1]


async def test_close_keeps_other_threads_running(fingerprint, clean_env):
    # close blocks its caller until the server answers the client's Closed (the
    # C++ session tests cover the limit of that wait). Meanwhile the interpreter
    # lock must stay free for Python threads (a ticker, and the one that makes
    # the server answer) and for the runtime threads that take the answer.
    server = ServerProcess({**hello(fingerprint), "answer_closed": False})
    try:
        client = await velmora_client.get_client(server.url, 1)
        with Ticker() as ticker:

            def answer():
                server.wait_for(lambda events: "Closed" in data_variants(events))
                seen = time.monotonic()
                deadline = seen + 10
                while ticker.count_between(seen, float("inf")) < 5 and time.monotonic() < deadline:
                    time.sleep(0.01)
                server.send([{"closed": {}}])

            answerer = threading.Thread(target=answer)
            answerer.start()
            start = time.monotonic()
            client.close()  # on the loop thread, on purpose: nothing else needs the loop here
            end = time.monotonic()
            answerer.join()
        assert end - start < 10
        assert ticker.count_between(start, end) >= 5
    finally:
        server.close()


def close_twice(client):
    client.close()
    client.close()


def close_inside_with(client):
    with client:
        client.close()


@pytest.mark.parametrize("closing", [close_twice, close_inside_with])
async def test_a_closed_session_closes_again_at_once(fingerprint, clean_env, closing):
    # The second close used to wait the whole close limit (32 s) for an end
    # signal the first one had consumed.
    server = ServerProcess(hello(fingerprint))
    try:
        client = await velmora_client.get_client(server.url, 1)
        start = time.monotonic()
        closing(client)
        assert time.monotonic() - start < 10
    finally:
        server.close()


def test_credentials_never_logged(fingerprint, tmp_path):
    # The bearer token, and a user and password in the address.
    script = textwrap.dedent(
        f"""
        import asyncio, sys
        sys.path.insert(0, {str(ROOT / 'tests' / 'support')!r})
        import velmora_client
        from fake_model_server import FakeModelServer
        async def main():
            async with FakeModelServer({{"hello_text": {fingerprint!r}, "session_events": [{{"session_id": {SESSION!r}}}]}}) as s:
                url = s.url.replace("://", "://user:s3cret@")
                c = await velmora_client.get_client(url, 1, api_key="TOPSECRET-123")
                print("repr:", repr(c))
                print("origin:", s.url.replace("://", "://***@"))
                await asyncio.to_thread(c.close)
        asyncio.run(main())
        """
    )
    env = {**os.environ, "QUENLITH_LOGGING_LEVEL": "trace", "NO_COLOR": "1"}
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "Resource acquired: session id = " + SESSION in r.stdout
    shown = next(line for line in r.stdout.splitlines() if line.startswith("origin: "))[len("origin: "):]
    assert "Client trying to connect to " + shown + "/api/v1/recipe?" in r.stdout
    assert "repr: VelmoraClient(uri=" + shown + "/api/v1/recipe?" in r.stdout
    assert "TOPSECRET" not in r.stdout + r.stderr
    assert "s3cret" not in r.stdout + r.stderr


@pytest.mark.parametrize(
    "level, expect_info, expect_ignoring",
    [(None, True, False), ("", False, False), ("debug,vintu=loud", True, True)],
)
def test_logging_filter_from_environment(fingerprint, level, expect_info, expect_ignoring):
    script = textwrap.dedent(
        f"""
        import asyncio, sys
        sys.path.insert(0, {str(ROOT / 'tests' / 'support')!r})
        import velmora_client
        from fake_model_server import FakeModelServer
        async def main():
            async with FakeModelServer({{"hello_text": {fingerprint!r}, "session_events": [{{"session_id": {SESSION!r}}}]}}) as s:
                c = await velmora_client.get_client(s.url, 1)
                await asyncio.to_thread(c.close)
        asyncio.run(main())
        """
    )
    env = {k: v for k, v in os.environ.items() if k not in ("QUENLITH_LOGGING_LEVEL", "LOG_LEVEL")}
    env["NO_COLOR"] = "1"
    if level is not None:
        env["QUENLITH_LOGGING_LEVEL"] = level
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert ("Resource acquired" in r.stdout) == expect_info
    assert ("ignoring `vintu=loud`" in r.stderr) == expect_ignoring
    assert "\x1b[" not in r.stdout


def make_ca_and_server_cert(tmp_path, host="127.0.0.1"):
    """A test CA and a server certificate for `host`, written as PEM files."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velmora test CA")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(host))]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    ca_file, cert_file, key_file = tmp_path / "ca.pem", tmp_path / "server.pem", tmp_path / "server.key"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return ca_file, cert_file, key_file


@pytest.mark.parametrize("trusted", [True, False])
async def test_wss_with_test_ca(fingerprint, clean_env, monkeypatch, tmp_path, trusted):
    import ssl

    ca_file, cert_file, key_file = make_ca_and_server_cert(tmp_path)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert_file, key_file)
    if trusted:
        monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "no-such-bundle.pem"))
    async with FakeModelServer(hello(fingerprint), ssl_context=ctx) as server:
        assert server.url.startswith("wss://")
        task = asyncio.ensure_future(velmora_client.get_client(server.url, 1))
        if trusted:
            client = await asyncio.wait_for(task, 20)
            assert client.session_id() == SESSION
            await asyncio.to_thread(client.close)
        else:
            # An untrusted certificate never gets a session: the channel keeps retrying.
            await server.wait_for(lambda s: s.tcp_connections >= 2, timeout=10)
            assert not task.done()
            assert upgrades(server) == []
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task


class ServerProcess:
    """The fake server in a child process, so that tests can block their own
    event loop while the server keeps answering."""

    def __init__(self, scenario):
        script = ROOT / "tests" / "support" / "fake_model_server.py"
        self.proc = subprocess.Popen(
            [sys.executable, str(script), "--scenario", json.dumps(scenario)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        line = self.proc.stdout.readline().split()
        assert line[0] == "PORT", line
        self.url = f"ws://127.0.0.1:{line[1]}"

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def send(self, messages):
        assert self.command({"cmd": "send", "messages": messages}) == "OK"

    def events(self):
        line = self.command({"cmd": "dump"})
        assert line.startswith("EVENTS "), line
        return json.loads(line[len("EVENTS "):])

    def wait_for(self, predicate, timeout=10):
        """Polls the recorded traffic until predicate(events) holds."""
        deadline = time.monotonic() + timeout
        while not predicate(self.events()):
            assert time.monotonic() < deadline, "fake model server: condition not met in time"
            time.sleep(0.01)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)


def data_variants(events):
    """The variants of the client's data frames in a server process's recorded traffic."""
    return [
        r["frame"]["variant"]
        for c in events["connections"]
        for r in c["received"]
        if r.get("frame") and r["frame"].get("type") == "Data"
    ]


class Ticker:
    """A Python thread that must keep running while the loop thread blocks."""

    def __enter__(self):
        self.ticks, self.stop = [], threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()
        return self

    def _run(self):
        while not self.stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def count_between(self, a, b):
        return len([t for t in self.ticks if a <= t <= b])


@pytest.mark.parametrize("how", ["close", "with", "last share"])
async def test_blocking_waits_release_the_interpreter(fingerprint, clean_env, how):
    server = ServerProcess(hello(fingerprint))
    try:
        client = await velmora_client.get_client(server.url, 1)
        with Ticker() as ticker:
            start = time.monotonic()
            if how == "close":
                client.close()
            elif how == "with":
                with client as c:
                    assert c is client
            else:
                del client
                gc.collect()
            end = time.monotonic()
        assert end - start < 10
        # The ticker ran while this thread waited (when the wait was long enough to see).
        if end - start > 0.1:
            assert ticker.count_between(start, end) > 0
    finally:
        server.close()


def test_wrong_receiver():
    # The interpreter's method descriptor refuses a foreign receiver before the method runs.
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        velmora_client.VelmoraClient.session_id(object())


async def test_exit_during_close_is_already_borrowed(fingerprint, clean_env):
    # close() holds a shared borrow while it waits (here for a server that never
    # confirms); __exit__ needs the client alone.
    server = ServerProcess({**hello(fingerprint), "answer_closed": False})
    try:
        client = await velmora_client.get_client(server.url, 1)
        closing = threading.Thread(target=client.close, daemon=True)
        closing.start()
        # The client's Closed reaches the server once close() holds its borrow.
        server.wait_for(lambda events: "Closed" in data_variants(events))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            client.__exit__(None, None, None)
        assert client.session_id() == SESSION  # a shared borrow still works
        server.send([{"closed": {}}])
        closing.join(10)
        assert not closing.is_alive()
    finally:
        server.close()


def test_ctrl_c_during_close_is_raised_at_once(fingerprint, clean_env):
    # The server never confirms the client's Closed, so close() would wait its
    # whole limit (32 s). Ctrl-C must reach the caller while the close goes on
    # in the background; the process then ends once the server confirms.
    server = ServerProcess({**hello(fingerprint), "answer_closed": False})
    script = textwrap.dedent(
        f"""
        import asyncio, os, signal, sys, threading, time
        import velmora_client
        client = asyncio.run(velmora_client.get_client({server.url!r}, 1))
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            client.close()
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start, flush=True)
        """
    )
    try:
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
        try:
            words = []
            for line in child.stdout:  # the log shares stdout
                if line.startswith(("interrupted", "returned")):
                    words = line.split()
                    break
            assert words and words[0] == "interrupted", words
            assert float(words[1]) < 10
            server.wait_for(lambda events: "Closed" in data_variants(events))
            server.send([{"closed": {}}])
            assert child.wait(timeout=30) == 0
        finally:
            child.kill()
            child.wait()
    finally:
        server.close()


# ---------------------------------------------------------------------------
# Abandoned starts

async def _fails(server, start):
    with pytest.raises(velmora_client.VelmoraError):
        await asyncio.wait_for(start, 20)


def _cancel_when(reached):
    async def abandon(server, start):
        task = asyncio.ensure_future(start)
        await server.wait_for(reached, timeout=10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    return abandon


def _last_received(server):
    accepted = upgrades(server)
    return [r.frame for r in accepted[-1].received if r.frame is not None] if accepted else []


ABANDONED = [
    ("wrong fingerprint", {"hello_text": "0" * 40}, _fails),
    ("server error", {"hello_text": "{fp}", "session_events": [{"error": "no gpus"}]}, _fails),
    ("refused", {"refuse": {"status": 403}}, _fails),
    ("cancelled before the first drive", {"hello_text": "{fp}"}, _cancel_when(lambda s: True)),
    ("cancelled waiting for the fingerprint", {},
     _cancel_when(lambda s: any(f.type == "Data" for f in _last_received(s)))),
    ("cancelled waiting for resources", {"hello_text": "{fp}", "session_events": [{"log": "queued"}]},
     _cancel_when(lambda s: any(f.type == "Ack" for f in _last_received(s)))),
    ("server Closed before the session id", {"hello_text": "{fp}", "on_connect": [{"closed": {}}]},
     _cancel_when(lambda s: len(upgrades(s)) >= 2)),
]


@pytest.mark.parametrize("how, scenario, abandon", ABANDONED, ids=[case[0] for case in ABANDONED])
async def test_abandoned_starts_end_their_connection_at_once(fingerprint, clean_env, how, scenario, abandon):
    # The runtime of a start that fails or is cancelled goes with it: whatever
    # state the channel was in, the server must see the TCP connection end.
    scenario = json.loads(json.dumps(scenario).replace("{fp}", fingerprint))
    async with FakeModelServer({**scenario, "session_per_connection": True}) as server:
        for _ in range(30):
            await abandon(server, velmora_client.get_client(server.url, 1))
            await server.wait_for(lambda s: s.tcp_open == 0, timeout=1)


# A child interpreter that opens a session with its descriptors used up: with
# "none" before get_client, with "retry" between two attempts, when the parent
# says so on stdin ("fill", then "free").
NO_DESCRIPTOR_CHILD = textwrap.dedent(
    """
    import asyncio, errno, os, resource, sys, threading
    import velmora_client

    fds = []

    def fill():
        try:
            while True:
                fds.append(os.open(os.devnull, os.O_RDONLY))
        except OSError as e:
            assert e.errno == errno.EMFILE, e

    # The socket of a refused attempt may be closed a moment after the refusal
    # is logged: whatever comes free is taken again until the parent says so.
    keep_full = threading.Event()

    def top_up():
        while not keep_full.wait(0.005):
            fill()

    async def main(url, mode):
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        loop = asyncio.get_running_loop()
        if mode == "none":
            fill()
        start = asyncio.ensure_future(asyncio.wait_for(velmora_client.get_client(url, 1), 30))
        if mode == "retry":
            for word in ("fill", "free"):
                line = await loop.run_in_executor(None, sys.stdin.readline)
                assert line.strip() == word, line
                if word == "fill":
                    fill()
                    filler = threading.Thread(target=top_up)
                    filler.start()
                else:
                    keep_full.set()
                    filler.join()
                    while fds:
                        os.close(fds.pop())
                print(word.upper(), flush=True)
        try:
            client = await start
            print("OPENED", client.session_id(), flush=True)
        except velmora_client.VelmoraError as e:
            print("FAILED", type(e).__name__, e, flush=True)
        while fds:
            os.close(fds.pop())

    asyncio.run(main(*sys.argv[1:]))
    """
)


# UBSan tests the object of each virtual call by copying it through a pipe;
# with no descriptor left it cannot, and (built not to recover) aborts there.
no_descriptor_test = not_on_sanitized_build("the sanitizer's own check needs descriptors")


async def _no_descriptor_child(server, mode):
    """Runs the child against `server`; returns its output, each line once the
    parent has answered it."""
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", NO_DESCRIPTOR_CHILD, server.url, mode,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, out_of_files = [], 0
    try:
        async with asyncio.timeout(60):
            while line := (await child.stdout.readline()).decode():
                lines.append(line)
                if mode == "retry" and "connection failed with HTTP 503" in line:
                    child.stdin.write(b"fill\n")
                if mode == "retry" and "error while trying to connect: WebSocketError: Too many open files" in line:
                    out_of_files += 1
                    if out_of_files == 2:  # retried once already: give the descriptors back
                        child.stdin.write(b"free\n")
            assert await child.wait() == 0, "".join(lines)
    except TimeoutError:
        child.kill()
        await child.wait()
        pytest.fail("the child hung; it said:\n" + "".join(lines))
    return "".join(lines)


@no_descriptor_test
async def test_no_descriptor_for_the_runtime_fails_get_client_at_once(fingerprint, clean_env):
    async with FakeModelServer(hello(fingerprint)) as server:
        outs = await asyncio.gather(*(_no_descriptor_child(server, "none") for _ in range(3)))
        for out in outs:
            # The session's runtime cannot make its event poller: the caller hears why.
            assert "FAILED VelmoraError [Errno 24] cannot create the runtime's event poller: Too many open files\n" in out, out
            assert "Client trying to connect" not in out
        assert server.connections == []


@no_descriptor_test
async def test_no_descriptor_for_an_attempt_is_named_and_retried(fingerprint, clean_env):
    # The first attempt is refused with 503, so the runtime is up and waiting
    # to retry when the child uses its last descriptor.
    async def run():
        async with FakeModelServer({**hello(fingerprint), "refuse": {"status": 503, "times": 1}}) as server:
            out = await _no_descriptor_child(server, "retry")
            assert f"OPENED {SESSION}\n" in out, out
            assert out.count("error while trying to connect: WebSocketError: Too many open files") >= 2, out
            assert "Operation canceled" not in out
            assert [c.refused for c in server.connections] == [503, None]

    await asyncio.gather(*(run() for _ in range(3)))
