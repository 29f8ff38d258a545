"""A first recipe: open a session with a model server, show it, close it.

With no address given, it starts the project's fake model server on 127.0.0.1
(a real model server is not part of this project) and talks to that:

    python examples/demo.py --fingerprint "$(build/schema_tool)"
    python examples/demo.py --addr wss://models.example --gpus 1
"""

import argparse
import asyncio
import sys
from pathlib import Path

import velmora_client

ROOT = Path(__file__).resolve().parents[1]


async def recipe(addr: str, gpus: int) -> None:
    client = await velmora_client.get_client(addr, gpus)
    print(f"session id: {client.session_id()}")
    print(f"client:     {client!r}")
    # close() blocks for up to 32 s while the server confirms; keep the loop free.
    await asyncio.to_thread(client.close)
    print("closed")


async def with_local_server(fingerprint: str, gpus: int) -> None:
    sys.path.insert(0, str(ROOT / "tests" / "support"))
    from fake_model_server import FakeModelServer

    scenario = {
        "hello_text": fingerprint,
        "session_events": [
            {"log": "allocating GPUs"},
            {"session_id": "0191f3a4-1b2c-7d3e-8f40-123456789abc"},
        ],
        "events_when": "job_request",
    }
    async with FakeModelServer(scenario) as server:
        print(f"local fake model server at {server.url}")
        await recipe(server.url, gpus)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--addr", help="model server address (ws:// or wss://); default: a local fake server")
    parser.add_argument("--gpus", type=int, default=1)
    parser.add_argument("--fingerprint", help="protocol fingerprint the local fake server announces")
    args = parser.parse_args()
    if args.addr:
        asyncio.run(recipe(args.addr, args.gpus))
    elif args.fingerprint:
        asyncio.run(with_local_server(args.fingerprint, args.gpus))
    else:
        parser.error("give --addr, or --fingerprint for the local fake server")


if __name__ == "__main__":
    main()
