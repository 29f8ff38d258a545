import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))


@pytest.fixture(scope="session")
def fingerprint() -> str:
    """The protocol fingerprint, from the test-support command of the C++ build."""
    tool = ROOT / "build" / "schema_tool"
    if not tool.exists():
        subprocess.run([str(ROOT / "scripts" / "build.sh")], check=True, capture_output=True)
    return subprocess.run([str(tool)], check=True, capture_output=True, text=True).stdout.strip()
