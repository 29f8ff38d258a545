#!/usr/bin/env bash
# Runs the venv's Python with velmora_client imported from build-gasan/ (scripts/build.sh
# gasan) under AddressSanitizer and UndefinedBehaviorSanitizer, e.g.
#   scripts/gasan-python.sh -m pytest tests/python/test_control_plane.py
# Child interpreters inherit the set-up. A sanitizer report, in this process or any
# child, is printed at the end and makes the exit status nonzero, whatever the tests
# said: a test runner that captures stderr would otherwise swallow it.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

tree="$VELMORA_ROOT/build-gasan"
shopt -s nullglob
modules=("$tree"/_velmora_client.*.so)
(( ${#modules[@]} == 1 )) || velmora_die "no extension in $tree: run scripts/build.sh gasan first"

# The package as it installs, with the sanitized extension in it: a folder for each
# run, so that runs side by side never see one another's half-made package.
site="$(mktemp -d "$tree/python.XXXXXX")"
reports="$(mktemp -d)"
trap 'rm -rf "$site" "$reports"' EXIT
mkdir "$site/velmora_client"
ln -s "$VELMORA_ROOT"/python/velmora_client/* "${modules[0]}" "$site/velmora_client/"

velmora_export_symbolizer
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
# The runtimes come first, as the extension is loaded after the interpreter started.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# CPython keeps what it allocated until the process ends: no leak check.
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

"$VELMORA_VENV/bin/python" -c '
import sys, velmora_client
if not velmora_client.__file__.startswith(sys.argv[1]):
    sys.exit(f"velmora_client came from {velmora_client.__file__}")
' "$site/" || exit 1

"$VELMORA_VENV/bin/python" "$@"
status=$?
found=("$reports"/*)
if (( ${#found[@]} > 0 )); then
    cat "${found[@]}" >&2
    echo "error: ${#found[@]} sanitizer report(s)" >&2
    (( status == 0 )) && status=1
fi
exit "$status"
