"""Image loading in a process that forks. A large JPEG has its field encoded
by helper threads that stay for the next image; a child made by os.fork() has
none of them, whatever they were doing at the fork. The child must load
images as its parent does (same bytes), with helpers of its own, and never
hang on a lock the fork left held.

Each case runs in child interpreters, several at a time, each forking many
times: the faults here are races between the fork and the helpers."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 8
PARALLEL = 4
FORKS = 12

SCRIPT = textwrap.dedent("""
    import asyncio, base64, io, os, random, sys, threading, time
    from PIL import Image
    import velmora_client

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
    if sys.argv[1] == "busy":
        def keep_loading():
            while True:
                load()
        threading.Thread(target=keep_loading, daemon=True).start()
        time.sleep(0.05)
    for _ in range(int(sys.argv[2])):
        time.sleep(random.random() * 0.005)  # the fork lands anywhere in a load
        pid = os.fork()
        if pid == 0:
            same = load() == WANT and load() == WANT
            os._exit(0 if same and helpers() > 0 else 1)
        deadline = time.monotonic() + 30
        while not (done := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                print("a child hung", flush=True)
                os._exit(1)
            time.sleep(0.002)
        if os.waitstatus_to_exitcode(done[1]) != 0:
            print("a child loaded other bytes, or has no helpers", flush=True)
            os._exit(1)
    print("ok", flush=True)
""")


def run_once(parent: str):
    try:
        proc = subprocess.run([sys.executable, "-c", SCRIPT, parent, str(FORKS)], capture_output=True, text=True,
                              timeout=120)
    except subprocess.TimeoutExpired:
        return "hang", ""
    return proc.stdout.strip(), proc.stderr[-2000:]


@pytest.mark.parametrize("parent", ["idle", "busy"])
def test_a_forked_child_loads_images_as_its_parent(parent):
    """The parent's helpers idle at the fork, or busy with another thread's loads."""
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(run_once, [parent] * RUNS))
    failures = [r for r in results if r[0] != "ok"]
    assert not failures, failures[0]
