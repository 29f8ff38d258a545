"""A first recipe: open a session with a model server, show it, close it.

The model server's address comes from MODEL_SERVER_URL;
examples/local_servers.py runs it against a local fake model server:

    python examples/local_servers.py examples/demo.py
"""

import asyncio
import os

import velmora_client


async def main() -> None:
    client = await velmora_client.get_client(os.environ["MODEL_SERVER_URL"], 1)
    print(client.session_id())
    await asyncio.to_thread(client.close)   # close() waits for the server's confirmation


asyncio.run(main())
