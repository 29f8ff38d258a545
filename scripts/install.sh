#!/usr/bin/env bash
# Builds the wheel and installs velmora_client into .venv.
#   scripts/install.sh          .venv     (CPython 3.11), built in build/
#   scripts/install.sh py312    .venv312  (CPython 3.12), built in build-py312/
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode="${1:-default}"
case "$mode" in
    default)
        venv="$VELMORA_VENV"
        # The wheel is built from build/, the tree scripts/build.sh makes (same settings),
        # so that an install after a build only links the extension.
        tree_args=(-C build-dir=build
                   -C cmake.define.VELMORA_BUILD_TESTS=ON -C cmake.define.VELMORA_BUILD_BENCH=ON)
        ;;
    py312)
        venv="$VELMORA_VENV312"
        # A tree of its own, since the extension is built for another interpreter; its
        # libraries compile with the very flags of build/, so ccache hands them over
        # and only the Python layer compiles anew.
        tree_args=(-C build-dir=build-py312)
        ;;
    *)
        velmora_die "unknown mode '$mode' (expected: default or py312)"
        ;;
esac

[[ -x "$venv/bin/python" ]] || velmora_die "no venv $venv: run scripts/setup.sh first"
# The wheel's compiles take about as much memory as those of build/ (see velmora_configure).
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(velmora_jobs 3584)}"
velmora_log "pip install $VELMORA_ROOT into $venv ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
"$venv/bin/python" -m pip install --disable-pip-version-check --no-build-isolation \
    --no-deps "${tree_args[@]}" -C cmake.build-type=RelWithDebInfo -C install.strip=true \
    -C cmake.define.VELMORA_WERROR="$(velmora_werror)" \
    -C cmake.define.CMAKE_C_COMPILER=gcc -C cmake.define.CMAKE_CXX_COMPILER=g++ \
    "$VELMORA_ROOT" </dev/null
