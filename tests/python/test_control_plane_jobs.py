"""ControlPlaneClient's job reports, the job heartbeat, the chunked upload and
download_dataset, against a loopback control plane."""

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import velmora_client
from control_plane_fixtures import ca, client, env, hang_guard, plane  # noqa: F401
from control_plane_server import Reply, graphql
from unjsonable import CIRCULAR, MAX_DEPTH, TOO_DEEP, cycles, nested_lists

JOB = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
ARTIFACT = "5e0c1b2a-3d4e-4f50-8a6b-7c8d9e0f1a2b"
MiB = 1024 * 1024

MUTATION = (
    "mutation UpdateJobProgress($jobId: UUID!, $event: JobProgressEventInput!) {\n"
    "    updateJobProgress(jobId: $jobId, event: $event) {\n"
    "        success\n"
    "        message\n"
    "    }\n"
    "}\n"
)

ACCEPTED = graphql({"updateJobProgress": {"success": True, "message": None}})


def mutation_body(event: str, job: str = JOB) -> bytes:
    return (
        '{"variables":{"jobId":"' + job + '","event":' + event + '},"query":' + json.dumps(MUTATION)
        + ',"operationName":"UpdateJobProgress"}'
    ).encode()


def test_the_mutation_document_is_170_bytes():
    assert len(MUTATION.encode()) == 170


def test_method_surface(env):
    cls = velmora_client.ControlPlaneClient
    assert cls.update_job_progress.__text_signature__ == (
        "($self, job_id, stage_key, total_num_samples=None, processed_num_samples=None, monitoring_link=None, "
        "checkpoints=None)"
    )
    assert cls.register_job_artifact.__text_signature__ == (
        "($self, job_id, artifact_id, name, kind, metadata=None, session_id=None, processing_mode=None)"
    )
    assert cls.job_heartbeat.__text_signature__ == "($self, job_id, interval_s)"
    assert cls.upload_file.__text_signature__ == '($self, file_path, content_type="application/octet-stream")'
    assert cls.upload_file.__doc__ == (
        "Upload a file from a local path using chunked upload API.\n\n"
        "Reads the file in chunks to avoid loading the entire file into memory."
    )
    assert cls.download_dataset.__doc__ == (
        "Download a dataset by its key to a local file.\nReturns the local file path where the dataset was saved."
    )
    assert cls.complete_job.__doc__ is None


# ---------------------------------------------------------------------------
# Job reports: the events as sent

NULL_TRAIN = '{"monitoringLink":null,"totalNumSamples":null,"processedNumSamples":null,"checkpoints":null}'


def artifact(kind: str, metadata="null", session="null", mode="null") -> str:
    return (
        '{"registerArtifact":{"artifactId":"' + ARTIFACT + '","name":"scores","kind":"' + kind + '","metadata":'
        + metadata + ',"sessionId":' + session + ',"processingMode":' + mode + "}}"
    )


EVENTS = [
    # job ids in every standard spelling travel in the lower-case hyphenated form
    (lambda c: c.complete_job(JOB), '{"complete":{"placeholder":null}}'),
    (lambda c: c.complete_job(JOB.upper()), '{"complete":{"placeholder":null}}'),
    (lambda c: c.complete_job(JOB.replace("-", "")), '{"complete":{"placeholder":null}}'),
    (lambda c: c.complete_job("{" + JOB + "}"), '{"complete":{"placeholder":null}}'),
    (lambda c: c.complete_job("urn:uuid:" + JOB.upper()), '{"complete":{"placeholder":null}}'),
    (lambda c: c.register_job_stages(JOB, []), '{"registerStages":{"stages":[]}}'),
    (
        lambda c: c.register_job_stages(JOB, [("prep", -1, None), ("train", 2**31 - 1, "prep"), ("eval", -2**31, "")]),
        '{"registerStages":{"stages":[{"stageKey":"prep","stageId":-1,"parent":null},'
        '{"stageKey":"train","stageId":2147483647,"parent":"prep"},'
        '{"stageKey":"eval","stageId":-2147483648,"parent":""}]}}',
    ),
    (lambda c: c.register_job_stages(JOB, (("a", True, None),)),
     '{"registerStages":{"stages":[{"stageKey":"a","stageId":1,"parent":null}]}}'),
    (
        lambda c: c.update_job_progress(JOB, "train"),
        '{"updateProgress":{"stageKey":"train","info":{"train":' + NULL_TRAIN + ',"eval":null}}}',
    ),
    (
        lambda c: c.update_job_progress(JOB, "train", 10, 20, "https://mon/1", ["c1", "c\u00e9"]),
        '{"updateProgress":{"stageKey":"train","info":{"train":{"monitoringLink":"https://mon/1",'
        '"totalNumSamples":10,"processedNumSamples":20,"checkpoints":["c1","c\u00e9"]},"eval":null}}}',
    ),
    (
        lambda c: c.update_job_progress(job_id=JOB, stage_key="s", processed_num_samples=-5, checkpoints=()),
        '{"updateProgress":{"stageKey":"s","info":{"train":{"monitoringLink":null,"totalNumSamples":null,'
        '"processedNumSamples":-5,"checkpoints":[]},"eval":null}}}',
    ),
    (lambda c: c.report_job_error(JOB, 'boom "x"\n\t'), '{"reportError":{"error":"boom \\"x\\"\\n\\t"}}'),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "Evaluation"), artifact("EVALUATION")),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "Eval"), artifact("EVALUATION")),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "CUSTOM"), artifact("CUSTOM")),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "dataset"), artifact("DATASET")),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT.upper(), "scores", "MoDeL"), artifact("MODEL")),
    (
        lambda c: c.register_job_artifact(
            JOB, ARTIFACT, "scores", "model", {"tags": ["a"], "score": 1.5}, "sess-1", "on_registration"
        ),
        artifact("MODEL", '{"score":1.5,"tags":["a"]}', '"sess-1"', '"ON_REGISTRATION"'),
    ),
    # "on_completion" is sent as no mode at all, like None
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "model", None, None, "on_completion"),
     artifact("MODEL")),
    (lambda c: c.register_job_artifact(JOB, ARTIFACT, "scores", "model", metadata=[1, None, True]),
     artifact("MODEL", "[1,null,true]")),
]


@pytest.mark.parametrize("call, event", EVENTS)
def test_events_byte_for_byte(plane, client, call, event):
    plane.graphql(ACCEPTED)
    assert call(client) is None
    [sent] = plane.requests
    assert (sent.method, sent.path) == ("POST", "/api/graphql")
    assert sent.headers["Content-Type"] == "application/json"
    assert sent.authorization == "Bearer tok"
    assert sent.body == mutation_body(event)


# ---------------------------------------------------------------------------
# Local checks, in order, with nothing sent

BAD_ID = "not-a-uuid"
NAN = float("nan")
BAD_ID_TEXT = "invalid length: expected 32 hexadecimal digits, optionally hyphenated as 8-4-4-4-12, found 10 characters"


@pytest.mark.parametrize(
    "args, message",
    [
        (dict(job_id=BAD_ID, artifact_id=BAD_ID, kind="checkpoint", processing_mode="X", metadata=NAN),
         "Invalid job_id: " + BAD_ID_TEXT),
        (dict(artifact_id=BAD_ID, kind="checkpoint", processing_mode="X", metadata=NAN),
         "Invalid artifact_id: " + BAD_ID_TEXT),
        (dict(artifact_id=ARTIFACT[:-1] + "g"), "Invalid artifact_id: invalid character at 35"),
        (dict(kind="Checkpoint", processing_mode="X", metadata=NAN), "Invalid artifact kind: Checkpoint"),
        (dict(kind=" model"), "Invalid artifact kind:  model"),
        (dict(processing_mode="ON_REGISTRATION", metadata=NAN), "Invalid processing_mode: ON_REGISTRATION"),
        (dict(processing_mode="On_Registration"), "Invalid processing_mode: On_Registration"),
        (dict(processing_mode="on_registration "), "Invalid processing_mode: on_registration "),
        (dict(metadata=NAN), "Invalid metadata: NaN/Inf not valid in JSON"),
        (dict(metadata={"deep": [float("inf")]}), "Invalid metadata: NaN/Inf not valid in JSON"),
        *((dict(metadata=value), "Invalid metadata: " + CIRCULAR) for value in cycles()),
        (dict(metadata=nested_lists(MAX_DEPTH + 1)), "Invalid metadata: " + TOO_DEEP),
    ],
)
def test_artifact_checks_in_order(plane, client, args, message):
    full = dict(job_id=JOB, artifact_id=ARTIFACT, name="n", kind="model") | args
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.register_job_artifact(**full)
    assert str(e.value) == message
    assert plane.requests == []


@pytest.mark.parametrize(
    "call",
    [
        lambda c, j: c.complete_job(j),
        lambda c, j: c.report_job_error(j, "e"),
        lambda c, j: c.register_job_stages(j, [("a", 1, None)]),
        lambda c, j: c.update_job_progress(j, "s", 1, 2),
        lambda c, j: c.job_heartbeat(j, 1),
    ],
)
@pytest.mark.parametrize("job", [BAD_ID, "", JOB + "0", "{" + JOB, JOB.replace("-", "_")])
def test_every_method_checks_the_job_id_first(plane, client, call, job):
    with pytest.raises(velmora_client.VelmoraError, match="^Invalid job_id: "):
        call(client, job)
    assert plane.requests == []


@pytest.mark.parametrize(
    "call, error, argument",
    [
        (lambda c: c.register_job_stages(JOB, "abc"), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", 1)]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [["a", 1, None]]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", "1", None)]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", 1.0, None)]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [(1, 1, None)]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", 1, 2)]), TypeError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", 2**31, None)]), OverflowError, "stages"),
        (lambda c: c.register_job_stages(JOB, [("a", -2**31 - 1, None)]), OverflowError, "stages"),
        (lambda c: c.register_job_stages(JOB, None), TypeError, "stages"),
        (lambda c: c.update_job_progress(JOB, None), TypeError, "stage_key"),
        (lambda c: c.update_job_progress(JOB, "s", total_num_samples=2**31), OverflowError, "total_num_samples"),
        (lambda c: c.update_job_progress(JOB, "s", processed_num_samples=-2**63), OverflowError,
         "processed_num_samples"),
        (lambda c: c.update_job_progress(JOB, "s", processed_num_samples=1.5), TypeError, "processed_num_samples"),
        (lambda c: c.update_job_progress(JOB, "s", monitoring_link=1), TypeError, "monitoring_link"),
        (lambda c: c.update_job_progress(JOB, "s", checkpoints="c1"), TypeError, "checkpoints"),
        (lambda c: c.update_job_progress(JOB, "s", checkpoints=[1]), TypeError, "checkpoints"),
        (lambda c: c.report_job_error(JOB, None), TypeError, "error"),
        (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", "model", session_id=1), TypeError, "session_id"),
        (lambda c: c.register_job_artifact(JOB, ARTIFACT, "n", None), TypeError, "kind"),
        (lambda c: c.complete_job(uuid_like()), TypeError, "job_id"),
        (lambda c: c.job_heartbeat(JOB, -1), OverflowError, "interval_s"),
        (lambda c: c.job_heartbeat(JOB, 2**64), OverflowError, "interval_s"),
        (lambda c: c.job_heartbeat(JOB, 1.0), TypeError, "interval_s"),
        (lambda c: c.job_heartbeat(JOB, None), TypeError, "interval_s"),
        (lambda c: c.upload_file("/nowhere", None), TypeError, "content_type"),
        (lambda c: c.upload_file(b"/nowhere"), TypeError, "file_path"),
        (lambda c: c.download_dataset("k", None), TypeError, "dest_path"),
    ],
)
def test_argument_types(plane, client, call, error, argument):
    with pytest.raises(error) as e:
        call(client)
    assert type(e.value) is error
    assert str(e.value).startswith(f"argument '{argument}': ")
    assert plane.requests == []


def uuid_like():
    import uuid

    return uuid.UUID(JOB)  # a UUID object is not a str


# ---------------------------------------------------------------------------
# Replies


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(500, "oops"), "HTTP status error: 500 Internal Server Error - oops"),
        (graphql(None, errors=[{"message": "no such job"}]),
         'GraphQL errors: [Error { message: "no such job", locations: None, path: None, extensions: None }]'),
        (graphql({}), "Failed to parse JSON response: missing field `updateJobProgress` at line 1 column 11. "
                      'Body preview: {"data": {}}'),
        (graphql({"updateJobProgress": None}), "Failed to parse JSON response: invalid type: null, expected struct "
                                               "UpdateJobProgressUpdateJobProgress at line 1 column 35. "
                                               'Body preview: {"data": {"updateJobProgress": null}}'),
    ],
)
def test_send_failures(plane, client, reply, message):
    plane.graphql(reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.complete_job(JOB)
    assert str(e.value) == "Failed to update job progress: " + message


def test_a_refused_event_warns_and_returns(plane, client, capfd):
    plane.graphql(
        graphql({"updateJobProgress": {"success": False, "message": "job 7 is finished"}}),
        graphql({"updateJobProgress": {"success": False}}),
        ACCEPTED,
    )
    capfd.readouterr()
    assert client.update_job_progress(JOB, "train", 1, 2) is None
    assert client.report_job_error(JOB, "e") is None
    assert client.complete_job(JOB) is None
    warnings = [line for line in capfd.readouterr().out.splitlines() if "WARN" in line]
    assert len(warnings) == 2
    assert all("velmora_client::control_plane_client" in line for line in warnings)
    assert warnings[0].endswith("the control plane did not accept the job progress event: job 7 is finished")
    assert warnings[1].endswith("the control plane did not accept the job progress event: (no message)")


def test_back_to_back_reports_from_two_threads(plane, client):
    """Two threads sending without pause keep two pooled connections busy: each
    comes back under its old descriptor while a wait on it may still be pending."""
    plane.graphql(Reply(200, ACCEPTED.body, ACCEPTED.headers, delay=0.005))

    def report():
        for _ in range(100):
            client.complete_job(JOB)

    threads = [threading.Thread(target=report) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(plane.requests) == 200


# ---------------------------------------------------------------------------
# The heartbeat. Its tasks cannot be stopped, so each run is a process of its own.

HEARTBEAT_CHILD = """
import sys, time
import velmora_client

JOBS = dict(zip(("slow", "twice", "never", "failing"), sys.argv[2:]))
c = velmora_client.ControlPlaneClient(sys.argv[1], "tok", "proj")
try:
    c.job_heartbeat("not-a-uuid", 0)
except velmora_client.VelmoraError as e:
    print("refused:", e, flush=True)
c.job_heartbeat(JOBS["slow"], 1)
c.job_heartbeat(JOBS["twice"], 3600)
c.job_heartbeat(JOBS["twice"], 3600)
c.job_heartbeat(JOBS["never"], 2**64 - 1)
c.job_heartbeat(JOBS["failing"], 1)
print("started", time.monotonic(), flush=True)
del c  # the tasks hold shares of their own
time.sleep(float(sys.argv[-1]))
print("exiting", time.monotonic(), flush=True)
"""


def test_heartbeat_timing_tasks_and_exit(plane):
    jobs = {
        "slow": "00000000-0000-4000-8000-000000000001",
        "twice": "00000000-0000-4000-8000-000000000002",
        "never": "00000000-0000-4000-8000-000000000003",
        "failing": "00000000-0000-4000-8000-000000000004",
    }

    def answer(rec):
        job = rec.json()["variables"]["jobId"]
        if job == jobs["failing"]:
            return Reply(500, "down")
        return Reply(200, ACCEPTED.body, ACCEPTED.headers, delay=1.0 if job == jobs["slow"] else 0.0)

    plane.graphql(answer)
    env = {**os.environ, "NO_COLOR": "1", "QUENLITH_LOGGING_LEVEL": "warn"}
    proc = subprocess.run(
        [sys.executable, "-c", HEARTBEAT_CHILD, plane.origin, *jobs.values(), "9"],
        capture_output=True, text=True, timeout=60, env=env,
    )
    exited = time.monotonic()
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("refused: Invalid job_id: ")
    started = float(next(line for line in lines if line.startswith("started")).split()[1])
    exiting = float(next(line for line in lines if line.startswith("exiting")).split()[1])
    assert exited - exiting < 5, "the process was slow to exit while its heartbeats ran"

    sent = {name: [] for name in jobs}
    for rec in plane.named("POST", "/api/graphql"):
        body = rec.json()
        assert body["variables"]["event"] == {"heartbeat": {"placeholder": None}}
        assert body["operationName"] == "UpdateJobProgress"
        name = next(n for n, j in jobs.items() if j == body["variables"]["jobId"])
        sent[name].append(rec.at - started)

    for name, times in sent.items():
        assert 3.5 <= times[0] <= 6, (name, times)
    # After each send the task pauses for the interval: with 1 s replies and
    # 1 s pauses, sends start about 2 s apart (a fixed 1 s rate would overlap).
    gaps = [b - a for a, b in zip(sent["slow"], sent["slow"][1:])]
    assert len(gaps) >= 1 and all(1.9 <= g <= 4 for g in gaps), sent["slow"]
    # Two calls, two tasks; an interval beyond the clock's range waits forever.
    assert len(sent["twice"]) == 2
    assert len(sent["never"]) == 1
    # One WARN per failed attempt (one may have been in flight at exit).
    warnings = [line for line in lines if "unable to send heartbeat" in line]
    assert all(" WARN velmora_client::control_plane_client: unable to send heartbeat" in w for w in warnings)
    assert len(sent["failing"]) >= 3
    assert len(sent["failing"]) - 1 <= len(warnings) <= len(sent["failing"])


# ---------------------------------------------------------------------------
# Upload

SESSION = "up 1/x&y"  # every character that the query's form encoding changes
SESSION_QUERY = "session_id=up+1%2Fx%26y"


@pytest.fixture
def upload(plane):
    plane.answer("POST", "/api/v1/upload/init", Reply(200, json.dumps({"session_id": SESSION, "other": [1]})))
    plane.answer("POST", "/api/v1/upload/part", Reply(200, "ignored"))
    return plane


def make_file(tmp_path: Path, size: int) -> tuple[Path, bytes]:
    data = os.urandom(size)
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    return path, data


@pytest.mark.parametrize(
    "size, parts",
    [
        (0, [0]),
        (1, [1]),
        (5 * MiB - 1, [5 * MiB - 1]),
        (5 * MiB, [5 * MiB]),
        (5 * MiB + 1, [5 * MiB, 1]),
        (11 * MiB + 3, [5 * MiB, 5 * MiB, MiB + 3]),
    ],
)
def test_upload_parts(upload, client, tmp_path, size, parts):
    path, data = make_file(tmp_path, size)
    assert client.upload_file(str(path), "text/csv") == SESSION
    init, *sent = upload.requests
    assert (init.method, init.path, init.query) == ("POST", "/api/v1/upload/init", "")
    assert init.headers["Content-Type"] == "application/json"
    assert init.authorization == "Bearer tok"
    assert init.body == b'{"content_type":"text/csv","metadata":null,"total_parts_count":%d}' % len(parts)
    # The parts in order, and nothing after the last one.
    assert [(r.method, r.path, r.query) for r in sent] == [
        ("POST", "/api/v1/upload/part", f"{SESSION_QUERY}&part_number={n}") for n in range(1, len(parts) + 1)
    ]
    assert [len(r.body) for r in sent] == parts
    assert b"".join(r.body for r in sent) == data
    for r in sent:
        assert r.headers["Content-Type"] == "application/octet-stream"
        assert r.authorization == "Bearer tok"


@pytest.mark.parametrize(
    "reply, connections",
    [
        (Reply(200), 1),
        (Reply(200, b"r" * 4000), 1),
        (Reply(200, b"r" * 4000, chunked=True), 1),
        # Longer than is worth reading: every part after the first goes on a new connection.
        (Reply(200, b"r" * MiB), 12),
        (Reply(200, b"r" * MiB, chunked=True), 12),
    ],
    ids=["empty", "4 KB", "4 KB chunked", "1 MiB", "1 MiB chunked"],
)
def test_a_short_part_reply_keeps_the_connection(upload, client, tmp_path, reply, connections):
    """The parts share the init call's connection when their replies are short:
    over a link with latency, each new one would cost its TCP and TLS handshakes."""
    path, data = make_file(tmp_path, 60 * MiB)  # 12 parts
    upload.answer("POST", "/api/v1/upload/part", reply)
    assert client.upload_file(str(path)) == SESSION
    sent = upload.requests[1:]
    assert [len(r.body) for r in sent] == [5 * MiB] * 12
    assert b"".join(r.body for r in sent) == data
    assert upload.connections == connections


def test_upload_default_content_type(upload, client, tmp_path):
    path, _ = make_file(tmp_path, 3)
    assert client.upload_file(file_path=str(path)) == SESSION
    assert upload.requests[0].json() == {"content_type": "application/octet-stream", "metadata": None,
                                         "total_parts_count": 1}


@pytest.mark.parametrize("refused, abort_reply", [(3, Reply(500, "no")), (1, Reply(200))])
def test_a_refused_part_aborts_once(upload, client, tmp_path, refused, abort_reply):
    path, _ = make_file(tmp_path, 11 * MiB)
    upload.answer(
        "POST", "/api/v1/upload/part",
        lambda rec: Reply(500, "disk full") if rec.query.endswith(f"part_number={refused}") else Reply(200),
    )
    upload.answer("DELETE", "/api/v1/upload/abort", abort_reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(str(path))
    assert str(e.value) == (
        f"Failed to upload part {refused}: Failed to upload part {refused}: 500 Internal Server Error - disk full"
    )
    calls = [(r.method, r.path) for r in upload.requests]
    assert calls == [("POST", "/api/v1/upload/init")] + [("POST", "/api/v1/upload/part")] * refused + [
        ("DELETE", "/api/v1/upload/abort")
    ]
    abort = upload.requests[-1]
    assert abort.body == json.dumps({"session_id": SESSION}, separators=(",", ":")).encode()
    assert abort.headers["Content-Type"] == "application/json"
    assert abort.authorization == "Bearer tok"


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(500, "nope"), "Failed to initialize chunked upload: 500 Internal Server Error - nope"),
        (Reply(403, ""), "Failed to initialize chunked upload: 403 Forbidden - "),
        (Reply(200, "not json"), "HTTP error: error decoding response body"),
        (Reply(200, '{"sessionId":"s"}'), "HTTP error: error decoding response body"),
        (Reply(200, '{"session_id":1}'), "HTTP error: error decoding response body"),
    ],
)
def test_init_failures_send_nothing_more(plane, client, tmp_path, reply, message):
    path, _ = make_file(tmp_path, 10)
    plane.answer("POST", "/api/v1/upload/init", reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(str(path))
    assert str(e.value) == "Failed to init chunked upload: " + message
    assert [r.path for r in plane.requests] == ["/api/v1/upload/init"]


def test_local_file_failures(upload, client, tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(missing)
    assert str(e.value) == f"Failed to get file metadata '{missing}': No such file or directory (os error 2)"
    nul = str(tmp_path) + "/a\0b"
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(nul)
    assert str(e.value) == f"Failed to get file metadata '{nul}': file name contained an unexpected NUL byte"
    assert upload.requests == []

    # A directory opens, so it fails at the first read, after the init call and without an abort.
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(str(tmp_path))
    assert str(e.value) == "Failed to read file chunk: Is a directory (os error 21)"
    assert [r.path for r in upload.requests] == ["/api/v1/upload/init"]


@pytest.mark.parametrize("left, got", [(6 * MiB, MiB), (5 * MiB, 0)])
def test_a_file_that_shrinks_fails_instead_of_shifting_parts(upload, client, tmp_path, left, got):
    path, _ = make_file(tmp_path, 11 * MiB)

    def truncate_after_part_one(rec):
        if rec.query.endswith("part_number=1"):
            os.truncate(path, left)
        return Reply(200)

    upload.answer("POST", "/api/v1/upload/part", truncate_after_part_one)
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.upload_file(str(path))
    assert str(e.value) == f"Failed to read file chunk: unexpected end of file ({got} of {5 * MiB} bytes)"
    # A read failure leaves the session open: no abort.
    assert [r.path for r in upload.requests] == ["/api/v1/upload/init", "/api/v1/upload/part"]


# ---------------------------------------------------------------------------
# download_dataset

DATASET_ID = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"


def dataset_reply(**fields):
    base = {"id": DATASET_ID.upper(), "key": None, "name": "Prompts", "kind": "NEW_KIND",
            "downloadUrl": "/files/d.jsonl"}
    base.update(fields)
    return graphql({"dataset": base})


def test_download_dataset(plane, client, tmp_path):
    plane.graphql(dataset_reply())
    plane.answer("GET", "/files/d.jsonl", Reply(200, b"line 1\nline 2\n"))
    dest = f"{tmp_path}/./sub/../d.jsonl"
    (tmp_path / "sub").mkdir()
    r = client.download_dataset("ds-key", dest)
    assert (r.dataset_id, r.dataset_key, r.name, r.kind) == (DATASET_ID, "", "Prompts", 'Other("NEW_KIND")')
    assert r.file_path == dest
    assert (tmp_path / "d.jsonl").read_bytes() == b"line 1\nline 2\n"
    query, get = plane.requests
    assert query.json()["variables"] == {"idOrKey": "ds-key", "project": "proj"}
    assert query.json()["operationName"] == "GetDataset"
    assert (get.method, get.path, get.query) == ("GET", "/files/d.jsonl", "format=recipe")
    assert get.authorization == "Bearer tok"


def test_download_dataset_under_an_endpoint_path(plane, env, tmp_path):
    client = velmora_client.ControlPlaneClient(plane.origin + "/base/?a=1", "tok", "proj")
    plane.graphql(dataset_reply(key="k1", kind="PREFERENCE", downloadUrl="files/d.jsonl"))
    plane.answer("GET", "/base/files/d.jsonl", Reply(200, b"x"))
    r = client.download_dataset("k1", str(tmp_path / "d"))
    assert (r.dataset_key, r.kind) == ("k1", "PREFERENCE")
    assert plane.requests[-1].query == "format=recipe"


def test_download_dataset_failures(plane, client, tmp_path):
    dest = tmp_path / "d.jsonl"
    dest.write_bytes(b"old")
    cases = [
        ([graphql({"dataset": None})], "Dataset 'k' not found for project 'proj'"),
        ([Reply(500, "boom")],
         f"Failed to get dataset 'k' for project 'proj' from {plane.origin}: "
         "HTTP status error: 500 Internal Server Error - boom"),
        ([dataset_reply()],
         "Failed to download dataset: HTTP error: HTTP status client error (404 Not Found) for url "
         f"({plane.origin}/files/d.jsonl?format=recipe)"),
    ]
    for replies, message in cases:
        plane.graphql(*replies)
        with pytest.raises(velmora_client.VelmoraError) as e:
            client.download_dataset("k", str(dest))
        assert str(e.value) == message
    assert dest.read_bytes() == b"old"


def test_download_dataset_into_a_missing_directory(plane, client, tmp_path):
    plane.graphql(dataset_reply())
    plane.answer("GET", "/files/d.jsonl", Reply(200, b"x"))
    with pytest.raises(velmora_client.VelmoraError) as e:
        client.download_dataset("k", str(tmp_path / "no" / "d"))
    assert str(e.value) == "Failed to download dataset: IO error: No such file or directory (os error 2)"
