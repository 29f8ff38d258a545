"""The memory one large GraphQL reply takes: a model configuration whose key
is N MB long, served by a loopback control plane in another process, fetched
with get_model_config in a fresh process. Prints the peak resident memory above
the start as a multiple of the reply (goal: at most 2.5x) and what stays held
once the result is gone (goal: given back).

    .venv/bin/python bench/reply_memory_bench.py [MB ...]   (default 40 60)

A reply holds at most 64 MiB: larger sizes fail the call.
"""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

SERVER = """
import sys, time
sys.path.insert(0, sys.argv[2])
from control_plane_server import ControlPlane, Reply
key = "x" * (int(sys.argv[1]) << 20)
body = ('{"data":{"model":{"id":"0191f3a4-1b2c-7d3e-8f40-123456789abc","key":"' + key +
        '","velmoraUrl":"ws://srv","computeConfig":null,"externalProviderData":null}}}').encode()
plane = ControlPlane().start()
plane.graphql(Reply(200, body, {"Content-Type": "application/json"}))
print(plane.origin, flush=True)
sys.stdin.read()
"""

CLIENT = """
import asyncio, gc, resource, sys
import velmora_client

def rss_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmRSS"))

async def main(origin, mb):
    client = velmora_client.ControlPlaneClient(origin, "t", "p")
    await asyncio.sleep(0.2)
    base = rss_mb()
    config = await client.get_model_config("m")
    assert len(config.model_key) == mb << 20
    del config
    gc.collect()
    await asyncio.sleep(0.3)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(peak - base, rss_mb() - base)

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


def measure(mb: int) -> tuple[int, int]:
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(mb), str(ROOT / "tests" / "support")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        origin = server.stdout.readline().strip()
        out = subprocess.run([sys.executable, "-c", CLIENT, origin, str(mb)], check=True, capture_output=True,
                             text=True, env={"QUENLITH_LOGGING_LEVEL": "off", "PATH": ""}).stdout.split()
        return int(out[0]), int(out[1])
    finally:
        server.stdin.close()
        server.wait(30)


def main() -> None:
    sizes = [int(a) for a in sys.argv[1:]] or [40, 60]
    print(f"{'reply MB':>9} | {'peak MB':>8} {'x reply':>8} | {'held after MB':>13} | goal (<= 2.5x, held < 5% of reply)")
    for mb in sizes:
        peak, held = measure(mb)
        ok = peak <= 2.5 * mb and held < 0.05 * mb
        print(f"{mb:>9} | {peak:>8} {peak / mb:>8.2f} | {held:>13} | {'ok' if ok else 'NOT MET'}")


if __name__ == "__main__":
    main()
