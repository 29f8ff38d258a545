#!/usr/bin/env bash
# The test command. Installs what is missing, then:
#   build/       build, ctest (GoogleTest)
#   build-asan/  build with clang ASan+UBSan (tests and fuzz targets), ctest
#   .venv        pip install ., pytest tests/python, pytest tests/examples (README, examples/),
#                stubtest, mypy and pyright on examples/
#   .venv312     pip install . for CPython 3.12 (build-py312/), pytest tests/python
#   build-gasan/ build the extension with g++ ASan+UBSan, pytest of the control plane and
#                the session on it (scripts/gasan-python.sh)
#   dist/        sdist and repaired wheel (scripts/wheel.sh check): the wheel runs the example
#                recipe from a fresh venv, and a read-only copy of the checkout installs
#   build-asan/  each fuzz target for 20 s (when fuzz/*.cpp exist)
# Every step runs even when an earlier one failed (except setup); a step whose input
# failed to build is reported as skipped. Exits nonzero when anything failed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$VELMORA_ROOT"

# A compiler warning fails the builds here (VELMORA_WERROR=0 turns that off).
export VELMORA_WERROR="${VELMORA_WERROR:-1}"

started=$SECONDS
logs="$VELMORA_ROOT/build/test-logs"
rm -rf "$logs" && mkdir -p "$logs"
total_passed=0 total_failed=0 total_skipped=0
report=()

# step NAME COMMAND...: runs COMMAND with its output shown and kept in $logs/NAME.log.
step() {
    local name="$1"; shift
    local begin=$SECONDS status
    printf '\n==> [%s] %s\n' "$name" "$*"
    "$@" 2>&1 | tee "$logs/$name.log"
    status=${PIPESTATUS[0]}
    step_seconds=$(( SECONDS - begin ))
    return "$status"
}

# record NAME PASSED FAILED SKIPPED NOTE
record() {
    total_passed=$(( total_passed + $2 ))
    total_failed=$(( total_failed + $3 ))
    total_skipped=$(( total_skipped + $4 ))
    report+=("$(printf '%-12s %-34s %5ss' "$1" "$5" "${step_seconds:-0}")")
}

# A step that only builds: one failure when it fails.
build_step() {
    local name="$1" status=0; shift
    step "$name" "$@" || status=$?
    if (( status == 0 )); then
        record "$name" 0 0 0 "ok"
    else
        record "$name" 0 1 0 "FAILED (exit $status)"
    fi
    return "$status"
}

count() { # count WORD LOG: the number before WORD on the runner's closing line, or 0
    grep -oE "[0-9]+ $1" "$2" | tail -n1 | grep -oE '^[0-9]+' || echo 0
}

ctest_step() {
    local name="$1" dir="$2" status=0 total failed
    step "$name" ctest --test-dir "$dir" --output-on-failure --no-tests=error \
        --parallel "$(velmora_cores)" || status=$?
    # "100% tests passed out of N" or "P% tests passed, F tests failed out of N"
    total="$(grep -oE 'tests passed.* out of [0-9]+' "$logs/$name.log" | tail -n1 | grep -oE '[0-9]+$')"
    if [[ -n "$total" ]]; then
        failed="$(grep -oE '[0-9]+ tests? failed out of' "$logs/$name.log" | tail -n1 | grep -oE '^[0-9]+')"
        failed="${failed:-0}"
        (( status != 0 && failed == 0 )) && failed=1
        record "$name" $(( total - failed )) "$failed" 0 "$(( total - failed )) passed, $failed failed"
    else
        record "$name" 0 1 0 "FAILED (exit $status)"
    fi
}

skip() {
    step_seconds=0
    record "$1" 0 0 0 "skipped: $2"
}

# pytest_step [NAME PYTHON PATH...]: pytest of the PATHs (default tests/python) on PYTHON.
pytest_step() {
    local name="${1:-pytest}" python="${2:-python}" paths=("${@:3}")
    local status=0 passed failed errors skipped
    (( ${#paths[@]} > 0 )) || paths=(tests/python)
    step "$name" "$python" -m pytest "${paths[@]}" || status=$?
    if (( status == 5 )); then
        record "$name" 0 0 0 "no tests collected"
        return
    fi
    passed="$(count passed "$logs/$name.log")"
    failed="$(count failed "$logs/$name.log")"
    errors="$(count 'errors?' "$logs/$name.log")"
    skipped="$(count skipped "$logs/$name.log")"
    failed=$(( failed + errors ))
    (( status != 0 && failed == 0 )) && failed=1
    record "$name" "$passed" "$failed" "$skipped" "$passed passed, $failed failed, $skipped skipped"
}

# The stubs against the module as installed (stubtest), and the examples against
# the stubs (mypy, pyright). The examples may import the fake servers of tests/support;
# only the examples themselves are checked.
type_checks() {
    local status=0
    python -m mypy.stubtest velmora_client || status=1
    MYPYPATH=tests/support python -m mypy --strict --follow-imports=silent examples || status=1
    PYTHONPATH=tests/support PYRIGHT_PYTHON_IGNORE_WARNINGS=1 pyright --pythonpath "$(command -v python)" examples ||
        status=1
    return "$status"
}

fuzz_step() {
    local status=0 passed failed
    step fuzz scripts/fuzz.sh 20 || status=$?
    if grep -qE '^fuzz: [0-9]+ passed, [0-9]+ failed' "$logs/fuzz.log"; then
        passed="$(count passed "$logs/fuzz.log")"
        failed="$(count failed "$logs/fuzz.log")"
        record fuzz "$passed" "$failed" 0 "$passed targets ok, $failed failed"
    else
        record fuzz 0 1 0 "FAILED (exit $status)"
    fi
}

if ! build_step setup scripts/setup.sh; then
    echo "setup failed: nothing else can run"
    echo "summary: 0 passed, 1 failed"
    exit 1
fi
# (After setup, which installs the symbolizer.)
velmora_export_symbolizer

built=0
if build_step build scripts/build.sh; then
    built=1
    ctest_step ctest build
else
    skip ctest "build failed"
fi

asan_built=0
if build_step build-asan scripts/build.sh asan; then
    asan_built=1
    ctest_step ctest-asan build-asan
else
    skip ctest-asan "build failed"
fi

if build_step install scripts/install.sh; then
    pytest_step
    # The README's recipes and examples/, run against the fake servers.
    pytest_step examples python tests/examples
    build_step types type_checks
else
    skip pytest "install failed"
    skip examples "install failed"
    skip types "install failed"
fi

# The Python suite again on CPython 3.12, the oldest version the module promises.
if [[ ! -x "$VELMORA_VENV312/bin/python" ]]; then
    skip install-3.12 "no CPython 3.12 venv"
    skip pytest-3.12 "no CPython 3.12 venv"
elif build_step install-3.12 scripts/install.sh py312; then
    pytest_step pytest-3.12 "$VELMORA_VENV312/bin/python"
else
    skip pytest-3.12 "install failed"
fi

# Again on g++'s own sanitized extension, where faults of g++'s code alone (its
# coroutines above all) show, which the clang tree cannot: the control plane and the
# session, the parts that run most of that code.
if build_step build-gasan scripts/build.sh gasan; then
    pytest_step pytest-gasan scripts/gasan-python.sh tests/python/test_control_plane.py tests/python/test_session.py
else
    skip pytest-gasan "build failed"
fi

# The example's fake model server takes its fingerprint from build/.
if (( built )); then
    build_step package scripts/wheel.sh check
else
    skip package "build failed"
fi

shopt -s nullglob
fuzz_sources=(fuzz/*.cpp)
if (( ${#fuzz_sources[@]} == 0 )); then
    skip fuzz "no fuzz/*.cpp"
elif (( asan_built )); then
    fuzz_step
else
    skip fuzz "build-asan failed"
fi

printf '\n==> results (logs in %s)\n' "$logs"
printf '  %s\n' "${report[@]}"
printf '  total time %ss\n' $(( SECONDS - started ))
line="summary: $total_passed passed, $total_failed failed"
(( total_skipped > 0 )) && line+=", $total_skipped skipped"
echo "$line"
(( total_failed == 0 ))
