#!/usr/bin/env bash
# Configures and builds a C++ tree.
#   scripts/build.sh        build/       gcc RelWithDebInfo: tests and benchmarks
#   scripts/build.sh asan   build-asan/  clang 16 -O1 with ASan+UBSan: tests and fuzz targets
#   scripts/build.sh gasan  build-gasan/ g++ -O1 with ASan+UBSan: the extension (scripts/gasan-python.sh)
# Extra arguments after the mode go to the configure step (e.g. -DVELMORA_USE_AWSLC=ON).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode="${1:-default}"
[[ $# -gt 0 ]] && shift

velmora_configure "$mode" "$@"
jobs="$(velmora_jobs "$VELMORA_TREE_MIB")"
velmora_log "build $VELMORA_TREE ($jobs jobs)"
cmake --build "$VELMORA_TREE" --parallel "$jobs"
