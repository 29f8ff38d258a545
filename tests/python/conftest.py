import asyncio
import gc
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))

import velmora_client  # noqa: E402
from fake_model_server import FakeModelServer  # noqa: E402
from model_protocol import ModelScenario, model_info, progress, result_ok  # noqa: E402


@pytest.fixture(scope="session")
def fingerprint() -> str:
    """The protocol fingerprint, from the test-support command of the C++ build."""
    tool = ROOT / "build" / "schema_tool"
    if not tool.exists():
        subprocess.run([str(ROOT / "scripts" / "build.sh")], check=True, capture_output=True)
    return subprocess.run([str(tool)], check=True, capture_output=True, text=True).stdout.strip()


# ---------------------------------------------------------------------------
# A session with a fake model server that spawns models, for the model suites.

SESSION = "0191f3a4-1b2c-7d3e-8f40-123456789abc"
PROVIDER_KEYS = ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "DEFAULT_MAX_TOKENS_IN_INF_BATCH")


def options(fingerprint, scenario):
    return {"hello_text": fingerprint, "session_events": [{"session_id": SESSION}], **scenario.server_options()}


@pytest.fixture
def clean_env(monkeypatch):
    """No setting from the environment reaches the module (suites may override this)."""
    for name in ("QUENLITH_API_KEY", "QUENLITH_PROJECT", "CF_ACCESS_TOKEN", *PROVIDER_KEYS):
        monkeypatch.delenv(name, raising=False)


def spawning_scenario() -> ModelScenario:
    """A model server that spawns every model (in two steps) and describes it."""
    sc = ModelScenario()
    sc.stream("Spawn", [progress(1, 2), result_ok()])
    sc.answer("GetModelInfoRequest", model_info(scalar_head=False))
    return sc


@pytest.fixture
def scenario():
    return spawning_scenario()


class Session:
    def __init__(self, client):
        self.client = client
        self.closed = False

    async def close(self):
        self.closed = True
        await asyncio.to_thread(self.client.close)


@pytest.fixture
async def session(fingerprint, clean_env, scenario):
    """One open session, closed at the end. The server runs off the test's loop,
    which a model release blocks."""
    async with FakeModelServer(options(fingerprint, scenario)).threaded() as server:
        s = Session(await velmora_client.get_client(server.url, 1))
        yield s
        gc.collect()  # models left by the test go while the session is open
        if not s.closed:  # a second close would wait out its full time limit
            await s.close()


async def wait_for_requests(scenario, name, count):
    for _ in range(500):
        if len(scenario.named(name)) >= count:
            return scenario.named(name)
        await asyncio.sleep(0.01)
    raise AssertionError(f"{name}: {len(scenario.named(name))} requests, expected {count}")


