"""Exit paths of a process that uses the module: a recipe may end while a session
is open or while a get_client is still on its way, and the interpreter then
finalizes with runtime threads still working. Every such exit must be clean.

Each case runs in many child interpreters, several at a time, because the
faults here are races between a runtime thread and the interpreter's shutdown."""

import contextlib
import os
import textwrap

import pytest

import child_interpreter
from conftest import options, spawning_scenario
from control_plane_server import ControlPlane, Reply
from fake_model_server import FakeModelServer

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
RUNS = int(os.environ.get("VELMORA_EXIT_RUNS", "60"))
PARALLEL = 6

# Each case: how many servers the child gets (URLS; a fake server serves one
# session), the child's code, which prints "ok" on a line of its own once it
# reached its exit point, and optionally code that runs before the module is
# imported. The child also has a plain-HTTP control plane at CONTROL_PLANE,
# which answers every call after a short delay.
CASES = {
    # A session opened and never closed; a second get_client made but never awaited.
    "open_session": (1, """
        CLIENT = asyncio.run(velmora_client.get_client(URLS[0], 1))
        PENDING = velmora_client.get_client(URLS[0], 1)
        print("ok", flush=True)
    """),
    # A get_client driven on another thread, still pending (or just finishing)
    # while the main thread exits: its wake-up races the finalization.
    "pending_get_client": (1, """
        import threading
        started = threading.Event()
        async def connect():
            started.set()
            return await velmora_client.get_client(URLS[0], 1)
        threading.Thread(target=lambda: asyncio.run(connect()), daemon=True).start()
        started.wait()
        time.sleep(random.random() * 0.02)
        print("ok", flush=True)
    """),
    # Models held at exit, one being spawned on another thread: each held model is
    # released on the server while the process ends.
    "live_models": (1, """
        import threading
        async def spawn(name):
            fut = await CLIENT.model("m").spawn_inference_with_progress(name)
            return fut, await fut.get()
        CLIENT = asyncio.run(velmora_client.get_client(URLS[0], 1))
        HELD = asyncio.run(spawn("held"))
        threading.Thread(target=lambda: asyncio.run(spawn("late")), daemon=True).start()
        time.sleep(random.random() * 0.02)
        print("ok", flush=True)
    """),
    # Several sessions finishing at once, on several threads, while the interpreter goes down.
    "sessions_finishing": (4, """
        import threading
        async def connect(url):
            return await velmora_client.get_client(url, 1)
        for url in URLS:
            threading.Thread(target=lambda url=url: asyncio.run(connect(url)), daemon=True).start()
        time.sleep(random.random() * 0.03)
        print("ok", flush=True)
    """),
    # Replies waking a loop while the interpreter goes down, through
    # call_soon_threadsafe (the loop takes no readers), whose write lets the
    # interpreter lock go for a while: the runtime thread that wakes the loop
    # asks for the lock again from inside that Python code.
    "wake_up_letting_the_lock_go": (0, """
        class Loop(asyncio.SelectorEventLoop):
            def add_reader(self, *args, **kwargs):
                raise NotImplementedError

            def _write_to_self(self):
                time.sleep(0.02)
                super()._write_to_self()
        cp = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        loop = Loop()
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(cp.get_model_config("k"))
        except velmora_client.VelmoraError:
            pass  # (the server answers something else)
        PENDING = [loop.create_task(cp.get_model_config("k")) for _ in range(100)]
        loop.run_until_complete(asyncio.sleep(random.random() * 0.05))
        print("ok", flush=True)
    """),
    # Threads dropping never-awaited coroutines, each drop writing its warning, while
    # the interpreter goes down: a warning may be on its way out when it does.
    "dropping_unawaited": (1, """
        import threading, warnings
        warnings.simplefilter("always")
        def drop():
            while True:
                velmora_client.get_client(URLS[0], 1)
                velmora_client.StringThread.from_fragments([])
        for _ in range(2):
            threading.Thread(target=drop, daemon=True).start()
        time.sleep(random.random() * 0.02)
        print("ok", flush=True)
    """),
    # Job heartbeats that cannot be stopped, still in their first wait at exit.
    "heartbeat_waiting": (0, """
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        c.job_heartbeat(JOB, 0)
        c.job_heartbeat(JOB, 1)
        del c
        print("ok", flush=True)
    """),
    # Job heartbeats sending without pause when the process ends, their calls in flight.
    "heartbeat_sending": (0, """
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        c.job_heartbeat(JOB, 0)
        c.job_heartbeat(JOB, 0)
        time.sleep(4.2 + random.random() * 0.3)
        print("ok", flush=True)
    """),
    # Large JPEGs loaded: their fields are encoded by helper threads that stay
    # for the next image, idle at exit, while another thread is still loading
    # and writing them to JSON.
    "image_encoding": (0, """
        import base64, io, threading
        from PIL import Image
        buf = io.BytesIO()
        Image.effect_noise((1024, 768), 64).convert("RGB").save(buf, "JPEG")
        url = "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode()
        def load():
            turns = [("user", [{"type": "image", "url": url}])]
            return asyncio.run(velmora_client.StringThread.from_fragments(turns)).to_json()
        load()
        threading.Thread(target=lambda: [load() for _ in range(100)], daemon=True).start()
        time.sleep(random.random() * 0.05)
        print("ok", flush=True)
    """),
    # A sub-interpreter, kept until the process ends, that tries the module while
    # the main interpreter uses it; were it let in, the control-plane client it
    # leaves would meet the exit there.
    "subinterpreter": (0, """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        KEPT = interpreters.create()
        try:
            interpreters.run_string(KEPT, "import velmora_client\\n"
                                          "LEFT = velmora_client.ControlPlaneClient('http://127.0.0.1:9', 't', 'p')\\n")
        except Exception:
            pass  # the refusal itself is checked with the import
        print("ok", flush=True)
    """),
    # An atexit handler registered before the import runs after the module's own
    # exit hook, and reports the job's completion there: the call still works.
    "late_atexit_complete_job": (0, """
        CP = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
    """, """
        import atexit
        def report():
            CP.complete_job(JOB)
            print("ok", flush=True)
        atexit.register(report)
    """),
    # The same for the close of a session.
    "late_atexit_close": (1, """
        CLIENT = asyncio.run(velmora_client.get_client(URLS[0], 1))
    """, """
        import atexit
        def close():
            CLIENT.close()
            print("ok", flush=True)
        atexit.register(close)
    """),
    # Clients made and used only in such a handler: a job's report, an awaited
    # getter (whose reply does not parse here: it fails, but it ends), and a whole
    # session with a model spawned and released.
    "late_atexit_new_clients": (1, "", """
        import atexit
        def late():
            import velmora_client
            cp = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
            cp.complete_job(JOB)
            try:
                asyncio.run(cp.get_model_config("k"))
            except velmora_client.VelmoraError:
                pass
            async def spawn():
                client = await velmora_client.get_client(URLS[0], 1)
                fut = await client.model("m").spawn_inference_with_progress("late")
                return client, await fut.get()
            client, model = asyncio.run(spawn())
            del model
            client.close()
            print("ok", flush=True)
        atexit.register(late)
    """),
}

# A case that waits for the heartbeat's first send runs fewer times.
SLOW_CASES = {"heartbeat_sending": 4}


def child_script(body: str, before_import: str = "") -> str:
    return (
        "import asyncio, os, random, sys, time\nURLS = sys.argv[1:]\n"
        f"CONTROL_PLANE = os.environ['CONTROL_PLANE']\nJOB = {SESSION!r}\n" + textwrap.dedent(before_import)
        + "import velmora_client\n" + textwrap.dedent(body)
    )


async def run_child(script: str, urls, control_plane: str):
    return await child_interpreter.run_child(script, urls, {"CONTROL_PLANE": control_plane}, timeout=60)

@pytest.fixture(scope="module")
def control_plane():
    plane = ControlPlane().start()
    plane.graphql(Reply(200, '{"data":{"updateJobProgress":{"success":true}}}', delay=0.02))
    yield plane
    plane.stop()


@pytest.mark.parametrize("case", sorted(CASES))
async def test_exit_is_clean_every_time(fingerprint, control_plane, case):
    servers, *code = CASES[case]
    script = child_script(*code)
    runs = max(RUNS // SLOW_CASES.get(case, 1), 1)

    async def one():
        async with contextlib.AsyncExitStack() as stack:
            urls = []
            for _ in range(servers):
                server = await stack.enter_async_context(FakeModelServer(options(fingerprint, spawning_scenario())))
                urls.append(server.url)
            return await run_child(script, urls, control_plane.origin)

    results = await child_interpreter.run_all(one, runs, PARALLEL)
    failures = [(code, out, err) for code, out, err in results if code != 0 or "ok" not in out.splitlines()]
    assert not failures, f"{len(failures)} of {runs} runs failed; first: {failures[0]!r}"
