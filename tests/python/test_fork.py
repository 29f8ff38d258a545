"""A process that forks. The module keeps threads that outlive their work:
helpers that encode the fields of large images, and threads for the file work
of downloads. A child made by os.fork() has none of them, whatever they were
doing at the fork. The child must work as its parent does (same bytes), with
threads of its own, and never hang on a lock the fork left held or on a
thread that is not there.

Each case runs in child interpreters, several at a time, each forking many
times: the faults here are races between the fork and those threads."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 8
PARALLEL = 4
FORKS = 12

# Forks FORKS times; each child must return True from child_works() and
# exit within the deadline. Prints "ok" when all did.
FORK_LOOP = """
for _ in range(int(sys.argv[2])):
    time.sleep(random.random() * 0.005)  # the fork lands anywhere in the work
    pid = os.fork()
    if pid == 0:
        os._exit(0 if child_works() else 1)
    deadline = time.monotonic() + 30
    while not (done := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("a child hung", flush=True)
            os._exit(1)
        time.sleep(0.002)
    if os.waitstatus_to_exitcode(done[1]) != 0:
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
        "import asyncio, base64, io, os, random, sys, threading, time\nimport velmora_client\n"
        + textwrap.dedent(setup)
        + 'if sys.argv[1] == "busy":\n    threading.Thread(target=work, daemon=True).start()\n    time.sleep(0.05)\n'
        + FORK_LOOP
    )


def run_once(args):
    setup, parent = args
    try:
        proc = subprocess.run([sys.executable, "-c", script(setup), parent, str(FORKS)], capture_output=True,
                              text=True, timeout=120, env={**os.environ, "QUENLITH_LOGGING_LEVEL": "off"})
    except subprocess.TimeoutExpired:
        return "hang", ""
    return proc.stdout.strip(), proc.stderr[-2000:]


@pytest.mark.parametrize("parent", ["idle", "busy"])
@pytest.mark.parametrize("setup", [IMAGES, DOWNLOADS], ids=["large_jpegs", "downloads"])
def test_a_forked_child_works_as_its_parent(setup, parent):
    """The parent's threads idle at the fork, or busy with another thread's work."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run_once, [(setup, parent)] * RUNS))
    failures = [r for r in results if r[0] != "ok"]
    assert not failures, failures[0]
