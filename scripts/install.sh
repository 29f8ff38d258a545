#!/usr/bin/env bash
# Builds the wheel and installs velmora_client into .venv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ -x "$VELMORA_VENV/bin/python" ]] || velmora_die "no venv: run scripts/setup.sh first"
# The wheel's compiles take about as much memory as those of build/ (see velmora_configure).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(velmora_jobs 3584)}"
velmora_log "pip install $VELMORA_ROOT into $VELMORA_VENV ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
# The wheel is built from build/, the tree scripts/build.sh makes (same settings),
# so that an install after a build only links the extension.
"$VELMORA_VENV/bin/python" -m pip install --disable-pip-version-check --no-build-isolation \
    --no-deps -C build-dir=build -C cmake.build-type=RelWithDebInfo -C install.strip=true \
    -C cmake.define.VELMORA_BUILD_TESTS=ON -C cmake.define.VELMORA_BUILD_BENCH=ON \
    -C cmake.define.CMAKE_C_COMPILER=gcc -C cmake.define.CMAKE_CXX_COMPILER=g++ \
    "$VELMORA_ROOT" </dev/null
