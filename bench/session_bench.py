"""Session start and close times through Python, beside a bare `websockets`
client doing the same WebSocket handshake against the same local fake server.

The fake server runs in a process of its own, so that neither client is billed
for the server's work on its event loop or for the interpreter lock it holds.
Each client runs as a recipe would: the session opens with `await get_client`
and closes with the blocking `close()` called from the event loop's thread.

    .venv/bin/python bench/session_bench.py [runs]
"""

import asyncio
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

import velmora_client  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.client import ClientProtocol  # noqa: E402

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


async def velmora_run(url):
    t0 = time.perf_counter()
    client = await velmora_client.get_client(url, 1)
    t1 = time.perf_counter()
    client.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


async def bare_run(url, fingerprint):
    # The same exchange by hand: upgrade, read the fingerprint and the session
    # id, then close the WebSocket.
    t0 = time.perf_counter()
    ws = await connect(url + "/api/v1/recipe?num_gpus=1", additional_headers={"Sec-WebSocket-Protocol": "application/postcard"})
    await ws.send(bytes.fromhex("00 02 01 00 01"))  # Event #1: JobRequest{num_gpus: 1}
    assert await ws.recv() == fingerprint
    await ws.recv()  # the SessionId event
    t1 = time.perf_counter()
    await ws.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1


def start_server(fingerprint):
    scenario = {"hello_text": fingerprint, "session_events": [{"session_id": SESSION}], "events_when": "job_request",
                "session_per_connection": True}
    server = subprocess.Popen([sys.executable, str(ROOT / "tests" / "support" / "fake_model_server.py"),
                               "--scenario", json.dumps(scenario)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if not line.startswith("PORT "):
        server.kill()
        raise RuntimeError(f"fake model server did not start: {line!r}")
    return server, f"ws://127.0.0.1:{int(line.split()[1])}"


async def main(runs):
    fingerprint = subprocess.run([str(ROOT / "build" / "schema_tool")], check=True, capture_output=True, text=True).stdout.strip()
    ClientProtocol.process_subprotocol = lambda self, headers: None  # media types are not RFC 7230 tokens
    results = {"velmora_client": [], "bare websockets": []}
    server, url = start_server(fingerprint)
    try:
        for _ in range(runs):
            results["velmora_client"].append(await velmora_run(url))
            results["bare websockets"].append(await bare_run(url, fingerprint))
    finally:
        server.communicate(timeout=30)  # closing its input ends the server
    base_open = statistics.median(r[0] for r in results["bare websockets"])
    base_close = statistics.median(r[1] for r in results["bare websockets"])
    print(f"{'client':<18} {'open p50 ms':>12} {'x bare':>8} {'close p50 ms':>13} {'x bare':>8}   ({runs} runs)")
    for name, rs in results.items():
        o = statistics.median(r[0] for r in rs)
        c = statistics.median(r[1] for r in rs)
        print(f"{name:<18} {o * 1e3:12.2f} {o / base_open:8.2f} {c * 1e3:13.2f} {c / base_close:8.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 50))
