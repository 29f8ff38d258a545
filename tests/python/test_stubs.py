"""The type stubs against the module: a program type-checks (mypy --strict and
pyright) exactly when it runs. Each case is a small program that needs no server."""

import ast
import inspect
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora_client
from control_plane_fixtures import ca, client, env, plane  # noqa: F401
from control_plane_server import graphql
from model_protocol import response

# Classes whose objects only come back from methods: not importable.
RETURNED_ONLY = ["SpawnInferenceFuture", "SpawnTrainingFuture", "ModelConfigResponse", "DatasetConfigResponse",
                 "StringTurn", "TokenizedTurn", "Coroutine"]
SUBCLASSABLE = ["InferenceModel", "VelmoraError"]
FINAL = [name for name in velmora_client.__all__ if isinstance(getattr(velmora_client, name), type)
         and name not in SUBCLASSABLE]

# (program, whether it runs)
CASES = {
    **{f"import_{name}": (f"from velmora_client import {name}", False) for name in RETURNED_ONLY},
    "utils_by_dotted_name": ("from velmora_client.utils import uuid_v7", False),
    "utils_module_import": ("import velmora_client.utils", False),
    "utils_as_attribute": ("""
        import velmora_client
        from velmora_client import utils
        ids: list[str] = [utils.uuid_v7(), velmora_client.utils.uuid_v7()]
    """, True),
    "star_import": ("""
        from velmora_client import *
        steps: int = DEFAULT_MAX_DRAFT_STEPS
        ids: str = utils.uuid_v7()
        errors: type[Exception] = VelmoraError
    """, True),
    "constructors_by_keyword": ("""
        from velmora_client import ControlPlaneClient, EvalSample, EvalSampleInteraction, EvaluationArtifactBase
        from velmora_client import Grade, StringThread
        thread = StringThread(turns=[("user", "hi")], metadata={"k": 1})
        grade = Grade(value=0.5, grader_key="g", reasoning=None)
        interaction = EvalSampleInteraction(thread=thread, source="s")
        sample = EvalSample(interaction=interaction, grades=[grade], dataset_key="d")
        artifact = EvaluationArtifactBase(name="n", uri="u", id="i", extra=1)
        plane = ControlPlaneClient(api_endpoint="http://127.0.0.1:9", api_token="t", project="p")
        assert artifact.kind == "eval" and sample.dataset_key == "d"
    """, True),
    "constructor_with_an_unknown_keyword": ("""
        from velmora_client import Grade
        Grade(value=0.5, grader="g")
    """, False),
    **{f"subclass_{name}": (f"""
        import velmora_client
        class Derived(velmora_client.{name}):
            pass
    """, name in SUBCLASSABLE) for name in FINAL + SUBCLASSABLE},
    "returned_classes_in_annotations": ("""
        from typing import TYPE_CHECKING
        import velmora_client
        if TYPE_CHECKING:
            from velmora_client import _ModelConfigResponse, _SpawnInferenceFuture, _StringTurn

        async def spawn(builder: velmora_client.ModelBuilder) -> "_SpawnInferenceFuture":
            return await builder.spawn_inference_with_progress("tag")

        def first_role(turns: "list[_StringTurn]") -> str:
            return turns[0].role

        def key(config: "_ModelConfigResponse") -> str:
            return config.model_key

        roles = first_role(velmora_client.StringThread([("user", "hi")]).get_turns())
    """, True),
}

# Runs each program in its own namespace, in one child, and prints which ran.
RUNNER = textwrap.dedent("""
    import json, runpy, sys
    ran = {}
    for path in sys.argv[1:]:
        try:
            runpy.run_path(path)
            ran[path] = True
        except Exception:
            ran[path] = False
    print(json.dumps(ran))
""")


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("programs")
    paths = {}
    for name, (source, _) in CASES.items():
        paths[name] = folder / f"{name}.py"
        paths[name].write_text(textwrap.dedent(source).lstrip())
    return folder, paths


def files_with_errors_from_mypy(folder, paths):
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(folder / ".mypy_cache"),
         "--no-error-summary", *map(str, paths.values())],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return {line.split(":", 1)[0] for line in done.stdout.splitlines() if ": error:" in line}


def files_with_errors_from_pyright(folder, paths):
    done = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *map(str, paths.values())],
        capture_output=True, text=True, timeout=300, cwd=folder,
        env={**os.environ, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"},
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    report = json.loads(done.stdout)
    return {d["file"] for d in report["generalDiagnostics"] if d["severity"] == "error"}


def test_the_programs_run_or_fail_as_listed(programs):
    _, paths = programs
    done = subprocess.run([sys.executable, "-c", RUNNER, *map(str, paths.values())],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "QUENLITH_LOGGING_LEVEL": "off"})
    ran = json.loads(done.stdout)
    assert {name: ran[str(paths[name])] for name in CASES} == {name: runs for name, (_, runs) in CASES.items()}


@pytest.mark.parametrize("checker", [files_with_errors_from_mypy, files_with_errors_from_pyright])
def test_a_program_type_checks_exactly_when_it_runs(programs, checker):
    folder, paths = programs
    with_errors = checker(folder, paths)
    assert {name: str(paths[name]) not in with_errors for name in CASES} == {
        name: runs for name, (_, runs) in CASES.items()
    }


# ---------------------------------------------------------------------------
# The classes stubtest cannot see (not module attributes) against objects of
# them that real peers made come back.

STUB = Path(velmora_client.__file__).with_name("__init__.pyi")


def stubbed_members(class_name):
    """Method name: its parameter names after the receiver; attribute or property: None."""
    (cls,) = [n for n in ast.parse(STUB.read_text()).body if isinstance(n, ast.ClassDef) and n.name == class_name]
    members = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
            members[node.name] = None if is_property else [a.arg for a in node.args.args[1:]]
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = None
    return members


def runtime_members(cls):
    members = {}
    for name in dir(cls):
        if name.startswith("__"):
            continue
        attr = getattr(cls, name)
        members[name] = list(inspect.signature(attr).parameters)[1:] if callable(attr) else None
    return members


async def test_returned_only_classes_match_their_stubs(session, scenario, plane, client):
    builder = session.client.model("m")
    inference = await builder.spawn_inference_with_progress("a")
    training = await builder.spawn_train_with_progress("b", 8)
    model = await inference.get()
    plane.graphql(
        graphql({"model": {"id": "0191f3a4-1b2c-7d3e-8f40-123456789abc", "key": "m", "velmoraUrl": "ws://srv",
                           "computeConfig": None, "externalProviderData": None}}),
        graphql({"dataset": {"id": "0191f3a4-1b2c-7d3e-8f40-123456789abc", "key": "ds", "name": "Data",
                             "kind": "PROMPT_COMPLETION", "downloadUrl": "/files/d.jsonl"}}),
    )
    returned = [
        (inference, "_SpawnInferenceFuture"),
        (training, "_SpawnTrainingFuture"),
        (await client.get_model_config("m"), "_ModelConfigResponse"),
        (await client.get_dataset_config("ds"), "_DatasetConfigResponse"),
    ]
    for obj, stub_name in returned:
        assert type(obj).__name__ == stub_name[1:]
        assert runtime_members(type(obj)) == stubbed_members(stub_name), stub_name

    scenario.answer("TokenizeThread", response("TokenizedTurns", [
        {"role": "user", "content": [1], "patch_indices": [], "patches": []}]))
    thread = velmora_client.StringThread([("user", "hi")])
    tokenized = await model.tokenize_thread(thread)
    turns = [(thread.get_turns()[0], "_StringTurn"), (tokenized.turns()[0], "_TokenizedTurn"),
             (tokenized.get_turns()[0], "_TokenizedTurn")]
    for turn, stub_name in turns:
        assert type(turn).__name__ == stub_name[1:]
        assert list(type(turn)._fields) == list(stubbed_members(stub_name)), stub_name
