"""A scriptable stand-in for the model server, for tests.

It is a real WebSocket server (the `websockets` package) that speaks the channel's
frame protocol with a codec of its own, written from the wire rules rather than
shared with the client, so that a bug in the client's codec cannot hide itself.

Python use::

    server = FakeModelServer({"hello_text": "abc", "session_events": [{"session_id": UUID}]})
    await server.start()            # server.port, server.url
    ...                             # connect a client to server.url
    await server.wait_for(lambda s: len(s.data_frames()) >= 2)
    server.connections[0].headers   # everything is recorded, per connection
    await server.stop()

Command line (how the C++ tests drive it)::

    python fake_model_server.py --scenario '{"ack": "never"}'

prints "PORT <n>" once listening, then reads JSON commands from stdin, one a line:
{"cmd": "dump"} answers "EVENTS <json>", {"cmd": "send", "messages": [...]} sends
server messages and answers "OK", {"cmd": "cut"} aborts the current connection and
answers "OK". At end of stdin or SIGTERM it prints a last "EVENTS <json>" and exits.

Scenario keys (Python dict, `Scenario` object, or the CLI's JSON; all optional):

  select_subprotocol   "requested" (default: the first one the client asked for),
                       None (select none) or any other text (selected as is)
  encoding             None (default: JSON when the client's first subprotocol is
                       "application/json", else binary), "binary" or "json"
  json_messages_as     "text" (default) or "binary": message kind for JSON frames
  refuse               {"status": 503, "headers": [["x-error-message", "m"]],
                        "body": "text" | "body_hex": "..", "times": N, "delay": s}: answer
                       the upgrade with this HTTP response (the first N attempts, or
                       all), after `delay` seconds (default 0)
  hello_text           text sent as a plain WebSocket text message on every connection
                       (the protocol fingerprint); None (default) sends nothing
  on_connect           messages sent on every connection, after hello_text
  session_events       messages sent once per server, when `events_when` says
  events_when          "connect" (default: on the first connection) or "job_request"
                       (when the client's JobRequest event arrives)
  ack                  "every" (default), "never", or N: ack every N-th new data frame
  drop_client_seqs     client seq numbers whose first arrival is ignored (as if lost)
  reply                "hex" (default: StringResponse with the lower-case hex of the
                       request body) or "never"
  reply_delay          seconds before a default reply is sent (default 0)
  reply_hold           K > 0: hold default replies until K are held, send them reversed
  stream_items         items sent for a StreamRequest before Finish (default 2; item i
                       is StringResponse "<hex of body>/<i>")
  on_request           Python only: callable(conn, seq, body) -> list of messages, or
                       None for the default reply; may be a coroutine function
  on_stream_request    Python only: same, for StreamRequest
  on_event             Python only: callable(conn, seq, body) -> list of messages or None
  answer_closed        answer the client's Closed with a Closed (default true)
  close_after_closed   then close the WebSocket with code 1000 (default true)
  honour_missing       re-send the frames a client Ack lists as missing (default true)
  resend_on_reconnect  on every connection after the first, re-send every frame not
                       yet acknowledged (default false; frames that found no open
                       connection are always sent on the next one)
  withhold_server_seqs server seq numbers not sent when first numbered: they go out only
                       when a client Ack lists them missing (or with resend_on_reconnect)
  max_size             largest client message accepted, in bytes (default 2**27); the
                       WebSocket layer closes the connection with 1009 on a larger one
  cut_after            [N, ...]: abort the TCP connection when the N-th client data
                       frame arrives (counted over all connections, duplicates
                       included); that frame is recorded but not handled
  session_per_connection
                       every accepted connection starts a session of its own:
                       numbering, history, receive state and session events start
                       over (default false); for tests that open many sessions one
                       after another against one server
  faults               [{"after_data": N | "on_connection": K, "action": A, ...}]:
                       A is "cut", "silent" (stop reading and sending, keep TCP open),
                       "closed" (send a Closed), "text" ({"text": ..}: plain text
                       message), "raw" ({"text": ..}: Data Raw frame), "absurd_seq"
                       ({"seq": ..}: a Log event numbered far ahead), "close"
                       ({"code": .., "reason": ..}: WebSocket close frame) or "send"
                       ({"messages": [..]}); "process": whether the triggering data frame
                       is handled first (default false for cut and silent, else true).
                       `on_connection` counts accepted connections from 1. Each fault
                       fires once.

Messages (as dicts, in Python or JSON; Python may also pass the classes below):
  {"reply": {"req_id": 2, "string": "x"}}          Response, Ok(StringResponse "x")
  {"reply": {"req_id": 2, "err": "boom"}}          Response, Err("boom")
  {"reply": {"req_id": 2, "payload_hex": "..", "payload_json": ..}}   Ok(any Response)
  {"stream_item": {...as reply...}}, {"stream_finish": {"req_id": 2}}
  {"log": "t"}, {"session_id": "uuid text"}, {"error": "t"}             SSE events
  {"closed": {}}                                   ServerMessage Closed
  {"raw": "t"}                                     Data Raw frame (no seq)
  {"text": "t"}, {"binary_hex": ".."}              WebSocket message sent as is
  {"ack": {"rx_contig": 1, "missing": []}}
A numbered message takes the next server seq and enters the send history, unless it
carries "seq": N, which sends it under N without touching the numbering or history.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import http
import inspect
import json
import signal
import ssl
import struct
import sys
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable

from websockets.asyncio.server import ServerConnection, serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.http11 import Request, Response

BINARY_SUBPROTOCOL = "application/postcard"
JSON_SUBPROTOCOL = "application/json"

# ---------------------------------------------------------------------------
# Codec: the compact binary layout (LEB128 varints, zigzag, length prefixes)
# ---------------------------------------------------------------------------


class DecodeError(ValueError):
    pass


def varint(n: int) -> bytes:
    if n < 0:
        raise ValueError("varint of a negative number")
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def zigzag(n: int, bits: int = 64) -> bytes:
    return varint(((n << 1) ^ (n >> (bits - 1))) & ((1 << bits) - 1))


def string(text: str) -> bytes:
    raw = text.encode("utf-8")
    return varint(len(raw)) + raw


def byte_string(raw: bytes) -> bytes:
    return varint(len(raw)) + bytes(raw)


def option(encoded_value: bytes | None) -> bytes:
    return b"\x00" if encoded_value is None else b"\x01" + encoded_value


def boolean(b: bool) -> bytes:
    return b"\x01" if b else b"\x00"


def f32(x: float) -> bytes:
    return struct.pack("<f", x)


def uuid_bytes(text: str) -> bytes:
    return byte_string(uuid.UUID(text).bytes)


class Reader:
    """Walks a byte string by the reader's expectations; every method consumes."""

    def __init__(self, data: bytes, pos: int = 0):
        self.data = bytes(data)
        self.pos = pos

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise DecodeError("unexpected end")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def varint(self, bits: int = 64) -> int:
        max_bytes = 5 if bits == 32 else 10
        value = 0
        for i in range(max_bytes):
            byte = self.take(1)[0]
            value |= (byte & 0x7F) << (7 * i)
            if not byte & 0x80:
                if i == max_bytes - 1 and byte > (0x0F if bits == 32 else 0x01):
                    raise DecodeError("bad varint")
                return value
        raise DecodeError("bad varint")

    def zigzag(self, bits: int = 64) -> int:
        u = self.varint(bits)
        return (u >> 1) ^ -(u & 1)

    def bool(self) -> bool:
        b = self.take(1)[0]
        if b > 1:
            raise DecodeError("bad bool")
        return b == 1

    def option(self, read: Callable[[], Any]) -> Any:
        tag = self.take(1)[0]
        if tag > 1:
            raise DecodeError("bad option tag")
        return read() if tag else None

    def bytes(self) -> bytes:
        return self.take(self.varint())

    def string(self) -> str:
        try:
            return self.bytes().decode("utf-8")
        except UnicodeDecodeError as e:
            raise DecodeError("bad utf-8") from e

    def f32(self) -> float:
        return struct.unpack("<f", self.take(4))[0]

    def uuid(self) -> str:
        raw = self.bytes()
        if len(raw) != 16:
            raise DecodeError("uuid length")
        return str(uuid.UUID(bytes=raw))

    def rest(self) -> bytes:
        out = self.data[self.pos :]
        self.pos = len(self.data)
        return out


def compact_json(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------
# Frames: what the client sends (decoded) and what the server sends (encoded)
# ---------------------------------------------------------------------------

CLIENT_VARIANTS = ["Request", "StreamRequest", "Event", "Closed"]


@dataclass
class ClientFrame:
    """One decoded client frame. For a Data frame `body` holds the bytes of the
    request or event as they came (binary) or its compact JSON text (JSON)."""

    type: str  # "Data" or "Ack"
    variant: str | None = None  # ClientMessage variant of a Data frame
    seq: int | None = None
    body: bytes = b""
    event: dict | None = None  # a decoded client event, e.g. {"JobRequest": {"num_gpus": 4}}
    rx_contig: int | None = None
    missing: list[int] = field(default_factory=list)
    duplicate: bool = False  # seq seen before: acknowledged but not handled again
    dropped: bool = False  # ignored on purpose (drop_client_seqs, or a cut/silent fault)


def _decode_cse_binary(body: bytes) -> dict | None:
    try:
        r = Reader(body)
        if r.varint(32) == 0:
            return {"JobRequest": {"num_gpus": r.varint()}}
    except DecodeError:
        pass
    return None


def decode_client_binary(data: bytes) -> ClientFrame:
    r = Reader(data)
    tag = r.varint(32)
    if tag == 1:
        rx = r.varint()
        return ClientFrame("Ack", rx_contig=rx, missing=[r.varint() for _ in range(r.varint())])
    if tag != 0:
        raise DecodeError(f"unknown Frame index {tag}")
    index = r.varint(32)
    if index >= len(CLIENT_VARIANTS):
        raise DecodeError(f"unknown ClientMessage index {index}")
    frame = ClientFrame("Data", CLIENT_VARIANTS[index], seq=r.varint(), body=r.rest())
    if frame.variant == "Event":
        frame.event = _decode_cse_binary(frame.body)
    return frame


def _record_field(obj: Any, names: list[str]) -> list[Any]:
    """A record in JSON is an object keyed by field names or an array in field order."""
    if isinstance(obj, list):
        if len(obj) != len(names):
            raise DecodeError("record array of the wrong length")
        return obj
    if not isinstance(obj, dict) or any(n not in obj for n in names):
        raise DecodeError(f"record without {names}")
    return [obj[n] for n in names]


def decode_client_json(text: str) -> ClientFrame:
    try:
        value = json.loads(text)
    except json.JSONDecodeError as e:
        raise DecodeError(f"not JSON: {e}") from e
    if not isinstance(value, dict) or len(value) != 1:
        raise DecodeError("a frame is an object with one key")
    (key, payload), = value.items()
    if key == "Ack":
        rx, missing = _record_field(payload, ["rx_contig", "missing"])
        return ClientFrame("Ack", rx_contig=rx, missing=list(missing))
    if key != "Data" or not isinstance(payload, dict) or len(payload) != 1:
        raise DecodeError(f"unknown frame {key}")
    (variant, inner), = payload.items()
    if variant not in CLIENT_VARIANTS:
        raise DecodeError(f"unknown ClientMessage variant {variant}")
    seq, body = _record_field(inner, ["seq", "body"])
    frame = ClientFrame("Data", variant, seq=seq, body=compact_json(body).encode())
    if variant == "Event" and isinstance(body, dict):
        frame.event = body
    return frame


@dataclass
class Payload:
    """An encoded `responses::Response`: its binary bytes and/or its JSON value."""

    binary: bytes | None = None
    json: Any = None

    def encode(self, encoding: str) -> Any:
        if encoding == "binary":
            if self.binary is None:
                raise ValueError("payload has no binary form")
            return self.binary
        if self.json is None:
            raise ValueError("payload has no JSON form")
        return self.json


def string_response(text: str) -> Payload:
    """`Response::StringResponse` (variant 4) holding `text`."""
    return Payload(binary=varint(4) + string(text), json={"StringResponse": text})


def _result(ok: Payload | None, err: str | None, encoding: str) -> Any:
    if err is not None:
        return b"\x01" + string(err) if encoding == "binary" else {"Err": err}
    assert ok is not None, "a reply needs ok or err"
    p = ok.encode(encoding)
    return b"\x00" + p if encoding == "binary" else {"Ok": p}


@dataclass
class Reply:
    req_id: int
    ok: Payload | None = None
    err: str | None = None
    seq: int | None = None


@dataclass
class StreamItem:
    req_id: int
    ok: Payload | None = None
    err: str | None = None
    seq: int | None = None


@dataclass
class StreamFinish:
    req_id: int
    seq: int | None = None


@dataclass
class Event:
    kind: str  # "Log", "SessionId" or "Error"
    value: str
    seq: int | None = None


@dataclass
class Closed:
    seq: int | None = None


@dataclass
class RawFrame:
    text: str


@dataclass
class Text:
    text: str


@dataclass
class Binary:
    data: bytes


@dataclass
class Ack:
    rx_contig: int
    missing: list[int] = field(default_factory=list)


NUMBERED = (Reply, StreamItem, StreamFinish, Event, Closed)
SSE_INDEX = {"Log": 0, "SessionId": 1, "Error": 2}


def _payload_from_json(d: dict) -> dict:
    if "err" in d:
        return {"err": d["err"]}
    if "string" in d:
        return {"ok": string_response(d["string"])}
    hex_ = d.get("payload_hex")
    return {"ok": Payload(bytes.fromhex(hex_) if hex_ is not None else None, d.get("payload_json"))}


def as_message(m: Any) -> Any:
    """Turns the dict form of a message (see the module text) into its class."""
    if not isinstance(m, dict):
        return m
    seq = m.get("seq")
    keys = [k for k in m if k != "seq"]
    if len(keys) != 1:
        raise ValueError(f"a message has one kind: {m}")
    kind, v = keys[0], m[keys[0]]
    if kind == "reply":
        return Reply(v["req_id"], seq=seq, **_payload_from_json(v))
    if kind == "stream_item":
        return StreamItem(v["req_id"], seq=seq, **_payload_from_json(v))
    if kind == "stream_finish":
        return StreamFinish(v["req_id"], seq=seq)
    if kind in ("log", "session_id", "error"):
        return Event({"log": "Log", "session_id": "SessionId", "error": "Error"}[kind], v, seq=seq)
    if kind == "closed":
        return Closed(seq=seq)
    if kind == "raw":
        return RawFrame(v)
    if kind == "text":
        return Text(v)
    if kind == "binary_hex":
        return Binary(bytes.fromhex(v))
    if kind == "ack":
        return Ack(v["rx_contig"], list(v.get("missing", [])))
    raise ValueError(f"unknown message kind {kind}")


def encode_server(msg: Any, seq: int | None, encoding: str) -> bytes | str:
    """Encodes one server message; binary gives bytes, JSON gives the text."""
    if isinstance(msg, Text):
        return msg.text
    if isinstance(msg, Binary):
        return msg.data
    if encoding == "binary":
        if isinstance(msg, Ack):
            return b"\x01" + varint(msg.rx_contig) + varint(len(msg.missing)) + b"".join(map(varint, msg.missing))
        if isinstance(msg, RawFrame):
            return b"\x00\x03" + string(msg.text)
        s = varint(seq)
        if isinstance(msg, Reply):
            return b"\x00\x00" + s + _result(msg.ok, msg.err, encoding) + varint(msg.req_id)
        if isinstance(msg, StreamItem):
            return b"\x00\x01" + s + b"\x00" + _result(msg.ok, msg.err, encoding) + varint(msg.req_id)
        if isinstance(msg, StreamFinish):
            return b"\x00\x01" + s + b"\x01" + varint(msg.req_id)
        if isinstance(msg, Event):
            value = uuid_bytes(msg.value) if msg.kind == "SessionId" else string(msg.value)
            return b"\x00\x02" + s + varint(SSE_INDEX[msg.kind]) + value
        if isinstance(msg, Closed):
            return b"\x00\x04" + s
    else:
        if isinstance(msg, Ack):
            return compact_json({"Ack": {"rx_contig": msg.rx_contig, "missing": msg.missing}})
        if isinstance(msg, RawFrame):
            return compact_json({"Data": {"Raw": msg.text}})
        if isinstance(msg, Reply):
            body = {"resp": _result(msg.ok, msg.err, encoding), "req_id": msg.req_id}
            return compact_json({"Data": {"Response": {"seq": seq, "body": body}}})
        if isinstance(msg, (StreamItem, StreamFinish)):
            item = "Finish" if isinstance(msg, StreamFinish) else {"Item": _result(msg.ok, msg.err, encoding)}
            body = {"item": item, "req_id": msg.req_id}
            return compact_json({"Data": {"StreamResponse": {"seq": seq, "body": body}}})
        if isinstance(msg, Event):
            value = str(uuid.UUID(msg.value)) if msg.kind == "SessionId" else msg.value
            return compact_json({"Data": {"Event": {"seq": seq, "body": {msg.kind: value}}}})
        if isinstance(msg, Closed):
            return compact_json({"Data": {"Closed": {"seq": seq, "body": None}}})
    raise ValueError(f"cannot encode {msg!r}")


def describe(msg: Any, seq: int | None) -> str:
    name = type(msg).__name__
    return f"{name} seq={seq}" if seq is not None else name


# ---------------------------------------------------------------------------
# Scenario and records
# ---------------------------------------------------------------------------


@dataclass
class Scenario:
    select_subprotocol: str | None = "requested"
    encoding: str | None = None
    json_messages_as: str = "text"
    refuse: dict | None = None
    hello_text: str | None = None
    on_connect: list = field(default_factory=list)
    session_events: list = field(default_factory=list)
    events_when: str = "connect"
    ack: str | int = "every"
    drop_client_seqs: list[int] = field(default_factory=list)
    reply: str = "hex"
    reply_delay: float = 0.0
    reply_hold: int = 0
    stream_items: int = 2
    on_request: Callable | None = None
    on_stream_request: Callable | None = None
    on_event: Callable | None = None
    answer_closed: bool = True
    close_after_closed: bool = True
    honour_missing: bool = True
    resend_on_reconnect: bool = False
    withhold_server_seqs: list[int] = field(default_factory=list)
    max_size: int = 2**27
    cut_after: list[int] = field(default_factory=list)
    session_per_connection: bool = False
    faults: list[dict] = field(default_factory=list)

    @classmethod
    def from_dict(cls, d: dict) -> "Scenario":
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = set(d) - known
        if unknown:
            raise ValueError(f"unknown scenario keys: {sorted(unknown)}")
        return cls(**d)


@dataclass
class Received:
    kind: str  # "binary" or "text"
    data: bytes
    frame: ClientFrame | None
    error: str | None = None  # why the message did not decode as a frame


@dataclass
class Sent:
    kind: str
    data: bytes
    what: str  # e.g. "Reply seq=3"


@dataclass
class ConnectionRecord:
    index: int  # position among all upgrade attempts, refused ones included
    path: str  # path and query, as requested
    headers: list[tuple[str, str]]  # in the order received
    subprotocols: list[str] = field(default_factory=list)  # as requested
    selected: str | None = None
    refused: int | None = None  # HTTP status of a refusal
    encoding: str = "binary"
    received: list[Received] = field(default_factory=list)
    sent: list[Sent] = field(default_factory=list)
    ended: str | None = None  # "closed", "cut" or "silent"
    close_code: int | None = None

    def frames(self) -> list[ClientFrame]:
        return [r.frame for r in self.received if r.frame is not None]


def _to_json(value: Any) -> Any:
    """Records as plain JSON values; a bytes field `x` becomes `x_hex`."""
    if dataclasses.is_dataclass(value):
        out = {}
        for f in dataclasses.fields(value):
            v = getattr(value, f.name)
            if isinstance(v, (bytes, bytearray)):
                out[f.name + "_hex"] = bytes(v).hex()
            else:
                out[f.name] = _to_json(v)
        return out
    if isinstance(value, (list, tuple)):
        return [_to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: _to_json(v) for k, v in value.items()}
    return value


# ---------------------------------------------------------------------------
# Server and connection handler
# ---------------------------------------------------------------------------


class Conn:
    """One accepted WebSocket connection, as handed to the on_* callables."""

    def __init__(self, server: "FakeModelServer", ws: ServerConnection, record: ConnectionRecord):
        self.server, self.ws, self.record = server, ws, record
        self.open = False
        self.silent = False
        self.number = 0  # 1-based among accepted connections

    @property
    def encoding(self) -> str:
        return self.record.encoding

    def usable(self) -> bool:
        return self.open and not self.silent


async def _maybe_await(x: Any) -> Any:
    return await x if inspect.isawaitable(x) else x


class FakeModelServer:
    """One fake session: numbering, history and faults are per server object."""

    def __init__(self, scenario: Scenario | dict | None = None, ssl_context: ssl.SSLContext | None = None):
        if scenario is None:
            scenario = Scenario()
        elif isinstance(scenario, dict):
            scenario = Scenario.from_dict(scenario)
        self.scenario = scenario
        self.ssl_context = ssl_context
        self.connections: list[ConnectionRecord] = []
        self.tcp_connections = 0  # every accepted TCP connection, failed TLS handshakes included
        self.tcp_open = 0  # of those, the ones whose socket has not ended yet
        self.port = 0
        self._server = None
        self._conns: dict[ServerConnection, Conn] = {}
        self._current: Conn | None = None
        self._accepted = 0
        self._refused = 0
        self._stopping = asyncio.Event()
        self._tasks: set[asyncio.Task] = set()
        self._new_session()
        self._faults = [dict(f) for f in scenario.faults]
        self._faults += [{"after_data": n, "action": "cut"} for n in scenario.cut_after]

    def _new_session(self) -> None:
        scenario = self.scenario
        # server -> client numbering and history
        self._next_seq = 1
        self._history: dict[int, Any] = {}
        self._outbox: list[int] = []
        self._withheld = set(scenario.withhold_server_seqs)
        # client -> server receive side
        self._seen: set[int] = set()
        self._rx_contig = 0
        self._new_data = 0
        self._data_count = 0
        self._drop = set(scenario.drop_client_seqs)
        self._held: list[Reply] = []
        self._events_sent = False

    # -- public API ----------------------------------------------------------

    @property
    def url(self) -> str:
        return f"{'wss' if self.ssl_context else 'ws'}://127.0.0.1:{self.port}"

    async def start(self) -> "FakeModelServer":
        self._server = await serve(
            self._handler, "127.0.0.1", 0,
            process_request=self._process_request,
            select_subprotocol=self._select_subprotocol,
            compression=None, server_header=None, ping_interval=None,
            max_size=self.scenario.max_size, close_timeout=2, ssl=self.ssl_context,
            create_connection=self._counted_connection())
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    def _counted_connection(self) -> type[ServerConnection]:
        # websockets creates the connection object on TCP accept, before any TLS handshake.
        server = self

        class CountedConnection(ServerConnection):
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                server.tcp_connections += 1
                server.tcp_open += 1
                super().__init__(*args, **kwargs)

            def connection_lost(self, exc: Exception | None) -> None:
                server.tcp_open -= 1
                super().connection_lost(exc)

        return CountedConnection

    async def stop(self) -> None:
        self._stopping.set()
        for t in list(self._tasks):
            t.cancel()
        # Abort rather than close: a peer under test may never answer a close frame.
        for conn in list(self._conns.values()):
            if conn.ws.transport is not None:
                conn.ws.transport.abort()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    async def __aenter__(self) -> "FakeModelServer":
        return await self.start()

    async def __aexit__(self, *exc: Any) -> None:
        await self.stop()

    def threaded(self) -> "ThreadedServer":
        """This server on an event loop of its own thread (see ThreadedServer)."""
        return ThreadedServer(self)

    def accepted(self) -> list[ConnectionRecord]:
        """Records of the connections that completed the upgrade, in order."""
        conns = sorted((c for c in self._conns.values() if c.number), key=lambda c: c.number)
        return [c.record for c in conns]

    def frames(self) -> list[ClientFrame]:
        """Every decoded client frame, over all connections, in arrival order."""
        return [f for c in self.connections for f in c.frames()]

    def data_frames(self, variant: str | None = None) -> list[ClientFrame]:
        return [f for f in self.frames() if f.type == "Data" and (variant is None or f.variant == variant)]

    def acks(self) -> list[ClientFrame]:
        return [f for f in self.frames() if f.type == "Ack"]

    async def wait_for(self, predicate: Callable[["FakeModelServer"], bool], timeout: float = 5.0) -> None:
        deadline = asyncio.get_running_loop().time() + timeout
        while not predicate(self):
            if asyncio.get_running_loop().time() > deadline:
                raise TimeoutError("fake model server: condition not met in time")
            await asyncio.sleep(0.01)

    async def send(self, msg: Any) -> int | None:
        """Sends a server message on the current connection; numbered messages
        without an explicit seq take the next number and enter the history.
        Returns the seq used (None for unnumbered messages)."""
        msg = as_message(msg)
        if isinstance(msg, NUMBERED) and msg.seq is None:
            seq = self._next_seq
            self._next_seq += 1
            self._history[seq] = msg
            if seq in self._withheld:
                self._withheld.discard(seq)
                return seq
            if not await self._transmit(msg, seq):
                self._outbox.append(seq)
            return seq
        seq = getattr(msg, "seq", None)
        await self._transmit(msg, seq)
        return seq

    def cut(self) -> None:
        """Aborts the current connection's TCP stream (no close frame)."""
        if self._current is not None:
            self._abort(self._current)

    def events(self) -> dict:
        return {"connections": _to_json(self.connections), "tcp_connections": self.tcp_connections,
                "tcp_open": self.tcp_open, "next_server_seq": self._next_seq,
                "client_rx_contig": self._rx_contig, "unacked_server_seqs": sorted(self._history)}

    # -- handshake -----------------------------------------------------------

    def _process_request(self, ws: ServerConnection, request: Request) -> Response | None:
        requested = [p.strip() for v in request.headers.get_all("Sec-WebSocket-Protocol") for p in v.split(",")]
        rec = ConnectionRecord(len(self.connections), request.path, list(request.headers.raw_items()),
                               [p for p in requested if p])
        self.connections.append(rec)
        self._conns[ws] = Conn(self, ws, rec)
        # The library only takes RFC 7230 tokens as subprotocols and would answer 400 to
        # a media type such as "application/postcard"; selection is ours anyway.
        if "Sec-WebSocket-Protocol" in request.headers:
            del request.headers["Sec-WebSocket-Protocol"]
        refuse = self.scenario.refuse
        if refuse is None or (refuse.get("times") is not None and self._refused >= refuse["times"]):
            return None
        self._refused += 1
        status = int(refuse.get("status", 503))
        rec.refused = status
        body = bytes.fromhex(refuse["body_hex"]) if "body_hex" in refuse else refuse.get("body", "").encode()
        headers = Headers([tuple(h) for h in refuse.get("headers", [])])
        if "Content-Length" not in headers:
            headers["Content-Length"] = str(len(body))
        try:
            phrase = http.HTTPStatus(status).phrase
        except ValueError:
            phrase = "Unknown"
        response = Response(status, phrase, headers, body)
        delay = float(refuse.get("delay", 0))
        return self._after(delay, response) if delay > 0 else response

    @staticmethod
    async def _after(delay: float, response: Response) -> Response:
        await asyncio.sleep(delay)
        return response

    def _select_subprotocol(self, ws: ServerConnection, _parsed: list[str]) -> str | None:
        conn = self._conns[ws]
        subprotocols = conn.record.subprotocols
        mode = self.scenario.select_subprotocol
        if mode == "requested":
            chosen = subprotocols[0] if subprotocols else None
        else:
            chosen = mode
        conn.record.selected = chosen
        encoding = self.scenario.encoding
        if encoding is None:
            encoding = "json" if subprotocols and subprotocols[0] == JSON_SUBPROTOCOL else "binary"
        conn.record.encoding = encoding
        return chosen

    # -- connection ----------------------------------------------------------

    async def _handler(self, ws: ServerConnection) -> None:
        conn = self._conns[ws]
        self._accepted += 1
        conn.number = self._accepted
        if self.scenario.session_per_connection and conn.number > 1:
            self._new_session()
        conn.open = True
        self._current = conn
        try:
            await self._on_open(conn)
            async for message in ws:
                if not conn.open:
                    break  # aborted: what the library still had buffered never arrived
                await self._on_message(conn, message)
                if conn.silent:
                    await self._stopping.wait()
        except ConnectionClosed:
            pass
        finally:
            conn.open = False
            if self._current is conn:
                self._current = None
            conn.record.ended = conn.record.ended or "closed"
            conn.record.close_code = ws.close_code

    async def _on_open(self, conn: Conn) -> None:
        sc = self.scenario
        if sc.hello_text is not None:
            await self._transmit(Text(sc.hello_text), None)
        for m in sc.on_connect:
            await self.send(m)
        if sc.events_when == "connect":
            await self._send_session_events()
        if sc.resend_on_reconnect and conn.number > 1:
            self._outbox.clear()
            for seq in sorted(self._history):
                await self._transmit(self._history[seq], seq)
        else:
            pending, self._outbox = self._outbox, []
            for seq in pending:
                if seq in self._history and not await self._transmit(self._history[seq], seq):
                    self._outbox.append(seq)
        for fault in self._take_faults("on_connection", conn.number):
            await self._run_fault(conn, fault)

    async def _send_session_events(self) -> None:
        if not self._events_sent:
            self._events_sent = True
            for m in self.scenario.session_events:
                await self.send(m)

    async def _transmit(self, msg: Any, seq: int | None) -> bool:
        conn = self._current
        if conn is None or not conn.usable():
            return False
        data = encode_server(msg, seq, conn.encoding)
        if isinstance(data, str) and not isinstance(msg, Text) and self.scenario.json_messages_as == "binary":
            data = data.encode()
        try:
            await conn.ws.send(data)
        except ConnectionClosed:
            return False
        kind = "text" if isinstance(data, str) else "binary"
        conn.record.sent.append(Sent(kind, data.encode() if isinstance(data, str) else data, describe(msg, seq)))
        return True

    def _abort(self, conn: Conn, how: str = "cut") -> None:
        conn.record.ended = how
        conn.open = False
        if conn.ws.transport is not None:
            conn.ws.transport.abort()

    async def _on_message(self, conn: Conn, message: str | bytes) -> None:
        kind = "text" if isinstance(message, str) else "binary"
        data = message.encode() if isinstance(message, str) else bytes(message)
        rec = Received(kind, data, None)
        conn.record.received.append(rec)
        try:
            if kind == "binary" and conn.encoding == "binary":
                rec.frame = decode_client_binary(data)
            else:
                rec.frame = decode_client_json(data.decode("utf-8"))
        except (DecodeError, UnicodeDecodeError, TypeError, ValueError) as e:
            rec.error = str(e)
            return
        frame = rec.frame
        if frame.type == "Ack":
            await self._on_client_ack(frame)
            return
        self._data_count += 1
        faults = self._take_faults("after_data", self._data_count)
        if all(f.get("process", f["action"] not in ("cut", "silent")) for f in faults):
            await self._on_data(conn, frame)
        else:
            frame.dropped = True
        for fault in faults:
            await self._run_fault(conn, fault)

    def _take_faults(self, trigger: str, n: int) -> list[dict]:
        hit = [f for f in self._faults if f.get(trigger) == n]
        self._faults = [f for f in self._faults if f not in hit]
        return hit

    async def _run_fault(self, conn: Conn, fault: dict) -> None:
        action = fault["action"]
        if action == "cut":
            self._abort(conn)
        elif action == "silent":
            conn.silent = True
            conn.record.ended = "silent"
            if conn.ws.transport is not None:
                conn.ws.transport.pause_reading()
            if self._current is conn:
                self._current = None
        elif action == "closed":
            await self.send(Closed())
        elif action == "text":
            await self.send(Text(fault.get("text", "not a frame")))
        elif action == "raw":
            await self.send(RawFrame(fault.get("text", "raw")))
        elif action == "absurd_seq":
            await self.send(Event("Log", fault.get("text", "absurd"), seq=fault.get("seq", 2**63)))
        elif action == "close":
            await conn.ws.close(fault.get("code", 1000), fault.get("reason", ""))
        elif action == "send":
            for m in fault.get("messages", []):
                await self.send(m)
        else:
            raise ValueError(f"unknown fault action {action}")

    def _ack(self) -> Ack:
        top = max(self._seen, default=0)
        # A client numbering far ahead must not make the list explode.
        missing = [s for s in range(self._rx_contig + 1, min(top, self._rx_contig + 1001)) if s not in self._seen]
        return Ack(self._rx_contig, missing)

    async def _on_data(self, conn: Conn, frame: ClientFrame) -> None:
        seq = frame.seq
        if seq in self._drop:
            self._drop.discard(seq)
            frame.dropped = True
            return
        frame.duplicate = seq in self._seen
        if not frame.duplicate:
            self._seen.add(seq)
            self._new_data += 1
            while self._rx_contig + 1 in self._seen:
                self._rx_contig += 1
        policy = self.scenario.ack
        if policy == "every" or (isinstance(policy, int) and not frame.duplicate and self._new_data % policy == 0):
            await self._transmit(self._ack(), None)
        if frame.duplicate:
            return
        if frame.variant == "Request":
            await self._on_request(conn, seq, frame.body)
        elif frame.variant == "StreamRequest":
            await self._on_stream_request(conn, seq, frame.body)
        elif frame.variant == "Event":
            if frame.event and "JobRequest" in frame.event and self.scenario.events_when == "job_request":
                await self._send_session_events()
            if self.scenario.on_event is not None:
                for m in await _maybe_await(self.scenario.on_event(conn, seq, frame.body)) or []:
                    await self.send(m)
        elif frame.variant == "Closed":
            if self.scenario.answer_closed:
                await self.send(Closed())
                if self.scenario.close_after_closed:
                    await conn.ws.close(1000)

    async def _on_request(self, conn: Conn, seq: int, body: bytes) -> None:
        sc = self.scenario
        if sc.on_request is not None:
            custom = await _maybe_await(sc.on_request(conn, seq, body))
            if custom is not None:
                for m in custom:
                    await self.send(m)
                return
        if sc.reply == "never":
            return
        reply = Reply(seq, ok=string_response(body.hex()))
        if sc.reply_delay > 0:
            self._spawn(self._delayed_reply(reply, sc.reply_delay))
        else:
            await self._deliver_reply(reply)

    async def _delayed_reply(self, reply: Reply, delay: float) -> None:
        await asyncio.sleep(delay)
        await self._deliver_reply(reply)

    async def _deliver_reply(self, reply: Reply) -> None:
        k = self.scenario.reply_hold
        if k <= 0:
            await self.send(reply)
            return
        self._held.append(reply)
        if len(self._held) >= k:
            batch, self._held = self._held[::-1], []
            for r in batch:
                await self.send(r)

    async def _on_stream_request(self, conn: Conn, seq: int, body: bytes) -> None:
        sc = self.scenario
        if sc.on_stream_request is not None:
            custom = await _maybe_await(sc.on_stream_request(conn, seq, body))
            if custom is not None:
                for m in custom:
                    await self.send(m)
                return
        for i in range(sc.stream_items):
            await self.send(StreamItem(seq, ok=string_response(f"{body.hex()}/{i}")))
        await self.send(StreamFinish(seq))

    async def _on_client_ack(self, frame: ClientFrame) -> None:
        for seq in [s for s in self._history if s <= frame.rx_contig]:
            del self._history[seq]
        if self.scenario.honour_missing:
            for seq in frame.missing:
                if seq in self._history:
                    await self._transmit(self._history[seq], seq)

    def _spawn(self, coro: Any) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------


class ThreadedServer:
    """Runs a FakeModelServer on its own thread's event loop, as a context manager
    (plain or async) giving the server. For tests that may block their own loop:
    dropping the last handle of a model blocks the dropping thread until the server
    answers, which a server on that same loop never could."""

    def __init__(self, server: FakeModelServer) -> None:
        self.server = server
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fake-model-server", daemon=True)

    def __enter__(self) -> FakeModelServer:
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self.server.start(), self._loop).result(30)
        return self.server

    def __exit__(self, *exc: Any) -> None:
        try:
            asyncio.run_coroutine_threadsafe(self.server.stop(), self._loop).result(30)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(30)
            self._loop.close()

    async def __aenter__(self) -> FakeModelServer:
        return await asyncio.to_thread(self.__enter__)

    async def __aexit__(self, *exc: Any) -> None:
        await asyncio.to_thread(self.__exit__, *exc)


async def _main(scenario_json: str) -> None:
    server = FakeModelServer(json.loads(scenario_json))
    await server.start()
    loop = asyncio.get_running_loop()
    lines: asyncio.Queue[str | None] = asyncio.Queue()

    def read_stdin() -> None:
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read_stdin, daemon=True).start()
    loop.add_signal_handler(signal.SIGTERM, lines.put_nowait, None)

    def emit(text: str) -> None:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    emit(f"PORT {server.port}")
    while (line := await lines.get()) is not None:
        if not line.strip():
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("cmd") == "dump":
                emit("EVENTS " + compact_json(server.events()))
            elif cmd.get("cmd") == "send":
                for m in cmd.get("messages", []):
                    await server.send(m)
                emit("OK")
            elif cmd.get("cmd") == "cut":
                server.cut()
                emit("OK")
            else:
                emit(f"ERR unknown command {cmd.get('cmd')!r}")
        except Exception as e:  # a bad command must not kill the server a test relies on
            emit(f"ERR {type(e).__name__}: {e}")
    emit("EVENTS " + compact_json(server.events()))
    await server.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description="Fake model server for tests")
    parser.add_argument("--scenario", default="{}", help="scenario as a JSON object")
    args = parser.parse_args()
    asyncio.run(_main(args.scenario))


if __name__ == "__main__":
    main()
