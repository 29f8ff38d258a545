"""The README's code and the example recipes: every code block of the README is a
run of lines of the example file named above it, and each example runs against the
fake servers (examples/local_servers.py, in a child interpreter) to the end, with
what the servers were asked to show for it."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```")
SOURCE = re.compile(r"^<!-- (examples/\S+\.py) -->$")


def readme_blocks():
    """(source file, code lines, README line) per fenced block; the source is None
    when the line before the block names none."""
    lines = (ROOT / "README.md").read_text().splitlines()
    blocks, i = [], 0
    while i < len(lines):
        if FENCE.match(lines[i]):
            start = i
            end = next(j for j in range(i + 1, len(lines)) if FENCE.match(lines[j]))
            named = SOURCE.match(lines[start - 1]) if start else None
            blocks.append((named and named.group(1), lines[start], lines[start + 1 : end], start + 1))
            i = end
        i += 1
    return blocks


def contains(haystack, needle):
    return any(haystack[k : k + len(needle)] == needle for k in range(len(haystack) - len(needle) + 1))


def test_every_readme_block_is_part_of_an_example():
    blocks = readme_blocks()
    assert len(blocks) >= 9
    for source, fence, code, line in blocks:
        assert source is not None, f"README.md:{line}: the block names no example file"
        assert fence == "```python", f"README.md:{line}: {fence}"
        assert code, f"README.md:{line}: empty block"
        assert contains((ROOT / source).read_text().splitlines(), code), (
            f"README.md:{line}: the block is not a run of lines of {source}")


def run(recipe, tmp_path):
    record = tmp_path / "record.json"
    env = {**os.environ, "NO_COLOR": "1", "QUENLITH_LOGGING_LEVEL": "warn"}
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "local_servers.py"), "--record", str(record),
         str(ROOT / "examples" / recipe)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    return proc.stdout.splitlines(), json.loads(record.read_text())


def test_demo(tmp_path):
    out, seen = run("demo.py", tmp_path)
    assert out[1] == "0191f3a4-1b2c-7d3e-8f40-123456789abc"
    assert seen["requests"] == {} and seen["job_events"] == []


def test_the_main_recipe(tmp_path):
    out, seen = run("recipe.py", tmp_path)
    shown = [line for line in out if not line.startswith("model server at")]
    assert shown[:12] == [
        "model arith-base (model_registry://arith-base), dataset 'Small sums': 4 prompts",
        "spawning policy: 25%",
        "spawning policy: 50%",
        "spawning policy: 75%",
        "spawning policy: 100%",
        "tokens of 'What is 2 + 3?': [21632, 16491, 5537, 16993, 18662]",
        "greedy answer: '2 + 3 = 5' (first token after 12.5 ms)",
        "log-probability of that answer: -1.275",
        "  'What is 2 + 3?': 2/4 right",
        "  'What is 17 + 25?': 2/4 right",
        "optimizer step 1: loss 0.8, samples 8, trained_tokens 40",
        "  'What is 40 + 2?': 2/4 right",
    ]
    assert "optimizer step 2: loss 0.64, samples 8, trained_tokens 40" in shown
    assert "saved as demo/arith-policy-step2" in shown
    assert "uploaded 16 graded samples (8 right)" in shown

    # One GRPO request per sample, two steps, one save, one release: nothing left to drop at exit.
    requests = seen["requests"]
    assert (requests["Spawn"], requests["TrainRequest"], requests["OptimStep"]) == (1, 16, 2)
    assert (requests["Save"], requests["DeallocModel"]) == (1, 1)
    kinds = [next(iter(e)) for e in seen["job_events"]]
    assert kinds == ["registerStages"] + ["updateProgress"] * 4 + ["registerArtifact", "updateProgress", "complete"]
    progress = [e["updateProgress"]["info"]["train"] for e in seen["job_events"] if "updateProgress" in e]
    assert [(p["processedNumSamples"], p["totalNumSamples"]) for p in progress] == [
        (1, 4), (2, 4), (3, 4), (4, 4), (16, 16)]
    # The uploaded artifact is the graded samples, one record a line.
    (uploaded,) = seen["uploads"]
    records = [json.loads(line) for line in uploaded.splitlines()]
    assert len(records) == 16
    assert sum(r["grades"][0]["value"] for r in records) == 8
