"""Whether the suites run on the sanitized build of the extension:
scripts/gasan-python.sh sets the sanitizers' options for the interpreter and
every child it starts. A few tests cannot run soundly there, for a reason of
the sanitizer's own; they are skipped on that build only."""

import os

import pytest

SANITIZED = "UBSAN_OPTIONS" in os.environ


def not_on_sanitized_build(reason: str):
    """Skips the test (or the parameter) on the sanitized build, saying why."""
    return pytest.mark.skipif(SANITIZED, reason=reason)
