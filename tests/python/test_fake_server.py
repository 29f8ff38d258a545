"""The fake model server itself: driven by a plain `websockets` client that sends
frames written out byte by byte, so that the server's codec is checked against the
wire layout rather than against itself."""

import asyncio
import json
import shutil
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest
from websockets.asyncio.client import connect
from websockets.client import ClientProtocol
from websockets.exceptions import ConnectionClosed, InvalidStatus

SUPPORT = Path(__file__).resolve().parents[1] / "support"
sys.path.insert(0, str(SUPPORT))

from fake_model_server import FakeModelServer, Reply  # noqa: E402

pytestmark = pytest.mark.asyncio

BINARY = "application/postcard"
JSON = "application/json"

# Client Request number 1 carrying DeallocModel (variant 13) for the model tag "ab".
REQUEST_1 = bytes.fromhex("00 00 01 0D 02 61 62")
# Server Response number 1 answering request 1 with Ok(StringResponse("0d026162")).
REPLY_1 = bytes.fromhex("00 00 01 00 04 08 30 64 30 32 36 31 36 32 01")


@pytest.fixture(autouse=True)
def media_type_subprotocols(monkeypatch):
    # The client library takes only RFC 7230 tokens as subprotocols and so refuses a
    # media type; here the test sends the header itself and takes what comes back.
    def process_subprotocol(self, headers):
        values = headers.get_all("Sec-WebSocket-Protocol")
        return values[0] if values else None

    monkeypatch.setattr(ClientProtocol, "process_subprotocol", process_subprotocol)


def open_ws(server, subprotocol=BINARY, path="", headers=(), **kw):
    extra = list(headers) + ([("Sec-WebSocket-Protocol", subprotocol)] if subprotocol else [])
    return connect(server.url + path, additional_headers=extra, compression=None, **kw)


async def recv(ws, timeout=2.0):
    return await asyncio.wait_for(ws.recv(), timeout)


async def silent_for(ws, seconds=0.2):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(ws.recv(), seconds)
    return True


# -- upgrade ---------------------------------------------------------------------


async def test_upgrade_request_is_recorded_in_order():
    async with FakeModelServer() as server:
        async with open_ws(server, path="/api/v1/recipe?num_gpus=2", headers=[("x-a", "1"), ("x-a", "2")]):
            pass
        (rec,) = server.connections
        assert rec.path == "/api/v1/recipe?num_gpus=2"
        names = [(n, v) for n, v in rec.headers if n.lower() in ("x-a", "sec-websocket-protocol")]
        assert names == [("x-a", "1"), ("x-a", "2"), ("Sec-WebSocket-Protocol", BINARY)]
        assert rec.subprotocols == [BINARY]
        assert rec.selected == BINARY and rec.encoding == "binary"


@pytest.mark.parametrize(
    "mode, offered, selected",
    [
        ("requested", BINARY, BINARY),
        ("requested", JSON, JSON),
        (None, BINARY, None),
        ("application/other", BINARY, "application/other"),
    ],
)
async def test_subprotocol_selection(mode, offered, selected):
    async with FakeModelServer({"select_subprotocol": mode}) as server:
        async with open_ws(server, offered) as ws:
            assert ws.subprotocol == selected
        assert server.connections[0].selected == selected


@pytest.mark.parametrize(
    "refuse, status, body, header",
    [
        ({"status": 401, "headers": [["x-error-message", "token expired"]]}, 401, b"", "token expired"),
        ({"status": 503, "body": "maintenance"}, 503, b"maintenance", None),
        ({"status": 499, "body_hex": "ff fe"}, 499, b"\xff\xfe", None),
    ],
)
async def test_refusal_answers_with_the_given_response(refuse, status, body, header):
    async with FakeModelServer({"refuse": refuse}) as server:
        with pytest.raises(InvalidStatus) as err:
            async with open_ws(server):
                pass
        response = err.value.response
        assert response.status_code == status
        assert response.body == body
        assert response.headers.get("x-error-message") == header
        assert server.connections[0].refused == status
        assert server.accepted() == []


async def test_refusal_limited_to_the_first_attempts():
    async with FakeModelServer({"refuse": {"status": 503, "times": 1}}) as server:
        with pytest.raises(InvalidStatus):
            async with open_ws(server):
                pass
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
        assert [c.refused for c in server.connections] == [503, None]
        assert server.accepted() == [server.connections[1]]


# -- data, acks and replies -------------------------------------------------------------


async def test_request_is_acked_then_answered_with_the_hex_of_its_body():
    async with FakeModelServer() as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == REPLY_1
        (frame,) = server.frames()
        assert (frame.type, frame.variant, frame.seq, frame.body) == ("Data", "Request", 1, b"\x0d\x02ab")
        assert server.connections[0].received[0].data == REQUEST_1


async def test_hello_text_and_session_events_on_connect():
    scenario = {
        "hello_text": "fp",
        "session_events": [
            {"log": "hi"},
            {"session_id": "00112233-4455-6677-8899-aabbccddeeff"},
            {"error": "bad"},
        ],
    }
    async with FakeModelServer(scenario) as server:
        async with open_ws(server) as ws:
            assert await recv(ws) == "fp"
            assert await recv(ws) == bytes.fromhex("00 02 01 00 02 68 69")
            assert await recv(ws) == bytes.fromhex(
                "00 02 02 01 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")
            assert await recv(ws) == bytes.fromhex("00 02 03 02 03 62 61 64")
        # The events are once per session; the fingerprint comes on every connection.
        async with open_ws(server) as ws:
            assert await recv(ws) == "fp"
            assert await silent_for(ws)


async def test_session_events_can_wait_for_the_job_request():
    async with FakeModelServer({"events_when": "job_request", "session_events": [{"log": "up"}]}) as server:
        async with open_ws(server) as ws:
            assert await silent_for(ws)
            await ws.send(bytes.fromhex("00 02 01 00 04"))  # Event 1: JobRequest { num_gpus: 4 }
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == bytes.fromhex("00 02 01 00 02 75 70")
        assert server.frames()[0].event == {"JobRequest": {"num_gpus": 4}}


async def test_json_connection_reads_and_writes_json_frames():
    request = '{"Data":{"Request":{"seq":1,"body":{"DeallocModel":{"model_tag":"ab"}}}}}'
    body_hex = b'{"DeallocModel":{"model_tag":"ab"}}'.hex()
    async with FakeModelServer({"session_events": [{"log": "hi"}]}) as server:
        async with open_ws(server, JSON) as ws:
            assert await recv(ws) == '{"Data":{"Event":{"seq":1,"body":{"Log":"hi"}}}}'
            await ws.send(request.encode())
            assert await recv(ws) == '{"Ack":{"rx_contig":1,"missing":[]}}'
            assert await recv(ws) == (
                '{"Data":{"Response":{"seq":2,"body":{"resp":{"Ok":{"StringResponse":"%s"}},"req_id":1}}}}'
                % body_hex)
            await ws.send(b'{"Data":{"Closed":{"seq":2,"body":null}}}')
            assert await recv(ws) == '{"Ack":{"rx_contig":2,"missing":[]}}'
            assert await recv(ws) == '{"Data":{"Closed":{"seq":3,"body":null}}}'
        assert server.connections[0].encoding == "json"


@pytest.mark.parametrize(
    "policy, acks",
    [
        ("every", ["01 01 00", "01 02 00", "01 03 00"]),
        ("never", []),
        (2, ["01 02 00"]),
    ],
)
async def test_ack_policy(policy, acks):
    async with FakeModelServer({"ack": policy, "reply": "never"}) as server:
        async with open_ws(server) as ws:
            for seq in (1, 2, 3):
                await ws.send(bytes([0, 2, seq, 0, 1]))  # Event seq: JobRequest { num_gpus: 1 }
            got = []
            while True:
                try:
                    got.append((await asyncio.wait_for(ws.recv(), 0.3)).hex(" "))
                except TimeoutError:
                    break
        assert got == acks


async def test_gap_in_client_numbers_is_reported_missing():
    async with FakeModelServer({"reply": "never"}) as server:
        async with open_ws(server) as ws:
            await ws.send(bytes.fromhex("00 02 02 00 01"))
            assert await recv(ws) == bytes.fromhex("01 00 01 01")
            await ws.send(bytes.fromhex("00 02 01 00 01"))
            assert await recv(ws) == bytes.fromhex("01 02 00")


async def test_duplicate_is_acked_but_not_answered_again():
    async with FakeModelServer() as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == REPLY_1
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await silent_for(ws)
        assert [f.duplicate for f in server.frames()] == [False, True]


async def test_dropped_client_frame_is_missing_until_sent_again():
    async with FakeModelServer({"drop_client_seqs": [1], "reply": "never"}) as server:
        async with open_ws(server) as ws:
            await ws.send(bytes.fromhex("00 02 01 00 01"))
            assert await silent_for(ws)
            await ws.send(bytes.fromhex("00 02 02 00 01"))
            assert await recv(ws) == bytes.fromhex("01 00 01 01")
            await ws.send(bytes.fromhex("00 02 01 00 01"))
            assert await recv(ws) == bytes.fromhex("01 02 00")


async def test_held_replies_go_out_reversed():
    async with FakeModelServer({"reply_hold": 2, "ack": "never"}) as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await silent_for(ws)
            await ws.send(bytes.fromhex("00 00 02 0D 02 63 64"))
            # seq 1 answers request 2 ("0d026364"), seq 2 answers request 1.
            assert await recv(ws) == bytes.fromhex("00 00 01 00 04 08 30 64 30 32 36 33 36 34 02")
            assert await recv(ws) == bytes.fromhex("00 00 02 00 04 08 30 64 30 32 36 31 36 32 01")


async def test_reply_delay():
    async with FakeModelServer({"reply_delay": 0.3}) as server:
        async with open_ws(server) as ws:
            start = time.monotonic()
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == REPLY_1
            assert time.monotonic() - start >= 0.3


async def test_stream_request_gets_two_items_then_finish():
    async with FakeModelServer({"ack": "never"}) as server:
        async with open_ws(server) as ws:
            await ws.send(bytes.fromhex("00 01 01 0D 02 61 62"))
            # Item i carries StringResponse "0d026162/i".
            for seq, digit in ((1, 0x30), (2, 0x31)):
                assert await recv(ws) == bytes([0, 1, seq, 0, 0, 4, 10]) + b"0d026162/" + bytes([digit, 1])
            assert await recv(ws) == bytes.fromhex("00 01 03 01 01")


async def test_on_request_scripts_the_reply():
    seen = []

    def on_request(conn, seq, body):
        seen.append((conn.number, seq, body))
        if body == b"\x0d\x02ab":
            return [Reply(seq, err="boom")]
        return None  # default reply

    async with FakeModelServer({"on_request": on_request, "ack": "never"}) as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("00 00 01 01 04 62 6F 6F 6D 01")
            await ws.send(bytes.fromhex("00 00 02 0D 01 7A"))
            assert await recv(ws) == bytes.fromhex("00 00 02 00 04 06 30 64 30 31 37 61 02")
    assert seen == [(1, 1, b"\x0d\x02ab"), (1, 2, b"\x0d\x01z")]


@pytest.mark.parametrize(
    "answer, expected",
    [(True, [bytes.fromhex("01 01 00"), bytes.fromhex("00 04 01")]), (False, [bytes.fromhex("01 01 00")])],
)
async def test_client_closed_is_answered_with_closed(answer, expected):
    async with FakeModelServer({"answer_closed": answer}) as server:
        async with open_ws(server) as ws:
            await ws.send(bytes.fromhex("00 03 01"))
            got = []
            try:
                while True:
                    got.append(await asyncio.wait_for(ws.recv(), 0.3))
            except (TimeoutError, ConnectionClosed):
                pass
            assert got == expected
            if answer:
                assert ws.close_code == 1000


# -- server history -----------------------------------------------------------


async def test_missing_server_frames_are_sent_again():
    scenario = {"session_events": [{"log": "a"}, {"log": "b"}], "withhold_server_seqs": [1]}
    async with FakeModelServer(scenario) as server:
        async with open_ws(server) as ws:
            assert await recv(ws) == bytes.fromhex("00 02 02 00 01 62")
            await ws.send(bytes.fromhex("01 00 01 01"))  # Ack rx_contig 0, missing [1]
            assert await recv(ws) == bytes.fromhex("00 02 01 00 01 61")
            assert server.events()["unacked_server_seqs"] == [1, 2]
            await ws.send(bytes.fromhex("01 02 00"))
            await server.wait_for(lambda s: len(s.acks()) == 2)
            assert server.events()["unacked_server_seqs"] == []


async def test_resend_on_reconnect_repeats_unacked_frames():
    async with FakeModelServer({"session_events": [{"log": "a"}], "resend_on_reconnect": True}) as server:
        async with open_ws(server) as ws:
            assert await recv(ws) == bytes.fromhex("00 02 01 00 01 61")
        async with open_ws(server) as ws:
            assert await recv(ws) == bytes.fromhex("00 02 01 00 01 61")
            await ws.send(bytes.fromhex("01 01 00"))
            await server.wait_for(lambda s: s.acks())
        async with open_ws(server) as ws:
            assert await silent_for(ws)


# -- faults ---------------------------------------------------------------------


async def test_cut_after_nth_data_frame_and_numbering_continues():
    async with FakeModelServer({"cut_after": [2]}) as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == REPLY_1
            await ws.send(bytes.fromhex("00 00 02 0D 02 63 64"))
            with pytest.raises(ConnectionClosed):
                await recv(ws)
            assert ws.close_code == 1006  # no close frame
        async with open_ws(server) as ws:
            await ws.send(bytes.fromhex("00 00 02 0D 02 63 64"))
            assert await recv(ws) == bytes.fromhex("01 02 00")
            assert await recv(ws) == bytes.fromhex("00 00 02 00 04 08 30 64 30 32 36 33 36 34 02")
        first, second = server.connections
        assert first.ended == "cut" and first.frames()[1].dropped
        assert not second.frames()[0].dropped


async def test_silent_keeps_the_connection_but_answers_nothing():
    async with FakeModelServer({"faults": [{"after_data": 1, "action": "silent"}]}) as server:
        async with open_ws(server, ping_interval=None, close_timeout=0.2) as ws:
            await ws.send(REQUEST_1)
            assert await silent_for(ws, 0.4)
            pong = await ws.ping()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(pong, 0.3)
        assert server.connections[0].ended == "silent"


@pytest.mark.parametrize(
    "fault, expected",
    [
        ({"action": "closed"}, bytes.fromhex("00 04 02")),
        ({"action": "text", "text": "oops"}, "oops"),
        ({"action": "raw", "text": "hi"}, bytes.fromhex("00 03 02 68 69")),
        ({"action": "absurd_seq", "text": "x", "seq": 2**63},
         bytes.fromhex("00 02 80 80 80 80 80 80 80 80 80 01 00 01 78")),
        ({"action": "send", "messages": [{"reply": {"req_id": 7, "string": "x"}}]},
         bytes.fromhex("00 00 02 00 04 01 78 07")),
    ],
)
async def test_faults_after_a_data_frame(fault, expected):
    async with FakeModelServer({"ack": "never", "faults": [{"after_data": 1, **fault}]}) as server:
        async with open_ws(server) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == REPLY_1  # handled first
            assert await recv(ws) == expected


async def test_fault_on_connection():
    async with FakeModelServer({"faults": [{"on_connection": 2, "action": "closed"}]}) as server:
        async with open_ws(server) as ws:
            assert await silent_for(ws)
        async with open_ws(server) as ws:
            assert await recv(ws) == bytes.fromhex("00 04 01")


async def test_tls(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl not available")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(cert, key)
    client_ctx = ssl.create_default_context(cafile=str(cert))
    async with FakeModelServer(ssl_context=server_ctx) as server:
        assert server.url.startswith("wss://127.0.0.1:")
        async with open_ws(server, ssl=client_ctx) as ws:
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")


# -- command line ---------------------------------------------------------------


async def test_cli_prints_port_and_dumps_events():
    scenario = json.dumps({"hello_text": "fp"})
    proc = await asyncio.create_subprocess_exec(
        sys.executable, str(SUPPORT / "fake_model_server.py"), "--scenario", scenario,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    try:
        line = (await asyncio.wait_for(proc.stdout.readline(), 10)).decode()
        assert line.startswith("PORT ")
        port = int(line.split()[1])
        async with connect(f"ws://127.0.0.1:{port}", compression=None,
                           additional_headers=[("Sec-WebSocket-Protocol", BINARY)]) as ws:
            assert await recv(ws) == "fp"
            await ws.send(REQUEST_1)
            assert await recv(ws) == bytes.fromhex("01 01 00")
            assert await recv(ws) == REPLY_1
            proc.stdin.write(b'{"cmd":"send","messages":[{"log":"x"}]}\n')
            assert await asyncio.wait_for(proc.stdout.readline(), 5) == b"OK\n"
            assert await recv(ws) == bytes.fromhex("00 02 02 00 01 78")
        proc.stdin.write(b'{"cmd":"dump"}\n')
        dump = (await asyncio.wait_for(proc.stdout.readline(), 5)).decode()
        assert dump.startswith("EVENTS ")
        events = json.loads(dump[len("EVENTS "):])
        frame = events["connections"][0]["received"][0]["frame"]
        assert (frame["variant"], frame["seq"], frame["body_hex"]) == ("Request", 1, "0d026162")
        proc.stdin.close()
        last = (await asyncio.wait_for(proc.stdout.readline(), 5)).decode()
        assert json.loads(last[len("EVENTS "):])["next_server_seq"] == 3
        assert await asyncio.wait_for(proc.wait(), 5) == 0
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
