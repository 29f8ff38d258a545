"""A loopback control plane for the control-plane client's tests.

`ControlPlane` is an aiohttp server on an event loop of its own thread, so that
the client's blocking calls, which release the GIL, can reach it from the test's
thread. It serves HTTPS with a certificate from `TestCA` (or plain HTTP), records
every request and answers from a script: per method and path, a queue of replies
or a function of the request; anything unscripted gets 404. It counts the
connections it accepted.

`TestCA` makes a throw-away certificate authority and a server certificate for
127.0.0.1 and localhost with `cryptography`, and writes the CA bundle that tests
hand to the client through SSL_CERT_FILE.

`Tinyproxy` runs a foreground tinyproxy on a free port, allowing 127.0.0.1 and
every CONNECT port, with its log in a file the tests can read.
"""

from __future__ import annotations

import asyncio
import datetime
import fcntl
import ipaddress
import shutil
import socket
import ssl
import struct
import subprocess
import termios
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Self, Union

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# ---------------------------------------------------------------------------
# Certificates


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


class TestCA:
    __test__ = False  # not a pytest class

    def __init__(self, directory: Path):
        now = datetime.datetime.now(datetime.timezone.utc)
        # A name of its own: a trust store finds issuers by name, so two test
        # CAs of one name would stand in for each other.
        name = _name(f"velmora test CA {x509.random_serial_number():x}")
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                    encipher_only=False, decipher_only=False,
                ),
                critical=True,
            )
            .sign(self.key, hashes.SHA256())
        )
        server_key = ec.generate_private_key(ec.SECP256R1())
        server_cert = (
            x509.CertificateBuilder()
            .subject_name(_name("127.0.0.1"))
            .issuer_name(self.cert.subject)
            .public_key(server_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(
                x509.SubjectAlternativeName(
                    [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
                ),
                critical=False,
            )
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(self.key, hashes.SHA256())
        )
        directory.mkdir(parents=True, exist_ok=True)
        self.bundle = directory / "ca.pem"
        self.bundle.write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))
        self.server_cert = directory / "server.pem"
        self.server_cert.write_bytes(server_cert.public_bytes(serialization.Encoding.PEM))
        self.server_key = directory / "server.key"
        self.server_key.write_bytes(
            server_key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            )
        )

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(self.server_cert, self.server_key)
        return ctx


# ---------------------------------------------------------------------------
# The server


@dataclass
class Recorded:
    method: str
    path: str
    query: str  # raw, as the request line carries it
    headers: dict[str, str]
    body: bytes
    peer: tuple = ()  # the client's address and port: one per connection
    version: tuple = ()  # the HTTP version of the request line
    at: float = 0.0  # time.monotonic() when the request arrived (the clock is shared between processes)

    @property
    def authorization(self) -> str | None:
        return self.headers.get("Authorization")

    def json(self) -> Any:
        import json

        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: Union[bytes, str] = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0  # seconds before the reply goes out
    chunked: bool = False  # the body in one chunk of chunked framing instead of with a Content-Length


Script = Union[Reply, Callable[[Recorded], Reply]]


def graphql(data: Any = ..., errors: list[Any] | None = None, **extra: Any) -> Reply:
    """A JSON reply; keys left out stay out ("data" included when given, even None)."""
    import json

    doc = dict(extra)
    if data is not ...:
        doc["data"] = data
    if errors is not None:
        doc["errors"] = errors
    return Reply(200, json.dumps(doc), {"Content-Type": "application/json"})


class ControlPlane:
    def __init__(self, ca: TestCA | None = None):
        self.ca = ca
        self.requests: list[Recorded] = []
        self.connections = 0  # accepted, TLS handshake or not
        self._script: dict[tuple[str, str], list[Script] | Script] = {}
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._runner: web.AppRunner | None = None
        self._thread: threading.Thread | None = None
        self.port = 0

    @property
    def origin(self) -> str:
        return f"{'https' if self.ca else 'http'}://127.0.0.1:{self.port}"

    # Script ---------------------------------------------------------------

    def answer(self, method: str, path: str, *replies: Script) -> None:
        """Replies in turn; the last one stays for every later request."""
        with self._lock:
            self._script[(method, path)] = list(replies)

    def graphql(self, *replies: Script) -> None:
        self.answer("POST", "/api/graphql", *replies)

    def named(self, method: str, path: str) -> list[Recorded]:
        with self._lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def wait_for(self, method: str, path: str, count: int, timeout: float = 30) -> list[Recorded]:
        """The requests to `path` once there are `count` of them; fails after `timeout` (a hang guard)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = self.named(method, path)
            if len(seen) >= count:
                return seen
            time.sleep(0.01)
        raise AssertionError(f"{method} {path}: {len(self.named(method, path))} requests, expected {count}")

    def _reply_for(self, rec: Recorded) -> Reply:
        with self._lock:
            replies = self._script.get((rec.method, rec.path))
            if not replies:
                return Reply(404, "no script for " + rec.path)
            entry = replies.pop(0) if len(replies) > 1 else replies[0]
        return entry(rec) if callable(entry) else entry

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        rec = Recorded(
            # The query as sent: aiohttp's query_string comes partly decoded.
            request.method, request.path, request.raw_path.partition("?")[2], dict(request.headers),
            await request.read(),
            tuple(request.transport.get_extra_info("peername") or ()), tuple(request.version), time.monotonic(),
        )
        with self._lock:
            self.requests.append(rec)
        reply = self._reply_for(rec)
        if reply.delay:
            await asyncio.sleep(reply.delay)
        body = reply.body.encode() if isinstance(reply.body, str) else reply.body
        # The head, the body and (chunked) its end go out in one write, as a
        # short reply's do.
        response = web.Response(status=reply.status, body=body, headers=reply.headers)
        if reply.chunked:
            response.enable_chunked_encoding()
        return response

    # Lifecycle ------------------------------------------------------------

    def _accepted(self) -> asyncio.Protocol:
        with self._lock:
            self.connections += 1
        return self._runner.server()

    def start(self) -> "ControlPlane":
        started = threading.Event()

        def run() -> None:
            self._loop = asyncio.new_event_loop()
            app = web.Application(client_max_size=1 << 30)
            app.router.add_route("*", "/{tail:.*}", self._handle)
            self._runner = web.AppRunner(app, access_log=None)
            self._loop.run_until_complete(self._runner.setup())
            # A listener of its own rather than a site's: each connection it
            # accepts passes through _accepted.
            listener = self._loop.run_until_complete(self._loop.create_server(
                self._accepted, "127.0.0.1", 0, ssl=self.ca.server_context() if self.ca else None
            ))
            self.port = listener.sockets[0].getsockname()[1]
            started.set()
            self._loop.run_forever()
            listener.close()
            self._loop.run_until_complete(self._runner.cleanup())
            self._loop.close()

        self._thread = threading.Thread(target=run, name="control-plane", daemon=True)
        self._thread.start()
        if not started.wait(10):
            raise RuntimeError("the control plane did not start")
        return self

    def stop(self) -> None:
        if self._loop and self._thread:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)


# ---------------------------------------------------------------------------
# Loopback listeners that speak for themselves


class _LoopbackListener:
    """Plain TCP on loopback, accepting on a thread of its own and handing each
    connection, in accept order, to `_connected`; closing stops the accepting."""

    _thread_name = "loopback-listener"

    def __init__(self) -> None:
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, name=self._thread_name, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._connected(conn)

    def _connected(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def close(self) -> None:
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._sock.close()
        self._thread.join(10)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ---------------------------------------------------------------------------
# A bare listener: every byte a client sends, as sent


class RawListener(_LoopbackListener):
    """Plain TCP on loopback that answers nothing and keeps what each connection
    sent, byte for byte (an HTTP server library would parse away what matters:
    a second header, a second request)."""

    _thread_name = "raw-listener"

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._received: list[bytearray] = []
        super().__init__()

    @property
    def received(self) -> list[bytes]:
        with self._lock:
            return [bytes(b) for b in self._received]

    def _connected(self, conn: socket.socket) -> None:
        buf = bytearray()
        with self._lock:  # on the accepting thread: buffers stay in accept order
            self._received.append(buf)
        threading.Thread(target=self._read, args=(conn, buf), daemon=True).start()

    def _read(self, conn: socket.socket, buf: bytearray) -> None:
        with conn:
            conn.settimeout(30)
            try:
                while chunk := conn.recv(65536):
                    with self._lock:
                        buf += chunk
            except OSError:
                pass


# ---------------------------------------------------------------------------
# A reply that does not end


def _unsent(conn: socket.socket) -> int:
    """The bytes the peer has not acknowledged yet, sent or not."""
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, struct.pack("i", 0)))[0]


class StreamingReply(_LoopbackListener):
    """HTTP on loopback (HTTPS with a certificate from `ca`) that answers every
    request with a chunked body of spaces, `chunk` bytes at a time with `pause`
    seconds between pieces, ending after `total` bytes or never (None).
    `length` announces a body of that many bytes instead (and sends on
    regardless). Counts the body bytes it got out (over all its replies) and
    notes, on the shared clock, when the client let go.

    `end` is what a reply does after its `total` bytes: "finish" ends the body
    as framed; "close" closes the connection (over TLS without its
    close_notify); "reset" resets it; "broken chunk" sends a chunk-size line
    that is no number. Then, unless it closed, the reply waits for the client
    to let go of its connection. It serves one request a connection: bytes
    that come instead are listed as "MORE on a used connection", which a
    test of a reply the client must not take whole counts as a fault.

    `fixed` answers the requests for some paths with a short reply of their
    own, (status, body), on a connection that closes after it; `requests`
    lists every request as "METHOD path", in the order they came."""

    _thread_name = "streaming-reply"

    def __init__(self, status: int = 200, chunk: int = 65536, pause: float = 0.0, total: int | None = None,
                 length: int | None = None, fixed: dict[str, tuple[int, bytes]] | None = None,
                 end: str = "finish", ca: TestCA | None = None) -> None:
        if end not in ("finish", "close", "reset", "broken chunk"):
            raise ValueError(f"unknown end {end!r}")
        self.status, self.chunk, self.pause, self.total, self.length = status, chunk, pause, total, length
        self.fixed = fixed or {}
        self.end = end
        self._tls = ca.server_context() if ca else None
        self.requests: list[str] = []
        self.sent = 0
        self.closed_at: float | None = None
        super().__init__()
        self.origin = f"{'https' if ca else 'http'}://127.0.0.1:{self.port}"

    def _connected(self, conn: socket.socket) -> None:
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        fixed_reply = False
        try:
            if self._tls:
                conn = self._tls.wrap_socket(conn, server_side=True)
        except OSError:
            conn.close()
            return
        with conn:
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                head, _, body = data.partition(b"\r\n\r\n")
                want = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                             if line.lower().startswith(b"content-length:")), 0)
                while len(body) < want:
                    more = conn.recv(65536)
                    if not more:
                        return
                    body += more
                method, target = head.split(b"\r\n", 1)[0].decode().split(" ")[:2]
                path = target.partition("?")[0]
                self.requests.append(f"{method} {path}")
                if path in self.fixed:
                    fixed_reply = True
                    status, fixed = self.fixed[path]
                    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                 % (status, len(fixed), fixed))
                    return
                framing = f"Content-Length: {self.length}" if self.length is not None else "Transfer-Encoding: chunked"
                conn.sendall(f"HTTP/1.1 {self.status} X\r\nContent-Type: application/json\r\n{framing}\r\n\r\n".encode())
                piece = b" " * self.chunk
                if self.length is None:
                    piece = b"%x\r\n" % self.chunk + piece + b"\r\n"
                mine = 0  # `total` is per reply, `sent` counts every reply's
                while self.total is None or mine < self.total:
                    conn.sendall(piece)
                    mine += self.chunk
                    self.sent += self.chunk
                    if self.pause:
                        time.sleep(self.pause)
                if self.end == "close":
                    return
                if self.end == "reset":
                    # A reset drops what the kernel has not sent yet: the
                    # head must reach the client first, or no reply came.
                    while _unsent(conn):
                        time.sleep(0.001)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if self.end == "broken chunk":
                    conn.sendall(b"zz\r\n")
                elif self.length is None:
                    conn.sendall(b"0\r\n\r\n")
                if conn.recv(1):  # until the client closes
                    self.requests.append("MORE on a used connection")
            except OSError:
                pass
            finally:  # however the client let go: mid-request, mid-reply or after it
                if not fixed_reply:
                    self.closed_at = time.monotonic()

    def wait_closed(self, timeout: float = 30) -> float:
        """When the client let go; fails after `timeout` (a hang guard)."""
        deadline = time.monotonic() + timeout
        while self.closed_at is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"the client still reads after {self.sent} bytes")
            time.sleep(0.01)
        return self.closed_at


# ---------------------------------------------------------------------------
# A real proxy


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    def __init__(self, directory: Path):
        exe = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
        if not Path(exe).exists():
            raise FileNotFoundError("tinyproxy is not installed")
        self.port = free_port()
        self.log = directory / "tinyproxy.log"
        conf = directory / "tinyproxy.conf"
        # No ConnectPort line: one would limit CONNECT to the ports it names.
        conf.write_text(
            f"Port {self.port}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
            f"LogFile \"{self.log}\"\nLogLevel Connect\nMaxClients 20\n"
        )
        self.proc = subprocess.Popen([exe, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("tinyproxy did not start")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
