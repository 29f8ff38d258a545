"""Awaits per second of `InferenceModel.tokenize`, beside two baselines, and the cost
of turning a 100k-id `raw_token_create` reply into a Python list.

    .venv/bin/python bench/inference_bench.py [seconds per measurement]

The peer is a small picows server in a process of its own (this file, run with
--serve), so that neither its work nor its event loop competes with the client's.
It speaks just enough of the channel for a session: the protocol fingerprint as
a text message, the SessionId event, a coalesced acknowledgement after each read
batch (whose frames it writes to the socket at once), a fixed IntArray for every Tokenize, Ok for a Spawn stream and other
requests, ModelInfoResponse for the model-info request, and for TokenCreate a
reply of as many ids as the prompt's first id. Its wire code is written here from
the frame layout, sharing nothing with tests/support or the module.

Every measurement runs twice in the same run, once on each event loop the
client may use: asyncio's own and uvloop's (the serving processes keep
asyncio's, the same for both), and a table is printed for each.

Each measurement keeps N calls in flight (N workers, each awaiting one call after
another) for a fixed time, and counts completed awaits. The same driver runs:

* velmora_client: `await model.tokenize(TEXT)` on a spawned model handle;
* plain Python: the same Tokenize exchange on `websockets`, frames encoded and
  replies decoded in Python, matched to their future by request seq, every 32nd
  data frame acknowledged;
* picows echo: a bare picows client and server trading messages of the sizes of a
  Tokenize request and its reply, answered in order, nothing decoded; the
  ceiling of a Python asyncio client on this machine.

The server column is the serving process's CPU share during the measurement; near
100% would mean the server, not the client, set the pace.

raw_token_create: the reply is read and decoded on the module's runtime threads,
and turned into a list on the thread that awaits. So the script awaits
`raw_token_create` many times with a reply of 100,000 ids and with a reply of one
id, in turn, and takes the difference of the medians twice: on the wall clock
(transfer of the ~300 kB reply, its decoding and the list) and in CPU time of the
awaiting thread (`time.thread_time`: the list, plus nothing that differs between
the two sizes). The latter is set beside `array('I', ids).tolist()` of the same
ids, timed the same way; neither side counts freeing the list.
"""

from __future__ import annotations

import array
import asyncio
import collections
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from picows import WSListener, WSMsgType, WSTransport, WSUpgradeResponse, WSUpgradeResponseWithListener
from picows import ws_connect, ws_create_server

ROOT = Path(__file__).resolve().parents[1]
SUBPROTOCOL = "application/postcard"
SESSION = bytes.fromhex("0191f3a41b2c7d3e8f40123456789abc")
TAG = "tag"
TEXT = "The quick brown fox jumps over the lazy dog."
TOKENS = [791, 4062, 14198, 39935, 35308, 927, 279, 16053, 5679, 13]
BIG_REPLY_IDS = 100_000
IN_FLIGHT = (1, 64, 256)

# ---------------------------------------------------------------------------
# Wire pieces, both sides

def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(buf: bytes, pos: int) -> tuple[int, int]:
    b = buf[pos]
    if b < 0x80:
        return b, pos + 1
    n = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        if b < 0x80:
            return n, pos
        shift += 7


def string(text: str) -> bytes:
    raw = text.encode()
    return varint(len(raw)) + raw


def u32_list(ids: list[int]) -> bytes:
    return varint(len(ids)) + b"".join(map(varint, ids))


# Request prefixes: FrontRequest (16) / ModelReq (0) / Tokenize (0) or GetModelInfoRequest (9).
TOKENIZE = b"\x10\x00\x00"
MODEL_INFO = b"\x10\x00\x09"
TOKEN_CREATE = 10
# Replies (variant of the reply enum, then its value).
INT_ARRAY_REPLY = b"\x00" + u32_list(TOKENS)
MODEL_INFO_REPLY = b"\x10\x00"  # ModelInfoResponse { scalar_head: false }
RESULT_OK_REPLY = b"\x05\x00"
# The tail of a TokenCreateResponse after its ids: timings with only a zero
# time to first token, finish reason "stop", no usage, no uuid.
TOKEN_CREATE_TAIL = b"\x00" + b"\x00\x00" + b"\x00\x00\x00" + b"\x00" + b"\x00\x00"


def big_ids(n: int) -> list[int]:
    # Spread like a real vocabulary, so that most ids take three varint bytes.
    return [(i * 2654435761) % 150_000 for i in range(n)]


def tokenize_frame(seq: int, text: str) -> bytes:
    return b"\x00\x00" + varint(seq) + TOKENIZE + string(TAG) + string(text)


def tokenize_reply_frame(seq: int, req_id: int) -> bytes:
    return b"\x00\x00" + varint(seq) + b"\x00" + INT_ARRAY_REPLY + varint(req_id)


# ---------------------------------------------------------------------------
# Servers (run in their own process)

def server_frame(payload: bytes) -> bytes:
    """An unmasked, final binary WebSocket frame."""
    n = len(payload)
    if n < 126:
        return bytes((0x82, n)) + payload
    if n < 1 << 16:
        return bytes((0x82, 126)) + n.to_bytes(2, "big") + payload
    return bytes((0x82, 127)) + n.to_bytes(8, "big") + payload


class ChannelServer(WSListener):
    """One session: answers in order and acknowledges once per read batch, writing
    the batch's frames to the socket at once, so that it costs the client's
    rate as little as it can."""

    def __init__(self, fingerprint: str) -> None:
        self.fingerprint = fingerprint
        self.transport: WSTransport | None = None
        self.tx_seq = 0
        self.rx_contig = 0
        self.acked = 0
        self.out: list[bytes] = []  # frames of the current read batch
        self.token_create_replies: dict[int, bytes] = {}

    def on_ws_connected(self, transport: WSTransport) -> None:
        self.transport = transport
        transport.send(WSMsgType.TEXT, self.fingerprint.encode())
        self.send_data(b"\x02", b"\x01" + varint(len(SESSION)) + SESSION)  # Event: SessionId
        self.flush()

    def send_data(self, kind: bytes, rest: bytes) -> None:
        self.tx_seq += 1
        self.out.append(server_frame(b"\x00" + kind + varint(self.tx_seq) + rest))

    def flush(self) -> None:
        if self.out:
            self.transport.underlying_transport.write(b"".join(self.out))
            self.out.clear()

    def on_ws_frame(self, transport: WSTransport, frame) -> None:
        kind = frame.msg_type
        if kind == WSMsgType.BINARY:
            data = frame.get_payload_as_bytes()
            if data[0] == 0:
                self.on_data(data)
        elif kind == WSMsgType.PING:
            transport.send_pong(frame.get_payload_as_bytes())
        elif kind == WSMsgType.CLOSE:
            self.flush()
            transport.send_close(frame.get_close_code())
            transport.disconnect()
            return
        if frame.last_in_buffer:
            if self.rx_contig != self.acked:
                self.acked = self.rx_contig
                self.out.append(server_frame(b"\x01" + varint(self.rx_contig) + b"\x00"))
            self.flush()

    def on_data(self, data: bytes) -> None:
        variant = data[1]
        seq, pos = read_varint(data, 2)
        if seq <= self.rx_contig:
            return  # a resend after a reconnection; one connection never loses frames
        self.rx_contig = seq
        if variant == 0:  # Request
            self.send_data(b"\x00", b"\x00" + self.answer(data, pos) + varint(seq))
        elif variant == 1:  # StreamRequest: only Spawn is expected
            self.send_data(b"\x01", b"\x00\x00" + RESULT_OK_REPLY + varint(seq))
            self.send_data(b"\x01", b"\x01" + varint(seq))
        elif variant == 3:  # Closed: confirm it
            self.send_data(b"\x04", b"")

    def answer(self, data: bytes, pos: int) -> bytes:
        if data.startswith(TOKENIZE, pos):
            return INT_ARRAY_REPLY
        if data.startswith(MODEL_INFO, pos):
            return MODEL_INFO_REPLY
        if data[pos] == TOKEN_CREATE:
            tag_len, pos = read_varint(data, pos + 1)
            count, pos = read_varint(data, pos + tag_len)
            n = read_varint(data, pos)[0] if count else 0
            reply = self.token_create_replies.get(n)
            if reply is None:
                reply = self.token_create_replies[n] = b"\x08" + u32_list(big_ids(n)) + TOKEN_CREATE_TAIL
            return reply
        return RESULT_OK_REPLY


class EchoServer(WSListener):
    def __init__(self, reply: bytes) -> None:
        self.reply = reply

    def on_ws_frame(self, transport: WSTransport, frame) -> None:
        if frame.msg_type == WSMsgType.BINARY:
            transport.send(WSMsgType.BINARY, self.reply)
        elif frame.msg_type == WSMsgType.PING:
            transport.send_pong(frame.get_payload_as_bytes())
        elif frame.msg_type == WSMsgType.CLOSE:
            transport.send_close(frame.get_close_code())
            transport.disconnect()


async def serve(mode: str, fingerprint: str) -> None:
    def listener(request):
        if mode == "echo":
            return EchoServer(tokenize_reply_frame(1000, 1000))
        headers = {"Sec-WebSocket-Protocol": SUBPROTOCOL}
        return WSUpgradeResponseWithListener(WSUpgradeResponse.create_101_response(headers),
                                             ChannelServer(fingerprint))

    # Pings reach on_ws_frame too: one answered out of sight as the last frame of a
    # read would hide the end of the batch, and its replies would wait for the next.
    server = await ws_create_server(listener, "127.0.0.1", 0, max_frame_size=64 << 20, enable_auto_pong=False)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


class ServerProcess:
    def __init__(self, mode: str, fingerprint: str) -> None:
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", mode, fingerprint],
                                     stdout=subprocess.PIPE, text=True)
        self.url = f"ws://127.0.0.1:{int(self.proc.stdout.readline())}"

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait()


# ---------------------------------------------------------------------------
# Clients

class PlainClient:
    """The Tokenize exchange on `websockets`, written the plain way."""

    @classmethod
    async def open(cls, url: str, fingerprint: str) -> "PlainClient":
        from websockets.asyncio.client import connect
        from websockets.client import ClientProtocol
        ClientProtocol.process_subprotocol = lambda self, headers: None  # media types are not RFC 7230 tokens
        self = cls()
        self.ws = await connect(url + "/api/v1/recipe?num_gpus=1", compression=None, max_size=None,
                                additional_headers={"Sec-WebSocket-Protocol": SUBPROTOCOL})
        await self.ws.send(b"\x00\x02\x01\x00\x01")  # Event #1: JobRequest { num_gpus: 1 }
        self.tx_seq = 1
        if await self.ws.recv() != fingerprint:
            raise RuntimeError("fingerprint mismatch")
        self.pending: dict[int, asyncio.Future] = {}
        self.rx_contig = 0
        self.reader = asyncio.ensure_future(self.read())
        return self

    async def tokenize(self, text: str) -> list[int]:
        self.tx_seq += 1
        seq = self.tx_seq
        fut = self.pending[seq] = asyncio.get_running_loop().create_future()
        await self.ws.send(tokenize_frame(seq, text))
        return await fut

    async def read(self) -> None:
        unacked = 0
        async for msg in self.ws:
            if msg[0] != 0:
                continue  # an acknowledgement: nothing is ever resent here
            self.rx_contig, pos = read_varint(msg, 2)
            if msg[1] == 0 and msg[pos] == 0 and msg[pos + 1] == 0:  # Response / Ok / IntArray
                n, pos = read_varint(msg, pos + 2)
                ids = []
                for _ in range(n):
                    v, pos = read_varint(msg, pos)
                    ids.append(v)
                req_id, _ = read_varint(msg, pos)
                self.pending.pop(req_id).set_result(ids)
            unacked += 1
            if unacked == 32:
                unacked = 0
                await self.ws.send(b"\x01" + varint(self.rx_contig) + b"\x00")

    async def close(self) -> None:
        self.reader.cancel()
        await self.ws.close()


class EchoClient(WSListener):
    def __init__(self) -> None:
        self.waiting: collections.deque[asyncio.Future] = collections.deque()
        self.request = tokenize_frame(1000, TEXT)

    def on_ws_connected(self, transport: WSTransport) -> None:
        self.transport = transport

    def on_ws_frame(self, transport: WSTransport, frame) -> None:
        if frame.msg_type == WSMsgType.BINARY:
            self.waiting.popleft().set_result(frame.get_payload_as_bytes())

    async def call(self) -> bytes:
        fut = asyncio.get_running_loop().create_future()
        self.waiting.append(fut)
        self.transport.send(WSMsgType.BINARY, self.request)
        return await fut


# ---------------------------------------------------------------------------
# Driver

async def rate(call, in_flight: int, seconds: float, server: ServerProcess) -> tuple[float, float]:
    """Awaits per second with `in_flight` calls outstanding, and the server's CPU share."""
    running = True
    done = 0

    async def worker():
        nonlocal done
        while running:
            await call()
            done += 1

    # A short warm-up, then the measured stretch.
    warm_until = time.perf_counter() + min(0.5, seconds / 4)
    while time.perf_counter() < warm_until:
        await asyncio.gather(*(call() for _ in range(in_flight)))
    cpu0, t0 = server.cpu_seconds(), time.perf_counter()
    workers = [asyncio.ensure_future(worker()) for _ in range(in_flight)]
    await asyncio.sleep(seconds)
    running = False
    await asyncio.gather(*workers)
    elapsed = time.perf_counter() - t0
    return done / elapsed, (server.cpu_seconds() - cpu0) / elapsed


async def open_velmora(url: str):
    os.environ.setdefault("QUENLITH_LOGGING_LEVEL", "warn")  # one line per session step would drown the table
    import velmora_client
    client = await velmora_client.get_client(url, 1)
    model = await (await client.model("m").spawn_inference_with_progress(TAG)).get()
    if await model.tokenize(TEXT) != TOKENS:
        raise RuntimeError("unexpected tokenize result")
    return client, model


async def token_create_costs(model, runs: int = 40) -> dict[str, float]:
    """Medians, in seconds, of a 100k-id await and of its excess over a 1-id one, on
    the wall clock and in CPU time of this thread, and of array('I').tolist()."""
    async def medians(first_id: int) -> tuple[float, float]:
        wall, cpu = [], []
        for _ in range(runs):
            t0, c0 = time.perf_counter(), time.thread_time()
            reply = await model.raw_token_create([first_id])
            c1, t1 = time.thread_time(), time.perf_counter()
            del reply  # freeing the list is not part of building it
            wall.append(t1 - t0)
            cpu.append(c1 - c0)
        return statistics.median(wall), statistics.median(cpu)

    if await model.raw_token_create([BIG_REPLY_IDS]) != big_ids(BIG_REPLY_IDS):
        raise RuntimeError("unexpected raw_token_create result")
    await medians(1)  # warm-up
    (small_wall, small_cpu), (big_wall, big_cpu) = await medians(1), await medians(BIG_REPLY_IDS)
    ids = array.array("I", big_ids(BIG_REPLY_IDS))
    tolist = []
    for _ in range(runs):
        c0 = time.thread_time()
        as_list = ids.tolist()
        tolist.append(time.thread_time() - c0)
        del as_list
    return {"await": big_wall, "wall excess": big_wall - small_wall, "cpu excess": big_cpu - small_cpu,
            "tolist": statistics.median(tolist)}


LOOPS = ("asyncio", "uvloop")


def run_on(loop: str, coro):
    if loop == "uvloop":
        import uvloop
        with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
            return runner.run(coro)
    return asyncio.run(coro)


async def measure(seconds: float, fingerprint: str) -> tuple[dict[str, dict[int, tuple[float, float]]], dict[str, float]]:
    """Every cell on the running loop: the rates by client and in-flight count, and
    the costs of a large raw_token_create reply."""
    results: dict[str, dict[int, tuple[float, float]]] = {}

    server = ServerProcess("channel", fingerprint)
    try:
        client, model = await open_velmora(server.url)
        results["velmora_client"] = {n: await rate(lambda: model.tokenize(TEXT), n, seconds, server)
                                     for n in IN_FLIGHT}
        costs = await token_create_costs(model)
        del model
        await asyncio.to_thread(client.close)
    finally:
        server.stop()

    server = ServerProcess("channel", fingerprint)
    try:
        plain = await PlainClient.open(server.url, fingerprint)
        if await plain.tokenize(TEXT) != TOKENS:
            raise RuntimeError("unexpected plain tokenize result")
        results["plain Python"] = {n: await rate(lambda: plain.tokenize(TEXT), n, seconds, server)
                                   for n in IN_FLIGHT}
        await plain.close()
    finally:
        server.stop()

    server = ServerProcess("echo", fingerprint)
    try:
        transport, echo = await ws_connect(EchoClient, server.url)
        results["picows echo"] = {n: await rate(echo.call, n, seconds, server) for n in IN_FLIGHT}
        transport.disconnect()
    finally:
        server.stop()
    return results, costs


def report(loop: str, seconds: float, results: dict[str, dict[int, tuple[float, float]]],
           costs: dict[str, float]) -> None:
    v, p, e = results["velmora_client"], results["plain Python"], results["picows echo"]
    print(f"tokenize awaits/s on {loop} ({seconds:g} s per cell; server CPU share in parentheses)")
    print(f"{'in flight':>9} | {'velmora_client':>17} | {'plain Python':>17} | {'picows echo':>17} |"
          f" {'x plain':>7} | {'x echo':>6}")
    for n in IN_FLIGHT:
        cells = " | ".join(f"{r[n][0]:>10,.0f} ({r[n][1]:>3.0%})" for r in (v, p, e))
        print(f"{n:>9} | {cells} | {v[n][0] / p[n][0]:>7.2f} | {v[n][0] / e[n][0]:>6.2f}")
    top, one = IN_FLIGHT[-1], IN_FLIGHT[0]
    vs_plain, vs_echo, one_vs_echo = v[top][0] / p[top][0], v[top][0] / e[top][0], v[one][0] / e[one][0]
    met = lambda ok: "met" if ok else "NOT met"
    print(f"goals on {loop}: at {top}, velmora >= 5x plain Python: {vs_plain:.2f}x, {met(vs_plain >= 5)}; "
          f"velmora >= 0.8x picows echo: {vs_echo:.2f}x, {met(vs_echo >= 0.8)}; "
          f"at {one}, velmora >= 0.6x picows echo: {one_vs_echo:.2f}x, {met(one_vs_echo >= 0.6)}")
    conv, tolist = costs["cpu excess"], costs["tolist"]
    print(f"raw_token_create, {BIG_REPLY_IDS:,} ids: await {costs['await'] * 1e3:.2f} ms, of which "
          f"{costs['wall excess'] * 1e3:.2f} ms over a 1-id reply (transfer, decode, list) and "
          f"{conv * 1e3:.2f} ms on this thread (the list); array('I').tolist(): {tolist * 1e3:.2f} ms; "
          f"{'no slower' if conv <= tolist else f'{conv / tolist:.2f}x slower'}")


def main(seconds: float) -> None:
    fingerprint = subprocess.run([str(ROOT / "build" / "schema_tool")], check=True, capture_output=True,
                                 text=True).stdout.strip()
    measured = {loop: run_on(loop, measure(seconds, fingerprint)) for loop in LOOPS}
    for i, loop in enumerate(LOOPS):
        if i:
            print()
        report(loop, seconds, *measured[loop])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        main(float(sys.argv[1]) if len(sys.argv) > 1 else 3.0)
