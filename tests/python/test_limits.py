"""A process that runs out of memory, threads or descriptors. What the
environment refuses is an error of the call that needed it, never the end of
the process: on the calling thread a MemoryError, or a VelmoraError naming what
could not be made and the system's error; on a runtime thread the request (or the connection) that
needed the memory fails. Afterwards, with the limit lifted, the process goes on.

Each case runs in child interpreters under resource.setrlimit, several at a
time; the child prints "ok" once every step went as it should."""

import contextlib
import functools
import json
import pathlib
import subprocess
import textwrap

import pytest

import child_interpreter
from conftest import options, spawning_scenario
from control_plane_server import ControlPlane, Reply, graphql
from fake_model_server import FakeModelServer, Reply as ModelReply
from model_protocol import int_array, string_response

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
RUNS = 3
PARALLEL = 3
MiB = 1 << 20
PNG_FILE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "images" / "png_rgb8.png"

# What every child starts with: CAP(mb) leaves that much address space above
# what the process maps now, LIFT() takes the limit away again.
PRELUDE = """
import asyncio, errno, os, resource, sys, tempfile
URLS = sys.argv[1:]
CONTROL_PLANE = os.environ["CONTROL_PLANE"]

def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def CAP(mb):
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + mb * 2**20, resource.RLIM_INFINITY))

def LIFT():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

# From now on, in every thread, the kernel refuses epoll_ctl(op) of
# descriptor fd with ENOSPC, as when the user's epoll watches are spent.
def REFUSE_WATCH(op, fd):
    import ctypes, struct
    libc = ctypes.CDLL(None, use_errno=True)
    def insn(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    LOAD, EQUALS, RETURN = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    ALLOW, ERRNO = 0x7FFF0000, 0x00050000
    # struct seccomp_data: nr at 0, arch at 4, the arguments from 16, 8 bytes each.
    prog = b"".join([
        insn(LOAD, 4), insn(EQUALS, 0xC000003E, 1), insn(RETURN, ALLOW),  # x86-64 only
        insn(LOAD, 0), insn(EQUALS, 233, 1), insn(RETURN, ALLOW),  # epoll_ctl
        insn(LOAD, 16 + 8), insn(EQUALS, op, 1), insn(RETURN, ALLOW),
        insn(LOAD, 16 + 16), insn(EQUALS, fd, 1), insn(RETURN, ALLOW),
        insn(RETURN, ERRNO | errno.ENOSPC),
    ])
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
    PR_SET_NO_NEW_PRIVS, SYS_SECCOMP, SET_MODE_FILTER, FILTER_FLAG_TSYNC = 38, 317, 1, 1
    assert libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
    if libc.syscall(SYS_SECCOMP, SET_MODE_FILTER, FILTER_FLAG_TSYNC, ctypes.byref(Program(len(prog) // 8, prog))):
        raise OSError(ctypes.get_errno(), "seccomp")

def fails_with(call, *kinds):
    try:
        result = call()
    except kinds as e:
        return e
    raise AssertionError(f"no {kinds}: {result!r}")

import velmora_client
"""

# Each case: how many fake model servers the child gets (one session each),
# and its code.
CASES = {
    # Building a control-plane client with ever less address space: it is made,
    # or the call raises; once the limit is lifted a client is made and works.
    "control_plane_client_address_space": (0, """
        for mb in (1, 8, 20, 30, 60):
            CAP(mb)
            try:
                velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
            except MemoryError:
                pass
            except velmora_client.VelmoraError as e:
                assert str(e).startswith("[Errno 11] cannot start a runtime thread: "), e
            LIFT()
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        assert asyncio.run(c.get_model_config("small")).model_key == "small"
        print("ok")
    """),
    # The same for a session.
    "get_client_address_space": (1, """
        for mb in (1, 8, 20, 30, 40):
            CAP(mb)
            try:
                asyncio.run(asyncio.wait_for(velmora_client.get_client("ws://127.0.0.1:9", 1), 5))
                raise AssertionError("a session with nobody")
            except MemoryError:
                pass
            except asyncio.TimeoutError:
                pass  # it had what it needed, and went on trying to connect
            except velmora_client.VelmoraError as e:
                assert str(e).startswith("[Errno 11] cannot start a runtime thread: "), e
            LIFT()
        client = asyncio.run(velmora_client.get_client(URLS[0], 1))
        client.close()
        print("ok")
    """),
    # No thread may be started (the user owns all it may have), then no
    # descriptor is free: each entry point raises the module's error, naming
    # what it could not make and the system's error; once the limit is lifted
    # it works.
    "no_thread_or_descriptor": (2, """
        # One session a server: the first is the child's, the second this process's.
        def refused(loop, url, what, expected):
            for name, call in entry_points(loop, url).items():
                e = fails_with(call, velmora_client.VelmoraError)
                assert type(e) is velmora_client.VelmoraError and str(e) == expected, (name, what, e)
            print(what, "refused", flush=True)
        def entry_points(loop, url):
            return {
                "ControlPlaneClient": lambda: velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p"),
                "get_client": lambda: loop.run_until_complete(velmora_client.get_client(url, 1)).close(),
            }
        def works(loop, url):
            for call in entry_points(loop, url).values():
                call()
            c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
            assert loop.run_until_complete(c.get_model_config("small")).model_key == "small"

        pid = os.fork()
        if pid == 0:  # a user of its own, for the thread limit
            if os.getuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            loop = asyncio.new_event_loop()
            hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
            resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
            refused(loop, URLS[0], "thread", "[Errno 11] cannot start a runtime thread: Resource temporarily unavailable")
            resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
            works(loop, URLS[0])
            os._exit(0)
        assert os.waitpid(pid, 0)[1] == 0

        loop = asyncio.new_event_loop()  # made first: it needs descriptors of its own
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        taken = []
        with contextlib.suppress(OSError):
            while True:
                taken.append(os.open("/dev/null", os.O_RDONLY))
        refused(loop, URLS[1], "descriptor", "[Errno 24] cannot create the runtime's event poller: Too many open files")
        for fd in taken:
            os.close(fd)
        works(loop, URLS[1])
        print("ok")
    """),
    # The event poller refuses to watch a control-plane connection (the user's
    # epoll watches are spent): the request on it fails, naming why, and the
    # client goes on with other connections.
    "event_poller_refuses_a_connection": (0, """
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        async def main():
            # The loop's first await makes what it needs (descriptors too) with
            # another client, so that c's first connection takes the next one.
            other = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
            assert (await other.get_model_config("small")).model_key == "small"
            fd = os.open("/dev/null", os.O_RDONLY)
            os.close(fd)
            REFUSE_WATCH(1, fd)  # EPOLL_CTL_ADD of the next connection's descriptor
            try:
                raise AssertionError(await asyncio.wait_for(c.get_model_config("small"), 30))
            except velmora_client.VelmoraError as e:
                assert str(e) == ("Failed to get model config: HTTP error: "
                                  "cannot watch the connection: No space left on device"), e
            taken = os.open("/dev/null", os.O_RDONLY)
            assert taken == fd, (taken, fd)  # the connection let its descriptor go
            assert (await c.get_model_config("small")).model_key == "small"
        asyncio.run(main())
        print("ok")
    """),
    # A thread's text that does not fit: as plain Python would, MemoryError.
    "string_thread_text": (0, """
        text = "x" * (256 * 2**20)
        CAP(128)
        fails_with(lambda: [text.encode()], MemoryError)
        fails_with(lambda: velmora_client.StringThread([("user", text)]), MemoryError)
        fails_with(lambda: velmora_client.StringThread([("user", "a")]).user(text), MemoryError)
        assert velmora_client.StringThread([("user", "small")]).last_content() == "small"
        LIFT()
        assert len(velmora_client.StringThread([("user", text)]).last_content()) == len(text)
        print("ok")
    """),
    # A thread of the program that enters the module for the first time with
    # no memory left at all (every size malloc has, taken by that thread; the
    # cap stops any more): MemoryError, as for any call, where the C library
    # would end the process making that thread's share of the C++ runtime.
    "first_call_on_a_thread": (0, """
        import ctypes, threading
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]
        thread = [("user", "a")]
        seen = [None, None]
        sizes = [1 << k for k in range(22, 2, -1)]
        def first_call():
            CAP(0)
            reserve = libc.malloc(2**20)  # for this code, once the call is done
            for size in sizes:
                for _ in range(3):  # (the int of a pointer may not be made)
                    with contextlib.suppress(MemoryError):
                        while libc.malloc(size):
                            pass
                        break
            try:
                velmora_client.StringThread(thread)
                seen[0] = "made"
            except MemoryError:
                seen[0] = "MemoryError"
            libc.free(reserve)
            LIFT()
            seen[1] = velmora_client.StringThread(thread).last_content()
        t = threading.Thread(target=first_call)
        t.start()
        t.join()
        assert seen == ["MemoryError", "a"], seen
        print("ok")
    """),
    # A part of an upload that does not fit.
    "upload_sparse_file": (0, """
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        with tempfile.NamedTemporaryFile() as big, tempfile.NamedTemporaryFile() as small:
            big.truncate(12 * 2**30)
            small.write(b"abc")
            small.flush()
            CAP(48)
            fails_with(lambda: c.upload_file(big.name), MemoryError)
            LIFT()
            assert c.upload_file(small.name) == "upload-session"
        print("ok")
    """),
    # A control-plane reply that does not fit, read on a runtime thread: its
    # body fails to grow there, or an allocation of this thread fails meanwhile.
    "graphql_reply": (0, """
        c = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
        CAP(16)
        e = fails_with(lambda: asyncio.run(c.get_model_config("huge")), velmora_client.VelmoraError, MemoryError)
        assert isinstance(e, MemoryError) or str(e).startswith(
            "Failed to get model config: HTTP error: out of memory: the response body did not fit"), e
        assert asyncio.run(c.get_model_config("small")).model_key == "small"
        LIFT()
        assert asyncio.run(c.get_model_config("small")).model_key == "small"
        print("ok")
    """),
    # A web image that does not fit, read on a fetch worker: the load fails
    # naming it, and the worker fetches the next image.
    "web_image": (0, """
        def load(path):
            fragment = {"type": "image", "url": CONTROL_PLANE + path}
            return asyncio.run(velmora_client.StringThread.from_fragments([("user", [fragment])]))
        load("/small.png")  # (the fetch workers start with the first web image)
        CAP(16)
        e = fails_with(lambda: load("/huge.png"), velmora_client.VelmoraError, MemoryError)
        assert isinstance(e, MemoryError) or str(e).startswith(
            f"error embedding image: HTTP GET {CONTROL_PLANE}/huge.png failed: "
            "out of memory: the response body did not fit"), e
        LIFT()
        assert len(load("/small.png").get_fragments()) == 1
        print("ok")
    """),
    # A session reply that does not fit, read on a runtime thread: each
    # connection it arrives on ends, and after a few the call fails. A new
    # session, with the limit lifted, gets it.
    "session_reply": (2, """
        async def huge_reply(url, mb):
            client = await velmora_client.get_client(url, 1)
            model = await (await client.model("m").spawn_inference_with_progress("tag")).get()
            if mb:
                CAP(mb)
            try:
                return await asyncio.wait_for(model.detokenize([1]), 60)
            finally:
                LIFT()
        e = fails_with(lambda: asyncio.run(huge_reply(URLS[0], 40)), velmora_client.VelmoraError)
        assert "the channel to the server has ended: a message from the server cannot be decoded: " \\
               "out of memory while reading it" in str(e), e
        assert len(asyncio.run(huge_reply(URLS[1], 0))) == 100 * 2**20
        print("ok")
    """),
}


def child_script(body: str) -> str:
    return "import contextlib\n" + PRELUDE + textwrap.dedent(body)


async def run_child(script: str, urls, control_plane: str, env: dict | None = None):
    return await child_interpreter.run_child(script, urls, {"CONTROL_PLANE": control_plane, **(env or {})})


async def every_run_ok(one, says: str = ""):
    """Runs the coroutine function `one` RUNS times, PARALLEL at a time; each
    child must exit 0 having printed "ok" (and `says`, in its log)."""
    results = await child_interpreter.run_all(one, RUNS, PARALLEL)
    failures = [(code, out, err[-2000:]) for code, out, err in results
                if code != 0 or "ok" not in out.splitlines() or says not in out]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]!r}"


# Just under the control plane's 64 MiB reply limit, so that memory, not the
# limit, ends it. No less: a body that fits in the 64 MiB of address space a
# thread's malloc arena set aside before the cap could be read in whole there.
HUGE_GRAPHQL = b'{"data": {"model": {"id": "' + b"x" * (64 * MiB - 1024) + b'"}}}'


@functools.cache
def huge_image():
    """Past what the 16 MiB cap and a fetch worker's malloc arena (64 MiB) hold, under the fetch limit."""
    return PNG_FILE.read_bytes() + bytes(160 * MiB)


@functools.cache
def huge_text():
    """The detokenized text of every server of every run: 100 MiB, made once."""
    return string_response("x" * (100 * MiB))


def model_config(rec):
    if b'"huge"' in rec.body:
        return Reply(200, HUGE_GRAPHQL, {"Content-Type": "application/json"})
    if b'"slow"' in rec.body:
        return Reply(200, b'{"data": {"model": null}}', {"Content-Type": "application/json"}, delay=0.5)
    return graphql({"model": {"id": SESSION, "key": "small", "velmoraUrl": "ws://127.0.0.1:9", "computeConfig": None,
                              "externalProviderData": None}})


@pytest.fixture(scope="module")
def control_plane():
    plane = ControlPlane().start()
    plane.graphql(model_config)
    plane.answer("GET", "/small.png", Reply(200, PNG_FILE.read_bytes(), {"Content-Type": "image/png"}))
    plane.answer("GET", "/huge.png", lambda rec: Reply(200, huge_image(), {"Content-Type": "image/png"}))
    plane.answer("POST", "/api/v1/upload/init", Reply(200, json.dumps({"session_id": "upload-session"})))
    plane.answer("POST", "/api/v1/upload/part", Reply(200, "{}"))
    yield plane
    plane.stop()


@pytest.mark.parametrize("case", sorted(CASES))
async def test_running_out_fails_the_call_not_the_process(fingerprint, control_plane, case):
    servers, code = CASES[case]
    script = child_script(code)

    async def one():
        async with contextlib.AsyncExitStack() as stack:
            urls = []
            for _ in range(servers):
                scenario = spawning_scenario()
                scenario.answer("Detokenize", huge_text())
                # As the model server does: what a connection lost is sent again on the next.
                server = await stack.enter_async_context(FakeModelServer(
                    {**options(fingerprint, scenario), "resend_on_reconnect": True}))
                urls.append(server.url)
            return await run_child(script, urls, control_plane.origin)

    await every_run_ok(one)


# An allocator that fails every allocation of the calling thread while it is
# armed, preloaded in the child: it makes an allocation of the module fail
# exactly where a case asks, which a cap on the address space cannot. Armed by
# size, it fails, on every thread, each allocation of at least that many bytes
# (and counts them): for an allocation on a runtime thread that only a large
# amount of work asks for.
NO_MEMORY_ALLOCATOR = r"""
#include <errno.h>
#include <stddef.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static __thread int failing;
static size_t failing_from;
static size_t refused;

void no_memory(int on) { failing = on; }
void no_memory_from(size_t n) { __atomic_store_n(&failing_from, n, __ATOMIC_SEQ_CST); }
size_t no_memory_refused(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }

static int fails(size_t n) {
  if (failing) return 1;
  size_t from = __atomic_load_n(&failing_from, __ATOMIC_RELAXED);
  if (from == 0 || n < from) return 0;
  __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
  return 1;
}

void* malloc(size_t n) {
  if (fails(n)) { errno = ENOMEM; return NULL; }
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (fails(n * size)) { errno = ENOMEM; return NULL; }
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (fails(n)) { errno = ENOMEM; return NULL; }
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  if (fails(n)) { errno = ENOMEM; return NULL; }
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** p, size_t alignment, size_t n) {
  if (fails(n)) return ENOMEM;
  *p = __libc_memalign(alignment, n);
  return *p ? 0 : ENOMEM;
}
"""

NO_MEMORY_PRELUDE = """
import ctypes
ALLOCATOR = ctypes.CDLL(os.environ["LD_PRELOAD"])
NO_MEMORY = ALLOCATOR.no_memory
NO_MEMORY_FROM = ALLOCATOR.no_memory_from
NO_MEMORY_FROM.argtypes = [ctypes.c_size_t]
REFUSED = ALLOCATOR.no_memory_refused
REFUSED.restype = ctypes.c_size_t

async def session(url):
    client = await velmora_client.get_client(url, 1)
    return client, await (await client.model("m").spawn_inference_with_progress("tag")).get()
"""

# Each case runs against a server that holds tokenize replies until a "flush"
# request, then answers them and the flush.
NO_MEMORY_CASES = {
    # Calls dropped while they wait, with no memory to tell the runtime: the
    # process goes on, the work ends on its own and its result is dropped,
    # and other calls are served.
    "calls_dropped": """
        async def main():
            client, model = await session(URLS[0])
            plane = velmora_client.ControlPlaneClient(CONTROL_PLANE, "t", "p")
            calls = [model.tokenize("held"), plane.get_model_config("slow")]
            for call in calls:
                call.send(None)  # started; no reply yet
            NO_MEMORY(1)
            del call, calls
            NO_MEMORY(0)
            assert await asyncio.wait_for(model.tokenize("flush"), 30) == [2]
            assert (await asyncio.wait_for(plane.get_model_config("small"), 30)).model_key == "small"
            await asyncio.sleep(1)  # the slow reply comes, for nobody
            assert (await asyncio.wait_for(plane.get_model_config("small"), 30)).model_key == "small"
            # A model handle dropped so: its release is not sent (the line
            # that says so is dropped too), and the session goes on.
            NO_MEMORY(1)
            del model
            NO_MEMORY(0)
            again = await (await client.model("m").spawn_inference_with_progress("tag")).get()
            assert await asyncio.wait_for(again.detokenize([1]), 30) == "ok"
            await asyncio.to_thread(client.close)
        asyncio.run(main())
        print("ok")
    """,
    # A close that gives up (the server is gone, so the session retries
    # without end) with no memory to take out the requests queued meanwhile:
    # nothing changes for the callers, not even the refusal of new requests,
    # and the next close does it all. (50,000 requests: their taking asks for
    # more at once than anything else the process does meanwhile.)
    "close_gives_up": """
        import socket, threading
        class Relay:
            # Between the session and its server until stop(): from then on
            # the server is gone for the session, and its port refuses.
            def __init__(self, url):
                self.target = ("127.0.0.1", int(url.rsplit(":", 1)[1]))
                self.listener = socket.create_server(("127.0.0.1", 0))
                self.url = f"ws://127.0.0.1:{self.listener.getsockname()[1]}"
                self.sockets = []
                threading.Thread(target=self.accept, daemon=True).start()
            def accept(self):
                while True:
                    try:
                        a, _ = self.listener.accept()
                    except OSError:
                        return
                    b = socket.create_connection(self.target)
                    self.sockets += [a, b]
                    for src, dst in ((a, b), (b, a)):
                        threading.Thread(target=self.pipe, args=(src, dst), daemon=True).start()
            @staticmethod
            def pipe(src, dst):
                with contextlib.suppress(OSError):
                    while data := src.recv(65536):
                        dst.sendall(data)
            def stop(self):
                for s in [self.listener, *self.sockets]:
                    with contextlib.suppress(OSError):
                        s.shutdown(socket.SHUT_RDWR)
                    s.close()
        QUEUED = 50_000
        async def main():
            relay = Relay(URLS[0])
            client, model = await session(relay.url)
            held = asyncio.ensure_future(model.tokenize("held"))
            await asyncio.sleep(0.2)  # sent; the reply is held
            relay.stop()
            await asyncio.sleep(0.5)  # the connection has ended: requests stay queued
            queued = [asyncio.ensure_future(model.detokenize([1])) for _ in range(QUEUED)]
            await asyncio.sleep(0.5)
            waiting = [held, *queued]
            NO_MEMORY_FROM(QUEUED * 16)
            await asyncio.to_thread(client.close)  # gives up after its limit
            NO_MEMORY_FROM(0)
            assert REFUSED() >= 1
            late = asyncio.ensure_future(model.detokenize([1]))
            await asyncio.sleep(0.5)
            assert not any(f.done() for f in waiting + [late]), "a caller ended, or a request was refused"
            await asyncio.to_thread(client.close)  # gives up again, and now closes the session to its callers
            ended = await asyncio.wait_for(asyncio.gather(*waiting, late, return_exceptions=True), 30)
            texts = {str(e) if isinstance(e, velmora_client.VelmoraError) else repr(e) for e in ended}
            assert texts == {"WebSocketReceiveError: channel closed"}, texts
            try:
                raise AssertionError(await asyncio.wait_for(model.detokenize([1]), 10))
            except velmora_client.VelmoraError as e:
                assert str(e) == "WebSocketDisconnectionError: channel closed", e
        asyncio.run(main())
        print("ok")
    """,
    # A loop woken through call_soon_threadsafe that has no memory for it:
    # the wake-ups wait for the next one instead of ending the process.
    "loop_wake_up": """
        class Loop(asyncio.SelectorEventLoop):
            failing = 0
            def add_reader(self, *args):
                raise NotImplementedError  # wake-ups come through call_soon_threadsafe
            def call_soon_threadsafe(self, *args, **kwargs):
                if Loop.failing:
                    Loop.failing -= 1
                    raise MemoryError
                return super().call_soon_threadsafe(*args, **kwargs)
        async def main():
            client, model = await session(URLS[0])
            held = asyncio.ensure_future(model.tokenize("held"))
            await asyncio.sleep(0.2)  # sent; the reply is held
            # One wake-up fails, and the next (for the flush) wakes both.
            Loop.failing = 1
            assert await asyncio.wait_for(model.tokenize("flush"), 30) == [2]
            assert await asyncio.wait_for(held, 30) == [1]
            assert Loop.failing == 0
            # Both fail: they are served with the wake-up of the next call.
            held = asyncio.ensure_future(model.tokenize("held"))
            await asyncio.sleep(0.2)
            Loop.failing = 2
            flushed = asyncio.ensure_future(model.tokenize("flush"))
            for _ in range(300):
                if not Loop.failing:
                    break
                await asyncio.sleep(0.1)
            assert Loop.failing == 0
            assert await asyncio.wait_for(model.detokenize([1]), 30) == "ok"
            assert await asyncio.wait_for(asyncio.gather(held, flushed), 30) == [[1], [2]]
            await asyncio.to_thread(client.close)
        loop = Loop()
        loop.run_until_complete(main())
        loop.close()
        print("ok")
    """,
}


# What a case's log must hold.
NO_MEMORY_SAYS = {
    "close_gives_up": "unable to close the client to its callers (out of memory): what they wait for ends at the next "
                      "close",
}


@pytest.fixture(scope="module")
def no_memory_allocator(tmp_path_factory):
    src = tmp_path_factory.mktemp("allocator") / "no_memory.c"
    src.write_text(NO_MEMORY_ALLOCATOR)
    lib = src.with_suffix(".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib), str(src)], check=True)
    return lib


@pytest.mark.parametrize("case", sorted(NO_MEMORY_CASES))
async def test_no_memory_at_a_drop_or_a_wake_up(fingerprint, control_plane, no_memory_allocator, case):
    script = child_script(NO_MEMORY_PRELUDE + textwrap.dedent(NO_MEMORY_CASES[case]))

    async def one():
        held = []

        def tokenize(seq, fields):
            if fields["data"] != "flush":
                held.append(seq)
                return []
            replies = [ModelReply(s, ok=int_array([1])) for s in held] + [ModelReply(seq, ok=int_array([2]))]
            held.clear()
            return replies

        scenario = spawning_scenario()
        scenario.handle("Tokenize", tokenize)
        scenario.answer("Detokenize", string_response("ok"))
        async with FakeModelServer(options(fingerprint, scenario)) as server:
            return await run_child(script, [server.url], control_plane.origin,
                                   {"LD_PRELOAD": str(no_memory_allocator), "QUENLITH_LOGGING_LEVEL": "warn"})

    await every_run_ok(one, NO_MEMORY_SAYS.get(case, ""))
