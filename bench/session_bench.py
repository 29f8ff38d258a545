"""Session start and close times through Python, beside a bare `websockets`
client doing the same WebSocket handshake against the same local fake server.

    .venv/bin/python bench/session_bench.py [runs]
"""

import asyncio
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import velmora_client  # noqa: E402
from fake_model_server import FakeModelServer  # noqa: E402
from websockets.asyncio.client import connect  # noqa: E402
from websockets.client import ClientProtocol  # noqa: E402

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"


async def velmora_run(url):
    t0 = time.perf_counter()
    client = await velmora_client.get_client(url, 1)
    t1 = time.perf_counter()
    await asyncio.to_thread(client.close)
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


async def main(runs):
    fingerprint = subprocess.run([str(ROOT / "build" / "schema_tool")], check=True, capture_output=True, text=True).stdout.strip()
    ClientProtocol.process_subprotocol = lambda self, headers: None  # media types are not RFC 7230 tokens
    results = {"velmora_client": [], "bare websockets": []}
    for _ in range(runs):
        scenario = {"hello_text": fingerprint, "session_events": [{"session_id": SESSION}], "events_when": "job_request"}
        async with FakeModelServer(scenario) as server:
            results["velmora_client"].append(await velmora_run(server.url))
        async with FakeModelServer(scenario) as server:
            results["bare websockets"].append(await bare_run(server.url, fingerprint))
    base_open = statistics.median(r[0] for r in results["bare websockets"])
    base_close = statistics.median(r[1] for r in results["bare websockets"])
    print(f"{'client':<18} {'open p50 ms':>12} {'x bare':>8} {'close p50 ms':>13} {'x bare':>8}   ({runs} runs)")
    for name, rs in results.items():
        o = statistics.median(r[0] for r in rs)
        c = statistics.median(r[1] for r in rs)
        print(f"{name:<18} {o * 1e3:12.2f} {o / base_open:8.2f} {c * 1e3:13.2f} {c / base_close:8.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 50))
