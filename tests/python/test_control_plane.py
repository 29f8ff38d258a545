"""ControlPlaneClient against a loopback control plane: construction, GraphQL
envelopes and failure texts, the configuration getters, downloads, the token's
origin rule, TLS roots and proxies."""

import asyncio
import fcntl
import json
import os
import sys
import termios
import threading
import time
import types
from pathlib import Path

import pytest

import velmora_client
from control_plane_server import ControlPlane, RawListener, Recorded, Reply, StreamingReply, TestCA, Tinyproxy, graphql
from control_plane_fixtures import PROXY_VARS, ca, client, env, hang_guard, other, plane  # noqa: F401

MODEL_ID = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
NIL = "00000000-0000-0000-0000-000000000000"


def model(**fields):
    base = {"id": MODEL_ID, "key": "m", "velmoraUrl": "ws://srv", "computeConfig": None, "externalProviderData": None}
    base.update(fields)
    return graphql({"model": base})


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "endpoint, shown",
    [
        ("https://Example.COM", "https://example.com/"),
        ("https://example.com:443/base/?a=1", "https://example.com/base/?a=1"),
        ("http://example.com:8080/x#frag", "http://example.com:8080/x#frag"),
    ],
)
def test_repr_shows_the_normal_form_and_never_the_token(env, endpoint, shown):
    c = velmora_client.ControlPlaneClient(endpoint, "secret-token", "default")
    assert repr(c) == f"ControlPlaneClient(api_endpoint={shown}, project=default)"
    assert "secret-token" not in repr(c)


@pytest.mark.parametrize(
    "endpoint, message",
    [
        ("", "URL parse error: relative URL without a base"),
        ("example.com/api", "URL parse error: relative URL without a base"),
        ("http://exa mple.com", "URL parse error: invalid domain character"),
        ("data:x,y", "Failed to build API URL: relative URL with a cannot-be-a-base base"),
    ],
)
def test_bad_endpoints_fail_and_leave_no_threads(env, endpoint, message):
    before = set(os.listdir("/proc/self/task"))
    with pytest.raises(velmora_client.VelmoraError) as e:
        velmora_client.ControlPlaneClient(endpoint, "t", "p")
    assert str(e.value) == message
    assert set(os.listdir("/proc/self/task")) <= before


def test_class_surface(env):
    cls = velmora_client.ControlPlaneClient
    assert cls.__text_signature__ == "(api_endpoint, api_token, project)"
    assert cls.__module__ == "builtins"
    assert cls.get_grader_config.__doc__ == "Returns a `QuenlithGrader` Pydantic model instance directly."
    assert cls.download_file.__text_signature__ == "($self, url, dest_path)"
    with pytest.raises(TypeError):
        cls("http://x", None, "p")
    with pytest.raises(TypeError):
        cls("http://x", "t")
    c = cls(api_endpoint="http://x", api_token="t", project="p")
    co = c.get_model_config("k")
    assert co.__qualname__ == "ControlPlaneClient.get_model_config"
    co.close()
    with pytest.raises(TypeError):
        c.get_model_config(1)
    assert not hasattr(velmora_client, "ModelConfigResponse")


def test_worker_threads_are_named_and_go_with_the_object(env):
    def names():
        out = []
        for tid in os.listdir("/proc/self/task"):
            try:
                out.append(Path(f"/proc/self/task/{tid}/comm").read_text().strip())
            except OSError:
                pass
        return out

    def settled(count):
        # Threads name themselves once they run.
        for _ in range(200):
            if names().count("controle-plane-") == count:
                return True
            time.sleep(0.01)
        return False

    before = names().count("controle-plane-")
    c = velmora_client.ControlPlaneClient("http://127.0.0.1:1", "t", "p")
    assert settled(before + 4)
    del c
    assert settled(before)


# ---------------------------------------------------------------------------
# GraphQL requests, byte for byte

GET_MODEL_CONFIG = (
    "query GetModelConfig($idOrKey: IdOrKey!) {\n    model(idOrKey: $idOrKey) {\n        id\n        key\n"
    "        velmoraUrl\n        computeConfig {\n            tp\n            maxSeqLen\n            kvCacheLen\n"
    "        }\n        externalProviderData {\n            provider\n            extraParams\n        }\n    }\n}\n"
)
GET_DATASET = (
    "query GetDataset($idOrKey: IdOrKey!, $project: IdOrKey!) {\n    dataset(idOrKey: $idOrKey, project: $project) {\n"
    "        id\n        key\n        name\n        kind\n        downloadUrl\n    }\n}\n"
)
GET_RECIPE = (
    "query GetRecipe($project: IdOrKey!, $idOrKey: IdOrKey!) {\n    customRecipe(project: $project, idOrKey: $idOrKey) {\n"
    "        id\n        key\n        name\n        jsonSchema\n        downloadUrl\n    }\n}\n"
)
GET_GRADER = """query GetGrader($id: IdOrKey!, $project: IdOrKey!) {
    grader(id: $id, project: $project) {
        id
        key
        name
        graderType
        graderConfig {
            __typename
            ... on JudgeConfigOutput {
                model { key, velmoraUrl }
                criteria
                userTemplate
                systemTemplate
                examples {
                    input {
                        role
                        content
                    }
                    output
                    pass
                    reasoning
                }
            }
            ... on PrebuiltConfigOutput {
                model { key, velmoraUrl }
                criteria {
                    key
                }
            }
            ... on RemoteConfigOutput {
                url
                version
                description
            }
            ... on CustomConfigOutput {
                description
            }
        }
    }
}
"""


def envelope(variables: str, document: str, name: str) -> bytes:
    return ('{"variables":' + variables + ',"query":' + json.dumps(document) + ',"operationName":"' + name + '"}').encode()


async def test_request_bodies_byte_for_byte(plane, client, tmp_path):
    assert [len(d.encode()) for d in (GET_RECIPE, GET_DATASET, GET_MODEL_CONFIG, GET_GRADER)] == [198, 188, 304, 1006]
    plane.graphql(graphql({"model": None}), graphql({"dataset": None}), graphql({"customRecipe": None}),
                  Reply(200, '{"data":{"grader":null}}'))
    for call in (client.get_model_config("k\u00e9y"), client.get_dataset_config("d\"s")):
        with pytest.raises(velmora_client.VelmoraError):
            await call
    with pytest.raises(velmora_client.VelmoraError):
        await asyncio.to_thread(client.get_recipe_download_url, "r")
    with pytest.raises(velmora_client.VelmoraError):
        await client.get_grader_config("g")
    bodies = [r.body for r in plane.named("POST", "/api/graphql")]
    assert bodies == [
        envelope('{"idOrKey":"k\u00e9y"}', GET_MODEL_CONFIG, "GetModelConfig"),
        envelope('{"idOrKey":"d\\"s","project":"proj"}', GET_DATASET, "GetDataset"),
        envelope('{"project":"proj","idOrKey":"r"}', GET_RECIPE, "GetRecipe"),
        envelope('{"id":"g","project":"proj"}', GET_GRADER, "GetGrader"),
    ]
    first = plane.named("POST", "/api/graphql")[0]
    assert first.headers["Content-Type"] == "application/json"
    assert first.authorization == "Bearer tok"
    assert first.headers["User-Agent"].startswith("quenlith_client/0.13.3")
    assert "Expect" not in first.headers


async def test_requests_go_under_api_without_the_endpoint_query(env, plane):
    c = velmora_client.ControlPlaneClient(plane.origin + "/base/?a=1", "", "p")
    plane.graphql(model())
    await c.get_model_config("m")
    (rec,) = plane.requests
    assert (rec.path, rec.query) == ("/api/graphql", "")
    # An empty token is still sent; the server's parser trims the trailing blank.
    assert rec.authorization == "Bearer"


# ---------------------------------------------------------------------------
# Reply envelopes and their failure texts

PREFIX = "Failed to get model config: "


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(404, "nope"), "HTTP status error: 404 Not Found - nope"),
        (Reply(500, '{"data": {"model": null}}'), 'HTTP status error: 500 Internal Server Error - {"data": {"model": null}}'),
        (Reply(299, "x"), "Failed to parse JSON response: expected value at line 1 column 1. Body preview: x"),
        (Reply(200, ""), "Failed to parse JSON response: EOF while parsing a value at line 1 column 0. Body preview: "),
        (Reply(200, '{"data": null, "errors": []}'), "GraphQL errors: []"),
        (Reply(200, '{"data": null}'), "No data returned from GraphQL"),
        (Reply(200, "{}"), "No data returned from GraphQL"),
        (Reply(200, '{"errors": null, "extensions": {"a": 1}}'), "No data returned from GraphQL"),
        (
            Reply(200, '{"errors": [{"message": "bad \\"x\\"", "locations": [{"line": 1, "column": 2}], '
                       '"path": ["model", 0], "extensions": {"code": "E", "n": 1.5}}]}'),
            'GraphQL errors: [Error { message: "bad \\"x\\"", locations: Some([Location { line: 1, column: 2 }]), '
            'path: Some([Key("model"), Index(0)]), extensions: Some({"code": String("E"), "n": Number(1.5)}) }]',
        ),
        (
            Reply(200, '{"data": {"model": {"id": "not-a-uuid"}}}'),
            None,  # the reader's own UUID message; checked by its prefix
        ),
    ],
)
async def test_envelope_failures(plane, client, reply, message):
    plane.graphql(reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_model_config("m")
    if message is None:
        assert str(e.value).startswith(PREFIX + "Failed to parse JSON response: ")
        assert str(e.value).endswith('. Body preview: {"data": {"model": {"id": "not-a-uuid"}}}')
    else:
        assert str(e.value) == PREFIX + message


async def test_preview_counts_characters_not_bytes(plane, client):
    body = "\u00e9" * 600
    plane.graphql(Reply(200, body))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_model_config("m")
    assert str(e.value).endswith(". Body preview: " + "\u00e9" * 500)


async def test_invalid_utf8_reads_as_replacement_characters(plane, client):
    plane.graphql(Reply(404, b"a\xffb"))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_model_config("m")
    assert str(e.value) == PREFIX + "HTTP status error: 404 Not Found - a\ufffdb"


async def test_data_wins_over_errors(plane, client):
    plane.graphql(Reply(200, json.dumps({"errors": [{"message": "ignored"}], "data": {"model": None}})))
    with pytest.raises(velmora_client.VelmoraError, match="^Model 'm' not found$"):
        await client.get_model_config("m")


async def test_transport_failure_names_the_url(env):
    c = velmora_client.ControlPlaneClient("http://127.0.0.1:1/", "t", "p")
    with pytest.raises(velmora_client.VelmoraError) as e:
        await c.get_model_config("m")
    assert str(e.value) == PREFIX + "HTTP error: error sending request for url (http://127.0.0.1:1/api/graphql)"


# ---------------------------------------------------------------------------
# Values from outside: header values, credentials in the endpoint, redirects


@pytest.mark.parametrize(
    "token", ["tok\r\nX-Injected: yes", "tok\r\n\r\nGET /smuggled HTTP/1.1", "tok\nx", "tok\rx", "tok\x00x"]
)
async def test_a_token_that_would_break_the_request_head_sends_nothing(env, token, tmp_path):
    with RawListener() as raw:
        c = velmora_client.ControlPlaneClient(f"http://127.0.0.1:{raw.port}/", token, "p")
        with pytest.raises(velmora_client.VelmoraError) as e:
            await c.get_model_config("m")
        assert str(e.value) == PREFIX + "HTTP error: builder error"
        with pytest.raises(velmora_client.VelmoraError, match="builder error$"):
            c.download_file("x", str(tmp_path / "f"))
        assert raw.received == []


async def test_endpoint_credentials_never_shown(env):
    c = velmora_client.ControlPlaneClient("http://user:pass@127.0.0.1:1/", "t", "p")
    assert repr(c) == "ControlPlaneClient(api_endpoint=http://***@127.0.0.1:1/, project=p)"
    with pytest.raises(velmora_client.VelmoraError) as e:
        await c.get_model_config("m")
    assert str(e.value) == PREFIX + "HTTP error: error sending request for url (http://***@127.0.0.1:1/api/graphql)"


async def test_endpoint_credentials_never_shown_in_dataset_texts(plane, tmp_path):
    c = velmora_client.ControlPlaneClient(plane.origin.replace("://", "://user:s3cret@") + "/x/", "t", "proj")
    shown = plane.origin.replace("://", "://***@")
    plane.graphql(Reply(403, "no"), Reply(500, "boom"), dataset())
    cases = [
        (lambda: c.get_dataset_config("ds"),
         f"Failed to get dataset 'ds' for use case 'proj' from {shown}/x: HTTP status error: 403 Forbidden - no"),
        (lambda: asyncio.to_thread(c.download_dataset, "ds", str(tmp_path / "d")),
         f"Failed to get dataset 'ds' for project 'proj' from {shown}/x: "
         "HTTP status error: 500 Internal Server Error - boom"),
        (lambda: asyncio.to_thread(c.download_dataset, "ds", str(tmp_path / "d")),
         "Failed to download dataset: HTTP error: HTTP status client error (404 Not Found) for url "
         f"({shown}/x/files/d.jsonl?format=recipe)"),
    ]
    for call, message in cases:
        with pytest.raises(velmora_client.VelmoraError) as e:
            await call()
        assert str(e.value) == message


async def test_no_redirect_from_https_to_plain_http(plane, client):
    with RawListener() as raw:
        plane.graphql(Reply(307, b"", {"Location": f"http://127.0.0.1:{raw.port}/api/graphql"}))
        with pytest.raises(velmora_client.VelmoraError) as e:
            await client.get_model_config("m")
        assert str(e.value) == PREFIX + f"HTTP error: error following redirect for url (http://127.0.0.1:{raw.port}/api/graphql)"
        assert raw.received == []


# ---------------------------------------------------------------------------
# Model configuration


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({}, (None, None, None, None)),
        ({"computeConfig": {"tp": 2, "maxSeqLen": 8192, "kvCacheLen": 16384}}, (2, 16384, 8192, None)),
        ({"computeConfig": {"tp": -1, "maxSeqLen": 4294967296, "kvCacheLen": 4294967295}}, (4294967295, 4294967295, 0, None)),
        ({"externalProviderData": {"provider": "x", "extraParams": None}}, (None, None, None, None)),
        ({"externalProviderData": {"provider": "x", "extraParams": '{"a": 1}'}}, (None, None, None, '{"a": 1}')),
        ({"externalProviderData": {"provider": "x"}, "unknownKey": [1, {"a": None}]}, (None, None, None, None)),
    ],
)
async def test_model_config(plane, client, fields, expected):
    plane.graphql(model(**fields))
    r = await client.get_model_config("m")
    assert type(r).__name__ == "ModelConfigResponse"
    assert (r.model_id, r.model_key, r.velmora_url) == (MODEL_ID, "m", "ws://srv")
    assert (r.tp, r.kv_cache_len, r.max_seq_len, r.extra_params) == expected
    with pytest.raises(AttributeError):
        r.tp = 3


@pytest.mark.parametrize(
    "fields, fragment",
    [
        ({"computeConfig": {"tp": 2, "maxSeqLen": 1}}, "missing field `kvCacheLen`"),
        ({"computeConfig": {"tp": None, "maxSeqLen": 1, "kvCacheLen": 1}}, "invalid type: null"),
        ({"computeConfig": {"tp": 1.5, "maxSeqLen": 1, "kvCacheLen": 1}}, "invalid type: floating point `1.5`"),
        ({"externalProviderData": {"provider": "x", "extraParams": {"a": 1}}}, "invalid type: map"),
        ({"key": None}, "invalid type: null"),
    ],
)
async def test_model_records_that_fail(plane, client, fields, fragment):
    plane.graphql(model(**fields))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_model_config("m")
    assert str(e.value).startswith(PREFIX + "Failed to parse JSON response: " + fragment)


async def test_unknown_model(plane, client):
    plane.graphql(graphql({"model": None}))
    with pytest.raises(velmora_client.VelmoraError, match="^Model 'nope' not found$"):
        await client.get_model_config("nope")


async def test_an_abandoned_getter_leaves_the_object_free(plane, client):
    slow = model()
    slow.delay = 0.5
    plane.graphql(slow, model())
    task = asyncio.ensure_future(client.get_model_config("m"))
    for _ in range(500):
        if plane.requests:
            break
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(plane.requests) == 1
    r = await client.get_model_config("m")  # the object is free again
    assert r.model_key == "m"


# ---------------------------------------------------------------------------
# Replies read into memory: bounded, and not read on for a caller that left

LIMIT = 64 << 20
TOO_LONG = f"HTTP error: request or response body error: the response body is longer than {LIMIT} bytes"


def in_flight_at_most() -> int:
    """The most a loopback connection holds between the server's writes and
    the client's reads: the largest send and receive buffers the kernel grows
    its sockets to (the receive buffer alone may grow to 32 MiB here)."""
    def largest(name: str) -> int:
        return int(Path(f"/proc/sys/net/ipv4/{name}").read_text().split()[2])
    return largest("tcp_wmem") + largest("tcp_rmem")


async def test_a_getter_given_up_stops_reading_its_reply(env):
    """An endless reply, slow enough not to reach the limit: once the caller's
    time is up, the client lets go of the connection instead of reading on."""
    with StreamingReply(pause=0.01) as server:
        c = velmora_client.ControlPlaneClient(server.origin, "t", "p")
        for _ in range(3):
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(1):
                    await c.get_model_config("m")
            gave_up, sent = time.monotonic(), server.sent
            assert server.wait_closed() - gave_up < 1
            assert server.sent - sent < 4 << 20
            assert 0 < sent < LIMIT
            server.closed_at = None


PAST_THE_LIMIT = [
    dict(),  # endless, chunked
    dict(length=LIMIT + 1),  # announced
    dict(total=LIMIT + 1),  # one byte too many
    dict(length=70 << 20, total=70 << 20),  # announced and sent whole
]
PAST_THE_LIMIT_IDS = ["endless", "announced", "one byte over", "70 MiB"]
# Ended badly: 10 of 100 announced bytes (or one good chunk), then the end.
ENDED_BADLY = [
    dict(length=100, total=10, chunk=10, end="close"),
    dict(length=100, total=10, chunk=10, end="reset"),
    dict(total=10, chunk=10, end="broken chunk"),
]
ENDED_BADLY_IDS = ["closes mid-body", "resets mid-body", "broken chunk"]
SESSION = "s"
UPLOAD_INIT = {"/api/v1/upload/init": (200, json.dumps({"session_id": SESSION}).encode())}


@pytest.mark.parametrize(
    "reply, error",
    [(reply, TOO_LONG) for reply in PAST_THE_LIMIT]
    + [(reply, "HTTP error: request or response body error") for reply in ENDED_BADLY],
    ids=PAST_THE_LIMIT_IDS + ENDED_BADLY_IDS,
)
@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda c: c.get_model_config("m"), PREFIX),
        (lambda c: asyncio.to_thread(c.report_job_error, NIL, "e"), "Failed to update job progress: "),
        (lambda c: asyncio.to_thread(c.upload_file, __file__), "Failed to init chunked upload: "),
    ],
    ids=["getter", "job report", "upload"],
)
async def test_a_success_body_the_call_reads_must_come_whole(env, reply, error, call, prefix):
    """A success whose body the caller reads: the limit holds, whatever the
    framing (an announced body is refused before any of it is kept), and a
    body cut short, reset or broken fails the call."""
    with StreamingReply(**reply) as server:
        c = velmora_client.ControlPlaneClient(server.origin, "t", "p")
        with pytest.raises(velmora_client.VelmoraError) as e:
            await asyncio.wait_for(call(c), 60)
        assert str(e.value) == prefix + error
        server.wait_closed()
        # The client stopped at the limit: what it did not read fits in the
        # buffers between (and in the chunk the server was writing).
        assert server.sent < LIMIT + in_flight_at_most() + server.chunk


def upload_one_part(c, tmp_path):
    (tmp_path / "part").write_bytes(b"part")
    return c.upload_file(str(tmp_path / "part"))


STATUS = "500 Internal Server Error - "
CUT = "<the body's first LIMIT bytes>"  # made when a test needs it, not held by the table


@pytest.mark.parametrize("reply", PAST_THE_LIMIT, ids=PAST_THE_LIMIT_IDS)
@pytest.mark.parametrize(
    "call, fixed, message, requests",
    [
        (lambda c, _: c.get_model_config("m"), {}, PREFIX + "HTTP status error: " + STATUS + CUT,
         ["POST /api/graphql"]),
        (lambda c, _: asyncio.to_thread(c.report_job_error, NIL, "e"), {},
         "Failed to update job progress: HTTP status error: " + STATUS + CUT, ["POST /api/graphql"]),
        (lambda c, _: asyncio.to_thread(c.upload_file, __file__), {},
         "Failed to init chunked upload: Failed to initialize chunked upload: " + STATUS + CUT,
         ["POST /api/v1/upload/init"]),
        # The abort's answer does not matter.
        (lambda c, tmp: asyncio.to_thread(upload_one_part, c, tmp),
         {**UPLOAD_INIT, "/api/v1/upload/abort": (200, b"")},
         "Failed to upload part 1: Failed to upload part 1: " + STATUS + CUT,
         ["POST /api/v1/upload/init", "POST /api/v1/upload/part", "DELETE /api/v1/upload/abort"]),
        # Refused at the status: no body in the text, no file.
        (lambda c, tmp: asyncio.to_thread(c.download_file, "f", str(tmp / "f")), {},
         "Failed to download file: HTTP error: HTTP status server error (500 Internal Server Error) "
         "for url (ORIGIN/api/f)", ["GET /api/f"]),
    ],
    ids=["getter", "job report", "upload init", "upload part", "download"],
)
async def test_an_error_reply_over_the_limit_keeps_its_status(env, tmp_path, reply, call, fixed, message, requests):
    """An error status's body is reported cut at the limit; the rest is not read."""
    with StreamingReply(status=500, fixed=fixed, **reply) as server:
        c = velmora_client.ControlPlaneClient(server.origin, "t", "p")
        with pytest.raises(velmora_client.VelmoraError) as e:
            await asyncio.wait_for(call(c, tmp_path), 60)
        # A difference in 64 MiB of text is no help to read: its length and ends first.
        text, expected = str(e.value), message.replace("ORIGIN", server.origin).replace(CUT, " " * LIMIT)
        assert (len(text), text[:200], text[-50:]) == (len(expected), expected[:200], expected[-50:])
        assert text == expected
        del e, text
        assert server.requests == requests
        assert not (tmp_path / "f").exists()
        server.wait_closed()
        assert server.sent < LIMIT + in_flight_at_most() + server.chunk


async def test_an_error_body_is_cut_at_the_limit_in_bytes(plane, client):
    """The cut may fall inside a character: its first byte reads as U+FFFD."""
    plane.graphql(Reply(500, "x" + "é" * (LIMIT // 2)))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_model_config("m")
    assert str(e.value) == PREFIX + "HTTP status error: " + STATUS + "x" + "é" * (LIMIT // 2 - 1) + "\ufffd"


# What a part's reply does after its 2xx head: left unread (over HTTP), or
# ended badly (over HTTP and HTTPS, where the end is also TLS's).
PART_REPLIES = [
    pytest.param(reply, "http", id=name)
    for reply, name in zip(
        PAST_THE_LIMIT + [
            dict(length=1 << 20, total=0),
            dict(length=100, total=0),
            dict(chunk=100, pause=0.05),  # short pieces that never end
        ],
        PAST_THE_LIMIT_IDS + ["announced, never sent", "short, announced, never sent", "trickling"],
    )
] + [
    pytest.param(reply, scheme, id=f"{name}, {scheme}")
    for reply, name in zip(ENDED_BADLY, ENDED_BADLY_IDS)
    for scheme in ("http", "https")
]


@pytest.mark.parametrize("reply, scheme", PART_REPLIES)
def test_a_part_succeeds_at_its_head_whatever_its_body_does(env, ca, tmp_path, reply, scheme):
    """A part's success is its status: a body that is long, or does not come
    whole at once, is left unread; one cut short, reset or broken costs its
    connection and nothing else. Each next part goes on a connection of its
    own, and no abort is sent."""
    path = tmp_path / "f"
    path.write_bytes(b"x" * ((5 << 20) + 1))  # two parts
    with StreamingReply(fixed=UPLOAD_INIT, ca=ca if scheme == "https" else None, **reply) as server:
        c = velmora_client.ControlPlaneClient(server.origin, "t", "p")
        assert c.upload_file(str(path)) == SESSION
        assert server.requests == ["POST /api/v1/upload/init"] + ["POST /api/v1/upload/part"] * 2
        server.wait_closed()
        assert server.sent < 2 * (in_flight_at_most() + server.chunk)


async def test_a_reply_at_the_limit_is_read(plane, client):
    """The largest reply allowed, byte for byte, and a download past it, which
    goes to its file and is not held."""
    body = json.dumps({"data": {"model": {**json.loads(model().body)["data"]["model"], "key": ""}}})
    key = "k" * (LIMIT - len(body))
    plane.graphql(Reply(200, body.replace('"key": ""', f'"key": "{key}"'), {"Content-Type": "application/json"}))
    assert (await client.get_model_config("m")).model_key == key


def test_a_download_past_the_limit_streams_to_its_file(env, tmp_path):
    with StreamingReply(total=LIMIT + (1 << 20)) as server:
        c = velmora_client.ControlPlaneClient(server.origin, "t", "p")
        c.download_file(server.origin + "/f", str(tmp_path / "f"))
        assert (tmp_path / "f").stat().st_size == LIMIT + (1 << 20)


# ---------------------------------------------------------------------------
# Datasets


def dataset(**fields):
    base = {"id": MODEL_ID, "key": "ds", "name": "Data", "kind": "PROMPT_COMPLETION", "downloadUrl": "/files/d.jsonl"}
    base.update(fields)
    return graphql({"dataset": base})


@pytest.mark.parametrize(
    "endpoint_path, download, expected_path",
    [
        ("/", "/files/d.jsonl", "/files/d.jsonl?format=recipe"),
        ("/", "files/d.jsonl", "/files/d.jsonl?format=recipe"),
        ("/base/", "/files/d.jsonl", "/base/files/d.jsonl?format=recipe"),
        ("", "", "/?format=recipe"),
        ("/", "/f?x=1#top", "/f?x=1&format=recipe#top"),
        # The endpoint's own query stays out of the composed URL.
        ("/base/?a=1", "/files/d.jsonl", "/base/files/d.jsonl?format=recipe"),
    ],
)
async def test_dataset_url_composition(plane, env, endpoint_path, download, expected_path):
    c = velmora_client.ControlPlaneClient(plane.origin + endpoint_path, "t", "proj")
    plane.graphql(dataset(downloadUrl=download))
    r = await c.get_dataset_config("ds")
    assert r.file_path == plane.origin + expected_path


@pytest.mark.parametrize(
    "fields, key, kind",
    [
        ({}, "ds", "PROMPT_COMPLETION"),
        ({"key": None, "kind": "PREFERENCE"}, "", "PREFERENCE"),
        ({"kind": "NEW_KIND"}, "ds", 'Other("NEW_KIND")'),
        ({"kind": "prompt"}, "ds", 'Other("prompt")'),
    ],
)
async def test_dataset_config(plane, client, fields, key, kind):
    plane.graphql(dataset(**fields))
    r = await client.get_dataset_config("ds")
    assert (r.dataset_id, r.dataset_key, r.name, r.kind) == (MODEL_ID, key, "Data", kind)


async def test_dataset_failures(plane, env):
    c = velmora_client.ControlPlaneClient(plane.origin + "/x//", "t", "proj")
    plane.graphql(graphql({"dataset": None}), dataset(downloadUrl=None), Reply(403, "no"))
    endpoint = plane.origin + "/x"
    expected = [
        "Dataset 'ds' not found for use case 'proj'",
        f"Failed to get dataset 'ds' for use case 'proj' from {endpoint}: Failed to parse JSON response: invalid type: null",
        f"Failed to get dataset 'ds' for use case 'proj' from {endpoint}: HTTP status error: 403 Forbidden - no",
    ]
    for text in expected:
        with pytest.raises(velmora_client.VelmoraError) as e:
            await c.get_dataset_config("ds")
        assert str(e.value).startswith(text)


# ---------------------------------------------------------------------------
# Graders


@pytest.fixture
def grader_module(monkeypatch):
    """Stand-ins for velmora_client.runtime(.data): a regular package's
    submodules can only be put in place through sys.modules."""
    calls = []

    class QuenlithGrader:
        @classmethod
        def model_validate(cls, d):
            calls.append((d, Path("/proc/thread-self/comm").read_text().strip()))
            return ("validated", d["name"])

    runtime = types.ModuleType("velmora_client.runtime")
    data = types.ModuleType("velmora_client.runtime.data")
    data.QuenlithGrader = QuenlithGrader
    runtime.data = data
    monkeypatch.setitem(sys.modules, "velmora_client.runtime", runtime)
    monkeypatch.setitem(sys.modules, "velmora_client.runtime.data", data)
    return calls


def grader(config, **fields):
    base = {"graderType": "JUDGE", "id": MODEL_ID, "key": "reply-key", "name": "G", "graderConfig": config}
    base.update(fields)
    return graphql({"grader": base})


JUDGE = {
    "criteria": "be nice",
    "examples": [
        {"input": [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}],
         "output": "ok", "pass": True, "reasoning": None},
        {"input": [], "output": "no", "pass": False, "reasoning": "rude"},
    ],
    "model": {"velmoraUrl": "ws://judge", "key": "jm"},
    "systemTemplate": "S",
    "__typename": "JudgeConfigOutput",  # anywhere in the object
    "userTemplate": "U",
}


async def test_judge_grader_dict_on_a_worker(plane, client, grader_module):
    plane.graphql(grader(JUDGE, graderType="SOMETHING_NEW"))
    assert await client.get_grader_config("caller-key") == ("validated", "G")
    ((d, thread),) = grader_module
    assert thread == "controle-plane-"
    ids = [e.pop("id") for e in d["config"]["examples"]]
    assert len(set(ids)) == 2 and all(len(i) == 36 and i[14] == "4" for i in ids)
    assert d == {
        "grader_id": MODEL_ID,
        "key": "caller-key",
        "metric_id": NIL,
        "name": "G",
        "config": {
            "type": "Judge",
            "model_uri": "ws://judge",
            "model_key": "jm",
            "criteria": "be nice",
            "examples": [
                {"input": [{"role": "user", "content": "hi", "metadata": None},
                           {"role": "assistant", "content": "yo", "metadata": None}],
                 "reasoning": None, "output": "ok", "pass": True},
                {"input": [], "reasoning": "rude", "output": "no", "pass": False},
            ],
            "system_template": "S",
            "user_template": "U",
        },
    }
    assert list(d) == ["grader_id", "key", "metric_id", "name", "config"]
    assert list(d["config"]) == ["type", "model_uri", "model_key", "criteria", "examples", "system_template",
                                 "user_template"]


@pytest.mark.parametrize(
    "config, expected",
    [
        ({"__typename": "PrebuiltConfigOutput", "model": {"key": "k", "velmoraUrl": "u"}, "criteria": {"key": "FAITHFULNESS"}},
         {"type": "Prebuilt", "prebuilt_config_key": "Faithfulness", "model_uri": "u", "model_key": "k"}),
        ({"__typename": "PrebuiltConfigOutput", "model": {"key": "k", "velmoraUrl": "u"}, "criteria": {"key": "CONTEXT_RELEVANCY"}},
         {"type": "Prebuilt", "prebuilt_config_key": "ContextRelevancy", "model_uri": "u", "model_key": "k"}),
        ({"url": "https://r", "__typename": "RemoteConfigOutput", "version": "1", "description": "d", "extra": 1},
         {"type": "Remote", "url": "https://r", "version": "1", "description": "d"}),
    ],
)
async def test_other_grader_configs(plane, client, grader_module, config, expected):
    plane.graphql(grader(config))
    await client.get_grader_config("g")
    assert grader_module[0][0]["config"] == expected
    assert list(grader_module[0][0]["config"]) == list(expected)


G = "Failed to get grader: Failed to parse JSON response: "


@pytest.mark.parametrize(
    "reply, message",
    [
        (grader({"__typename": "PrebuiltConfigOutput", "model": {"key": "k", "velmoraUrl": "u"}, "criteria": {"key": "TOXICITY"}}),
         "Failed to convert grader config: Unknown prebuilt criteria key: TOXICITY"),
        (grader({"__typename": "CustomConfigOutput"}), "Failed to convert grader config: Custom graders not supported via control plane"),
        (grader({"description": "d"}), G + "missing field `__typename`"),
        (grader({"__typename": "Nope"}), G + "unknown variant `Nope`, expected one of `JudgeConfigOutput`, "
                                             "`PrebuiltConfigOutput`, `RemoteConfigOutput`, `CustomConfigOutput`"),
        (grader({"__typename": "RemoteConfigOutput", "url": "u"}), G + "missing field `version`"),
        (grader([1]), G + "invalid type: sequence, expected internally tagged enum GetGraderGraderGraderConfig"),
        (Reply(200, '{"errors": [{"message": "m"}], "data": {"grader": null}}'), G + "invalid type: null, expected struct GetGraderGrader"),
        (Reply(200, '{"data": null, "errors": [{"message": "m"}]}'),
         'Failed to get grader: GraphQL errors: [Error { message: "m", locations: None, path: None, extensions: None }]'),
    ],
)
async def test_grader_failures_import_nothing(plane, client, grader_module, reply, message):
    plane.graphql(reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_grader_config("g")
    assert str(e.value).startswith(message)
    assert grader_module == []


async def test_missing_data_module(plane, client, monkeypatch):
    monkeypatch.delitem(sys.modules, "velmora_client.runtime", raising=False)
    monkeypatch.delitem(sys.modules, "velmora_client.runtime.data", raising=False)
    plane.graphql(grader({"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"}))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await client.get_grader_config("g")
    assert str(e.value) == "Python error: ModuleNotFoundError: No module named 'velmora_client.runtime'"
    assert len(plane.requests) == 1


async def test_a_failing_model_validate_is_a_python_error(plane, client, grader_module, monkeypatch):
    def refuse(d):
        raise ValueError("bad grader")

    monkeypatch.setattr(sys.modules["velmora_client.runtime.data"].QuenlithGrader, "model_validate", refuse)
    plane.graphql(grader({"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"}))
    with pytest.raises(velmora_client.VelmoraError, match="^Python error: ValueError: bad grader$"):
        await client.get_grader_config("g")


# ---------------------------------------------------------------------------
# Recipes and downloads


def recipe(**fields):
    base = {"id": MODEL_ID, "key": "r", "name": "R", "jsonSchema": None, "downloadUrl": "v1/files/r.py"}
    base.update(fields)
    return graphql({"customRecipe": base})


def test_recipe_download_url(plane, client):
    plane.graphql(recipe(), graphql({"customRecipe": None}), recipe(downloadUrl=None))
    assert client.get_recipe_download_url("r") == "v1/files/r.py"
    for message in ("Recipe 'r' not found", "Recipe 'r' does not have a download URL"):
        with pytest.raises(velmora_client.VelmoraError, match=f"^{message}$"):
            client.get_recipe_download_url("r")


def test_recipe_without_schema_fails(plane, client):
    plane.graphql(Reply(200, json.dumps({"data": {"customRecipe": {"id": MODEL_ID, "name": "R"}}})))
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.get_recipe_download_url("r")
    assert str(e.value).startswith("Failed to get recipe 'r': Failed to parse JSON response: missing field `jsonSchema`")


@pytest.mark.parametrize(
    "url, path",
    [("v1/files/x", "/api/v1/files/x"), ("/files/x", "/files/x"), ("{origin}/abs/x", "/abs/x")],
)
def test_download_file(plane, client, tmp_path, url, path):
    body = os.urandom(3 << 20)
    plane.answer("GET", path, Reply(200, body))
    dest = tmp_path / "out.bin"
    assert client.download_file(url.format(origin=plane.origin), str(dest)) is None
    assert dest.read_bytes() == body
    (rec,) = plane.requests
    assert rec.authorization == "Bearer tok"


def test_refused_download_leaves_the_file_alone(plane, client, tmp_path):
    dest = tmp_path / "keep.txt"
    dest.write_text("old")
    plane.answer("GET", "/api/x", Reply(403, "denied"))
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.download_file("x", str(dest))
    assert str(e.value) == (
        f"Failed to download file: HTTP error: HTTP status client error (403 Forbidden) for url ({plane.origin}/api/x)"
    )
    assert dest.read_text() == "old"
    plane.answer("GET", "/api/y", Reply(503, ""))
    with pytest.raises(velmora_client.VelmoraError, match=r"HTTP status server error \(503 Service Unavailable\)"):
        client.download_file("y", str(tmp_path / "new.txt"))
    assert not (tmp_path / "new.txt").exists()


def test_empty_download_truncates(plane, client, tmp_path):
    dest = tmp_path / "f"
    dest.write_text("old contents")
    plane.answer("GET", "/api/empty", Reply(200, b""))
    client.download_file("empty", str(dest))
    assert dest.read_bytes() == b""


def test_download_into_a_missing_directory(plane, client, tmp_path):
    plane.answer("GET", "/api/x", Reply(200, b"data"))
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.download_file("x", str(tmp_path / "no" / "f"))
    assert str(e.value) == "Failed to download file: IO error: No such file or directory (os error 2)"
    assert len(plane.requests) == 1


def finishes(call, seconds=10):
    """Runs `call` on a thread: its outcome, once it ends within `seconds`."""
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(capture(call)), daemon=True)
    worker.start()
    worker.join(seconds)
    assert outcome, f"still running after {seconds} s"
    return outcome[0]


def capture(call):
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - the outcome is what the test looks at
        return e


@pytest.mark.parametrize("reader", ["none", "one that never reads"])
def test_a_stuck_download_holds_up_nothing_else(plane, client, tmp_path, reader):
    """A download into a FIFO blocks on its file, and only that download: other
    calls on the same client go through while it waits."""
    plane.answer("GET", "/api/big", Reply(200, os.urandom(4 << 20)))
    plane.answer("GET", "/api/small", Reply(200, b"small"))
    plane.graphql(graphql({"updateJobProgress": {"success": True, "message": None}}))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader != "none" else None
    stuck = []
    worker = threading.Thread(target=lambda: stuck.append(capture(lambda: client.download_file("big", str(fifo)))))
    worker.start()
    try:
        plane.wait_for("GET", "/api/big", 1)
        if held is not None:  # the pipe fills up, and then the writes stop
            queued = lambda: int.from_bytes(fcntl.ioctl(held, termios.FIONREAD, b"\0" * 4), "little")  # noqa: E731
            deadline, last = time.monotonic() + 10, -1
            while queued() == 0 or queued() != last:
                assert time.monotonic() < deadline
                last = queued()
                time.sleep(0.2)
        assert finishes(lambda: client.complete_job("0191f3a4-1b2c-7d3e-8f40-123456789abc")) is None
        assert finishes(lambda: client.download_file("small", str(tmp_path / "small"))) is None
        assert (tmp_path / "small").read_bytes() == b"small"
        assert worker.is_alive()
    finally:
        # No reader left: the write fails, and the download with it.
        os.close(held if held is not None else os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        worker.join(10)
    assert not worker.is_alive()
    assert str(stuck[0]) == "Failed to download file: IO error: Broken pipe (os error 32)"


def test_download_url_parse_error(plane, client, tmp_path):
    with pytest.raises(velmora_client.VelmoraError, match="^Failed to download file: URL parse error: invalid port number$"):
        client.download_file("http://127.0.0.1:99999/x", str(tmp_path / "f"))


# ---------------------------------------------------------------------------
# The token goes only to the API base's origin


def test_token_stays_with_its_origin(plane, other, client, tmp_path):
    other.answer("GET", "/signed", Reply(200, b"s"))
    plane.answer("GET", "/api/hop", Reply(302, b"", {"Location": other.origin + "/signed?sig=1"}))
    plane.answer("GET", "/api/same", Reply(302, b"", {"Location": "/api/final"}))
    plane.answer("GET", "/api/final", Reply(200, b"f"))

    client.download_file(other.origin + "/signed", str(tmp_path / "a"))
    client.download_file("hop", str(tmp_path / "b"))
    client.download_file("same", str(tmp_path / "c"))
    assert (tmp_path / "b").read_bytes() == b"s" and (tmp_path / "c").read_bytes() == b"f"
    assert [r.authorization for r in other.requests] == [None, None]
    assert [r.authorization for r in plane.requests] == ["Bearer tok"] * 3


def test_localhost_is_another_origin_than_127_0_0_1(plane, env, tmp_path):
    c = velmora_client.ControlPlaneClient(f"https://localhost:{plane.port}", "tok", "p")
    plane.answer("GET", "/f", Reply(200, b"x"))
    c.download_file(f"https://127.0.0.1:{plane.port}/f", str(tmp_path / "f"))
    c.download_file(f"https://localhost:{plane.port}/f", str(tmp_path / "g"))
    assert [r.authorization for r in plane.requests] == [None, "Bearer tok"]


# ---------------------------------------------------------------------------
# TLS roots from SSL_CERT_FILE


async def test_tls_roots(plane, env, ca, tmp_path, capfd):
    plane.graphql(model())
    trusted = velmora_client.ControlPlaneClient(plane.origin, "t", "p")
    out = capfd.readouterr().out
    assert f'Loading 1 certificate(s) from SSL_CERT_FILE="{ca.bundle}"' in out
    assert (await trusted.get_model_config("m")).model_key == "m"

    bad = tmp_path / "bad.pem"
    bad.write_text("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n")
    missing = tmp_path / "missing.pem"
    fifo = tmp_path / "fifo.pem"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.pem"
    with open(huge, "wb") as f:
        f.truncate(1 << 30)  # sparse: nothing of it is read
    empty = tmp_path / "empty.pem"
    empty.write_bytes(b"")
    # The value, and the event it logs; an empty value is no value, and one
    # that is not Unicode is passed over: no event.
    for value, level, line in [
        (str(bad), "WARN", f'SSL_CERT_FILE="{bad}" contains invalid PEM: '),
        (str(missing), "WARN", f'SSL_CERT_FILE="{missing}" could not be read: No such file or directory (os error 2)'),
        (str(fifo), "WARN", f'SSL_CERT_FILE="{fifo}" could not be read: not a regular file'),
        ("/dev/zero", "WARN", 'SSL_CERT_FILE="/dev/zero" could not be read: not a regular file'),
        (str(huge), "WARN", f'SSL_CERT_FILE="{huge}" could not be read: larger than 16777216 bytes'),
        (str(empty), "INFO", f'Loading 0 certificate(s) from SSL_CERT_FILE="{empty}"'),
        (os.fsdecode(str(tmp_path).encode() + b"/\xff.pem"), None, None),
        ("", None, None),
        (None, None, None),
    ]:
        if value is None:
            env.delenv("SSL_CERT_FILE")
        else:
            env.setenv("SSL_CERT_FILE", value)
        untrusted = velmora_client.ControlPlaneClient(plane.origin, "t", "p")
        out = capfd.readouterr().out
        if line is None:
            assert "SSL_CERT_FILE" not in out
        else:
            (shown,) = [shown for shown in out.splitlines() if "SSL_CERT_FILE" in shown]
            head, _, message = shown.partition(": ")
            assert level in head and "quenlith_client" in head and message.startswith(line)
        with pytest.raises(velmora_client.VelmoraError) as e:
            await untrusted.get_model_config("m")
        assert str(e.value) == f"{PREFIX}HTTP error: error sending request for url ({plane.origin}/api/graphql)"


def test_two_certificates_in_one_bundle(plane, env, ca, tmp_path, capfd):
    other_ca = TestCA(tmp_path / "other")
    both = tmp_path / "both.pem"
    both.write_bytes(other_ca.bundle.read_bytes() + b"junk between blocks\n" + ca.bundle.read_bytes())
    env.setenv("SSL_CERT_FILE", str(both))
    c = velmora_client.ControlPlaneClient(plane.origin, "t", "p")
    assert f'Loading 2 certificate(s) from SSL_CERT_FILE="{both}"' in capfd.readouterr().out
    plane.answer("GET", "/api/x", Reply(200, b"1"))
    c.download_file("x", str(tmp_path / "x"))


# ---------------------------------------------------------------------------
# Proxies


@pytest.fixture
def proxy(tmp_path):
    p = Tinyproxy(tmp_path)
    yield p
    p.stop()


DEAD_PROXY = "http://127.0.0.1:1"


@pytest.mark.parametrize(
    "variables, through_proxy",
    [
        ({"HTTPS_PROXY": "{proxy}"}, True),
        ({"https_proxy": "{proxy}"}, True),
        ({"ALL_PROXY": "{proxy}"}, True),
        ({"HTTP_PROXY": DEAD_PROXY}, False),  # only for http URLs
        ({"HTTPS_PROXY": "{proxy}", "NO_PROXY": "127.0.0.1"}, False),
        ({"HTTPS_PROXY": "{proxy}", "no_proxy": "127.0.0.1"}, False),
        ({"HTTPS_PROXY": DEAD_PROXY, "REQUEST_METHOD": "GET"}, False),
    ],
)
def test_proxy_variables(plane, client, env, proxy, tmp_path, variables, through_proxy):
    for name, value in variables.items():
        env.setenv(name, value.format(proxy=proxy.url))
    plane.answer("GET", "/api/x", Reply(200, b"ok"))
    client.download_file("x", str(tmp_path / "x"))
    assert (tmp_path / "x").read_bytes() == b"ok"
    assert (f"CONNECT 127.0.0.1:{plane.port}" in proxy.log_text()) == through_proxy


def test_a_dead_proxy_is_a_send_error(plane, client, env, tmp_path):
    env.setenv("HTTPS_PROXY", DEAD_PROXY)
    with pytest.raises(velmora_client.VelmoraError, match="^Failed to download file: HTTP error: error sending request"):
        client.download_file("x", str(tmp_path / "x"))


async def test_a_blocking_call_lets_the_grader_task_take_the_gil(plane, client, grader_module, tmp_path):
    """model_validate runs on a worker while this thread waits in download_file."""
    config = grader({"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"})
    config.delay = 0.2
    plane.graphql(config)
    plane.answer("GET", "/api/slow", Reply(200, b"x", delay=1.0))
    task = asyncio.ensure_future(client.get_grader_config("g"))
    while not plane.requests:
        await asyncio.sleep(0.01)
    client.download_file("slow", str(tmp_path / "slow"))
    assert len(grader_module) == 1  # validated while the download was still running
    assert await task == ("validated", "G")


def test_plain_http_goes_through_the_http_proxy(env, proxy, tmp_path):
    plain = ControlPlane().start()
    try:
        env.setenv("http_proxy", proxy.url)
        env.setenv("HTTPS_PROXY", DEAD_PROXY)  # for https URLs only
        c = velmora_client.ControlPlaneClient(plain.origin, "tok", "p")
        plain.answer("GET", "/api/x", Reply(200, b"plain"))
        c.download_file("x", str(tmp_path / "x"))
        assert (tmp_path / "x").read_bytes() == b"plain"
        assert f"GET http://127.0.0.1:{plain.port}/api/x" in proxy.log_text()
        assert plain.requests[0].authorization == "Bearer tok"
    finally:
        plain.stop()


async def test_an_abandoned_grader_task_stops_before_validating(plane, client, grader_module):
    remote = {"__typename": "RemoteConfigOutput", "url": "u", "version": "v", "description": "d"}
    slow = grader(remote)
    slow.delay = 0.3
    plane.graphql(slow, grader(remote))
    task = asyncio.ensure_future(client.get_grader_config("g"))
    while not plane.requests:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(0.6)  # past the reply that nobody reads
    assert grader_module == []
    assert await client.get_grader_config("g") == ("validated", "G")
    assert len(grader_module) == 1


def test_a_destination_with_a_nul_byte_is_refused(plane, client, tmp_path):
    plane.answer("GET", "/api/x", Reply(200, b"data"))
    with pytest.raises(velmora_client.VelmoraError,
                       match="^Failed to download file: IO error: file name contained an unexpected NUL byte$"):
        client.download_file("x", str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []


async def test_calls_share_one_connection_pool(plane, client, tmp_path):
    """Getters (task runtime) and blocking calls reuse the same HTTP/1.1 connection."""
    plane.graphql(model())
    plane.answer("GET", "/api/x", Reply(200, b"x"))
    await client.get_model_config("m")
    await asyncio.to_thread(client.download_file, "x", str(tmp_path / "x"))
    await client.get_model_config("m")
    assert len({r.peer for r in plane.requests}) == 1
    assert {r.version for r in plane.requests} == {(1, 1)}
