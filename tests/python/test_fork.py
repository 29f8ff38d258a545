"""A process that forks. The module keeps threads that outlive their work:
helpers that encode the fields of large images, and threads for the file work
of downloads. A child made by os.fork() has none of them, whatever they were
doing at the fork. The child must work as its parent does (same bytes), with
threads of its own, and never hang on a lock the fork left held or on a
thread that is not there.

The same holds for the runtimes of clients the parent opened: the child
has none of their threads (see the second half of this file).

Each case runs in child interpreters, several at a time, each forking many
times: the faults here are races between the fork and those threads."""

import contextlib
import os
import textwrap

import pytest

import child_interpreter
from conftest import options, spawning_scenario
from control_plane_server import ControlPlane, Reply, TestCA
from fake_model_server import FakeModelServer
from sanitized import not_on_sanitized_build

RUNS = 8
PARALLEL = 4
FORKS = 12

# The sanitizer's allocator (that of GCC 12) takes none of its own locks around
# fork(): a child that allocates while a thread of its parent was in malloc can
# wait for good on the allocator's lock that thread held. The cases below whose
# children make clients while the parent's threads allocate meet it often.
allocates_across_fork = not_on_sanitized_build(
    "the sanitizer's allocator keeps no lock across fork(): a child can hang on one a thread of its parent held")

# What each script below starts with: reaped(pid) waits for a forked child and
# returns its exit status; one that has not ended within 30 s is killed, and
# the script ends there, printing "a child hung".
REAP = """
import os, time

def reaped(pid):
    deadline = time.monotonic() + 30
    while not (done := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("a child hung", flush=True)
            os._exit(1)
        time.sleep(0.002)
    return os.waitstatus_to_exitcode(done[1])
"""

# Forks FORKS times; each child must return True from child_works() and
# exit within the deadline. Prints "ok" when all did.
FORK_LOOP = """
for _ in range(int(sys.argv[2])):
    time.sleep(random.random() * 0.005)  # the fork lands anywhere in the work
    pid = os.fork()
    if pid == 0:
        os._exit(0 if child_works() else 1)
    if reaped(pid) != 0:
        print("a child failed", flush=True)
        os._exit(1)
print("ok", flush=True)
"""

IMAGES = """
from PIL import Image

buf = io.BytesIO()
# Large enough for its field to be encoded on several threads.
Image.effect_noise((1024, 768), 64).convert("RGB").save(buf, "JPEG", quality=90)
URL = "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode()

def load():
    turns = [("user", [{"type": "image", "url": URL}])]
    return asyncio.run(velmora_client.StringThread.from_fragments(turns)).to_json()

def helpers():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names.count("velmora-image")

WANT = load()

def work():
    while True:
        load()

def child_works():
    return load() == WANT and load() == WANT and helpers() > 0
"""

DOWNLOADS = """
import http.server, tempfile

BODY = os.urandom(1 << 20)

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
ORIGIN = f"http://127.0.0.1:{server.server_address[1]}"
DIR = tempfile.mkdtemp()

def download():
    path = os.path.join(DIR, f"{os.getpid()}-{threading.get_ident()}")
    velmora_client.ControlPlaneClient(ORIGIN, "t", "p").download_file(ORIGIN + "/x", path)
    with open(path, "rb") as f:
        return f.read() == BODY

assert download()

def work():
    while True:
        download()

child_works = download
"""


def script(setup: str) -> str:
    return (
        REAP + "import asyncio, base64, io, os, random, sys, threading, time\nimport velmora_client\n"
        + textwrap.dedent(setup)
        + 'if sys.argv[1] == "busy":\n    threading.Thread(target=work, daemon=True).start()\n    time.sleep(0.05)\n'
        + FORK_LOOP
    )


async def run_once(setup: str, parent: str) -> tuple:
    """What the script printed ("hang" for one that was killed), and the end of its errors."""
    code, out, err = await child_interpreter.run_child(script(setup), [parent, str(FORKS)])
    return "hang" if code == "hang" else out.strip(), err[-2000:]


@pytest.mark.parametrize("setup, parent", [
    pytest.param(IMAGES, "idle", id="large_jpegs-idle"),
    pytest.param(IMAGES, "busy", id="large_jpegs-busy"),
    pytest.param(DOWNLOADS, "idle", id="downloads-idle"),
    pytest.param(DOWNLOADS, "busy", id="downloads-busy", marks=allocates_across_fork),
])
async def test_a_forked_child_works_as_its_parent(setup, parent):
    """The parent's threads idle at the fork, or busy with another thread's work."""
    results = await child_interpreter.run_all(lambda: run_once(setup, parent), RUNS, PARALLEL)
    failures = [r for r in results if r[0] != "ok"]
    assert not failures, failures[0]


# ---------------------------------------------------------------------------
# Clients of the parent in a child. A child of fork() has none of its parent's
# runtime threads: what the parent opened (a control-plane client, a session,
# its builders, spawn futures and model handles) must fail at once there with
# an error that says so (closing the session, which is the parent's to do,
# returns quietly), must not hold up the child's exit nor be touched when
# the child drops it, and clients the child makes itself must work. The parent
# goes on as before.

JOB = "6b1e5a7c-2d3f-4a5b-9c8d-0e1f2a3b4c5d"
FILE = "/files/data.bin"
INHERITED = "belongs to the parent process"

# The parent in a child interpreter: a control-plane client and a session, each
# used, a model held and a spawn future not yet awaited; with "busy", another
# thread keeps both clients working while the forks land.
CLIENTS = """
import asyncio, gc, os, sys, tempfile, threading, time
import velmora_client

URL, CHILD_URL, ORIGIN, MODE = sys.argv[1:5]
JOB = "%s"
FILE_URL = ORIGIN + "%s"
DIR = tempfile.mkdtemp()
VelmoraError = velmora_client.VelmoraError

def download(cp):
    path = os.path.join(DIR, f"{os.getpid()}-{threading.get_ident()}")
    cp.download_file(FILE_URL, path)
    with open(path, "rb") as f:
        return f.read()

async def spawned(builder, name):
    return await (await builder.spawn_inference_with_progress(name)).get()

async def open_session():
    client = await velmora_client.get_client(URL, 1)
    builder = client.model("m")
    model = await spawned(builder, "held")
    future = await builder.spawn_inference_with_progress("pending")
    return client, builder, model, future

CP = velmora_client.ControlPlaneClient(ORIGIN, "t", "p")
BODY = download(CP)
CLIENT, BUILDER, MODEL, FUTURE = asyncio.run(open_session())
# Made in the parent and first awaited in the child.
UNSTARTED = CP.get_model_config("k")

def busy():
    n = 0
    while True:
        n += 1
        assert download(CP) == BODY
        asyncio.run(spawned(BUILDER, f"busy-{n}"))  # released again as it goes

if MODE == "busy":
    threading.Thread(target=busy, daemon=True).start()
    time.sleep(0.1)
""" % (JOB, FILE)

# What each forked child does, and the exit status it must end with.
CHILDREN = {
    # A plain exit with every inherited object alive: the exit hooks leave them alone.
    "exit_status": (3, """
        sys.exit(3)
    """),
    # Every inherited object dropped, then a plain exit, or an immediate one.
    "drop_then_exit": (4, """
        del CP, CLIENT, BUILDER, MODEL, FUTURE, UNSTARTED
        gc.collect()
        sys.exit(4)
    """),
    "drop_then_os_exit": (5, """
        del CP, CLIENT, BUILDER, MODEL, FUTURE, UNSTARTED
        gc.collect()
        os._exit(5)
    """),
    # Every use of an inherited object fails at once, saying why.
    "calls_fail": (0, """
        async def awaited(coro):
            return await coro
        calls = {
            "download_file": lambda: download(CP),
            "complete_job": lambda: CP.complete_job(JOB),
            "job_heartbeat": lambda: CP.job_heartbeat(JOB, 1),
            "get_model_config": lambda: asyncio.run(awaited(CP.get_model_config("k"))),
            "unstarted getter": lambda: asyncio.run(awaited(UNSTARTED)),
            "spawn": lambda: asyncio.run(spawned(BUILDER, "child")),
            "spawn of a builder made here": lambda: asyncio.run(spawned(CLIENT.model("m"), "child")),
            "future.get": lambda: asyncio.run(awaited(FUTURE.get())),
            "tokenize": lambda: asyncio.run(awaited(MODEL.tokenize("abc"))),
            "dealloc": lambda: asyncio.run(awaited(MODEL.dealloc())),
        }
        wrong = []
        for name, call in calls.items():
            try:
                call()
                wrong.append(f"{name}: no error")
            except VelmoraError as e:
                if INHERITED not in str(e):
                    wrong.append(f"{name}: {e}")
        # What reads only the object's own fields still works, and so does
        # making a builder.
        assert CLIENT.session_id() and repr(CP)
        assert type(CLIENT.model("m")) is velmora_client.ModelBuilder
        # Closing is the parent's to do: close and __exit__ return quietly, and
        # a with block's own exception comes out as itself.
        if CLIENT.close() is not None or CLIENT.__exit__(None, None, None) is not None:
            wrong.append("close or __exit__ returned something")
        try:
            with CLIENT:
                raise ValueError("the block's own")
        except ValueError as e:
            if str(e) != "the block's own":
                wrong.append(f"with: {e!r}")
        if wrong:
            print(wrong, file=sys.stderr, flush=True)
            sys.exit(1)
        sys.exit(0)
    """),
    # Clients the child makes itself work, and go when it exits.
    "new_clients": (0, """
        cp = velmora_client.ControlPlaneClient(ORIGIN, "t", "p")
        assert download(cp) == BODY
        cp.complete_job(JOB)
        async def session():
            client = await velmora_client.get_client(CHILD_URL, 1)
            model = await spawned(client.model("m"), "child")
            await model.dealloc()
            client.close()
        asyncio.run(session())
        sys.exit(0)
    """),
}

# Each child interpreter forks FORKS times; each child must end with its status
# within the deadline. Then the parent's own clients still work.
CLIENTS_FORK_LOOP = """
EXPECTED = int(sys.argv[5])
for _ in range(int(sys.argv[6])):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except SystemExit:
            raise
        except BaseException as e:
            print(f"child: {e!r}", file=sys.stderr, flush=True)
            os._exit(99)
        os._exit(98)  # every case ends by itself
    if (status := reaped(pid)) != EXPECTED:
        print(f"a child ended with {status}", flush=True)
        os._exit(1)
assert download(CP) == BODY
CP.complete_job(JOB)
asyncio.run(spawned(BUILDER, "after"))
asyncio.run(MODEL.dealloc())
CLIENT.close()
print("ok", flush=True)
"""

CLIENT_RUNS = 6
CLIENT_FORKS = 4


def clients_script(child: str) -> str:
    body = "def child():\n    global CP, CLIENT, BUILDER, MODEL, FUTURE, UNSTARTED\n" + textwrap.indent(textwrap.dedent(child).strip(), "    ") + "\n"
    return REAP + CLIENTS + f"INHERITED = {INHERITED!r}\n" + body + CLIENTS_FORK_LOOP


@pytest.fixture(scope="module")
def fork_servers(tmp_path_factory):
    """A TLS control plane (its CA in SSL_CERT_FILE) that serves a file and
    job reports."""
    ca = TestCA(tmp_path_factory.mktemp("ca"))
    plane = ControlPlane(ca).start()
    plane.answer("GET", FILE, Reply(200, os.urandom(256 << 10)))
    plane.graphql(Reply(200, '{"data":{"updateJobProgress":{"success":true}}}'))
    yield plane, ca
    plane.stop()


def model_server(fingerprint, **extra):
    return FakeModelServer({**options(fingerprint, spawning_scenario()), **extra})


async def run_child_interpreter(script: str, args: list[str], ca) -> tuple:
    code, out, err = await child_interpreter.run_child(script, args, {"SSL_CERT_FILE": str(ca.bundle)})
    return code, out, err[-3000:]

async def run_many(fingerprint, script: str, args: list[str], ca, runs: int) -> None:
    async def one():
        async with contextlib.AsyncExitStack() as stack:
            # The parent's session, and the sessions its children open one after another.
            server = await stack.enter_async_context(model_server(fingerprint))
            children = await stack.enter_async_context(model_server(fingerprint, session_per_connection=True))
            return await run_child_interpreter(script, [server.url, children.url, *args], ca)

    results = await child_interpreter.run_all(one, runs, PARALLEL)
    failures = [r for r in results if r[0] != 0 or "ok" not in r[1].splitlines()]
    assert not failures, f"{len(failures)} of {runs} runs failed; first: {failures[0]!r}"


@pytest.mark.parametrize("parent", ["idle", "busy"])
@pytest.mark.parametrize("case", [
    pytest.param(case, marks=allocates_across_fork) if case == "new_clients" else case for case in sorted(CHILDREN)])
async def test_a_child_leaves_the_parents_clients_alone(fingerprint, fork_servers, case, parent):
    plane, ca = fork_servers
    status, child = CHILDREN[case]
    await run_many(fingerprint, clients_script(child), [plane.origin, parent, str(status), str(CLIENT_FORKS)], ca,
                   CLIENT_RUNS)


# A pool of the fork start method whose tasks download, with clients of their
# own and with the parent's: the first return what they fetched, the second
# the error. The parent's clients work before and after.
POOL = CLIENTS + """
import multiprocessing

def fresh(_):
    return download(velmora_client.ControlPlaneClient(ORIGIN, "t", "p")) == BODY

def inherited(_):
    try:
        download(CP)
    except VelmoraError as e:
        return str(e)
    return "no error"

with multiprocessing.get_context("fork").Pool(3) as pool:
    assert pool.map(fresh, range(12)) == [True] * 12
    texts = pool.map(inherited, range(6))
    assert all("%s" in t for t in texts), texts
assert download(CP) == BODY
asyncio.run(spawned(BUILDER, "after"))
CLIENT.close()
print("ok", flush=True)
""" % INHERITED


@pytest.mark.parametrize("parent", ["idle", pytest.param("busy", marks=allocates_across_fork)])
async def test_a_fork_pool_downloads(fingerprint, fork_servers, parent):
    plane, ca = fork_servers
    await run_many(fingerprint, POOL, [plane.origin, parent], ca, CLIENT_RUNS)
