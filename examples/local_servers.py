"""Runs an example recipe against a model server and a control plane on 127.0.0.1.

A real model server and control plane are not part of this project. This driver
starts the project's fake model server with a toy model behind it (toy_model.py)
and a loopback control plane that knows one model, one dataset and one job, then
runs the recipe in a child interpreter with their addresses in its environment:

    MODEL_SERVER_URL     the fake model server (ws://127.0.0.1:PORT)
    CONTROL_PLANE_URL    the control plane (http://127.0.0.1:PORT)
    QUENLITH_API_KEY, QUENLITH_PROJECT, QUENLITH_JOB_ID

and at the end prints what the two servers were asked.

    python examples/local_servers.py examples/recipe.py [recipe arguments]

It exits with the recipe's exit status. With --record FILE it also writes what the
servers saw as JSON (for the tests).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from control_plane_server import ControlPlane, Recorded, Reply, graphql  # noqa: E402
from fake_model_server import FakeModelServer  # noqa: E402
from toy_model import ToyModel, request_counts  # noqa: E402

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
JOB = "6b1e5a7c-2d3f-4a5b-9c8d-0e1f2a3b4c5d"
MODEL_KEY, DATASET_KEY = "arith-base", "arith-sums"
PROMPTS = [{"prompt": f"What is {a} + {b}?", "answer": a + b} for a, b in [(2, 3), (17, 25), (40, 2), (8, 13)]]


def fingerprint() -> str:
    tool = ROOT / "build" / "schema_tool"
    if not tool.exists():
        sys.exit(f"{tool} is missing: run scripts/build.sh first")
    return subprocess.run([str(tool)], check=True, capture_output=True, text=True).stdout.strip()


def control_plane_answer(rec: Recorded) -> Reply:
    body = rec.json()
    operation = body["operationName"]
    if operation == "GetModelConfig":
        return graphql({"model": {
            "id": "0191f3a4-0000-7000-8000-00000000a001", "key": MODEL_KEY, "velmoraUrl": f"model_registry://{MODEL_KEY}",
            "computeConfig": {"tp": 1, "maxSeqLen": 4096, "kvCacheLen": 65536}, "externalProviderData": None}})
    if operation == "GetDataset":
        return graphql({"dataset": {
            "id": "0191f3a4-0000-7000-8000-00000000d001", "key": DATASET_KEY, "name": "Small sums",
            "kind": "PROMPT_COMPLETION", "downloadUrl": f"/files/{DATASET_KEY}.jsonl"}})
    if operation == "UpdateJobProgress":
        return graphql({"updateJobProgress": {"success": True, "message": None}})
    return Reply(400, f"no such operation: {operation}")


def start_control_plane() -> ControlPlane:
    plane = ControlPlane().start()
    plane.graphql(control_plane_answer)
    plane.answer("GET", f"/files/{DATASET_KEY}.jsonl", Reply(200, "".join(json.dumps(p) + "\n" for p in PROMPTS)))
    plane.answer("POST", "/api/v1/upload/init", Reply(200, json.dumps({"session_id": "upload-1"})))
    plane.answer("POST", "/api/v1/upload/part", Reply(200))
    return plane


def job_events(plane: ControlPlane) -> list[dict[str, Any]]:
    return [r.json()["variables"]["event"] for r in plane.named("POST", "/api/graphql")
            if r.json()["operationName"] == "UpdateJobProgress"]


def describe(event: dict[str, Any]) -> str:
    (kind, value), = event.items()
    if kind == "updateProgress":
        train = value["info"]["train"]
        return f"progress {value['stageKey']}: {train['processedNumSamples']}/{train['totalNumSamples']}"
    if kind == "registerStages":
        return "stages " + ", ".join(s["stageKey"] for s in value["stages"])
    if kind == "registerArtifact":
        return f"artifact {value['name']} ({value['kind']}, upload {value['sessionId']})"
    return str(kind)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--record", help="write what the servers saw to this JSON file")
    parser.add_argument("recipe", help="the recipe file to run")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="arguments for the recipe")
    args = parser.parse_args()

    model = ToyModel()
    options = {"hello_text": fingerprint(), "session_events": [{"session_id": SESSION}], **model.server_options()}
    plane = start_control_plane()
    try:
        with FakeModelServer(options).threaded() as server:
            env = {**os.environ, "MODEL_SERVER_URL": server.url, "CONTROL_PLANE_URL": plane.origin,
                   "QUENLITH_API_KEY": "local-token", "QUENLITH_PROJECT": "demo", "QUENLITH_JOB_ID": JOB}
            print(f"model server at {server.url}, control plane at {plane.origin}", flush=True)
            status = subprocess.run([sys.executable, args.recipe, *args.args], env=env).returncode
            requests = request_counts(model.scenario)
    finally:
        plane.stop()
    events = job_events(plane)
    print("\nthe model server answered: " + (", ".join(f"{n} {name}" for name, n in requests.items()) or "nothing"))
    print("the control plane got, for the job:" + ("" if events else " nothing"))
    for event in events:
        print(f"  {describe(event)}")
    if args.record:
        Path(args.record).write_text(json.dumps({
            "status": status, "requests": requests, "job_events": events,
            "uploads": [r.body.decode(errors="replace") for r in plane.named("POST", "/api/v1/upload/part")],
        }))
    return status


if __name__ == "__main__":
    sys.exit(main())
