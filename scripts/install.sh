#!/usr/bin/env bash
# Builds the wheel and installs velmora_client into .venv. The CMake tree is kept in
# build/<wheel tag>/, so a rerun only rebuilds what changed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ -x "$VELMORA_VENV/bin/python" ]] || velmora_die "no venv: run scripts/setup.sh first"
# The wheel's compiles take about as much memory as those of build/ (see velmora_configure).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(velmora_jobs 3584)}"
velmora_log "pip install $VELMORA_ROOT into $VELMORA_VENV ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
"$VELMORA_VENV/bin/python" -m pip install --disable-pip-version-check --no-build-isolation \
    --no-deps "$VELMORA_ROOT" </dev/null
