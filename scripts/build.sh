#!/usr/bin/env bash
# Configures and builds a C++ tree (libraries, GoogleTest executable, benchmarks).
#   scripts/build.sh        build/       RelWithDebInfo, tests and benchmarks
#   scripts/build.sh asan   build-asan/  Debug -O1 with ASan+UBSan, tests only
# Extra arguments after the mode go to the configure step (e.g. -DVELMORA_USE_AWSLC=ON).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode="${1:-default}"
[[ $# -gt 0 ]] && shift

case "$mode" in
    default|release)
        dir="$VELMORA_ROOT/build"
        flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON)
        ;;
    asan)
        dir="$VELMORA_ROOT/build-asan"
        flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
               -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF)
        ;;
    *)
        velmora_die "unknown mode '$mode' (expected: default or asan)"
        ;;
esac

velmora_log "configure $dir"
cmake -S "$VELMORA_ROOT" -B "$dir" -G Ninja \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_FUZZ=OFF \
    "${flags[@]}" "$@"
velmora_log "build $dir"
cmake --build "$dir" --parallel "$(velmora_jobs)"
