#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*.cpp, clang + libFuzzer with ASan+UBSan) in the
# sanitizer tree build-asan/ and runs each for N seconds (default 60), several at
# once. The corpus of target <name> grows in build-asan/fuzz-runs/corpus/<name>/;
# fuzz/seeds/<name>/ is read as extra seed input when present. A crash leaves its
# input in build-asan/fuzz-runs/artifacts/<name>/ and the log in build-asan/fuzz-runs/logs/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
velmora_export_symbolizer

seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || velmora_die "usage: scripts/fuzz.sh [seconds]"

shopt -s nullglob
sources=("$VELMORA_ROOT"/fuzz/*.cpp)
if [[ ${#sources[@]} -eq 0 ]]; then
    echo "fuzz: no targets in fuzz/"
    exit 0
fi

velmora_configure asan
jobs="$(velmora_jobs "$VELMORA_TREE_MIB")"
velmora_log "build the fuzz targets in $VELMORA_TREE ($jobs jobs)"
cmake --build "$VELMORA_TREE" --parallel "$jobs" --target velmora_fuzz
bin="$VELMORA_TREE/fuzz"
dir="$VELMORA_TREE/fuzz-runs"

mkdir -p "$dir/logs"

run_target() {
    local name="$1" corpus="$dir/corpus/$1" artifacts="$dir/artifacts/$1/"
    local inputs=("$corpus")
    mkdir -p "$corpus" "$artifacts"
    [[ -d "$VELMORA_ROOT/fuzz/seeds/$name" ]] && inputs+=("$VELMORA_ROOT/fuzz/seeds/$name")
    local status=0
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
        "$bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "${inputs[@]}" \
        >"$dir/logs/$name.log" 2>&1 </dev/null || status=$?
    echo "$status" > "$dir/logs/$name.status"
}

report_target() {
    local name="$1" status="$2" log="$dir/logs/$1.log" runs corpus_size
    runs="$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)"
    corpus_size="$(find "$dir/corpus/$name" -type f | wc -l)"
    if [[ $status -eq 0 ]]; then
        echo "fuzz $name: ok, ${runs:-?} runs in ${seconds}s, corpus $corpus_size inputs"
    else
        echo "fuzz $name: FAILED (exit $status), log $log"
        grep -m1 -E 'ERROR: |runtime error:|deadly signal' "$log" | sed 's/^/    /' || true
    fi
}

# Half the cores, so that targets don't starve each other.
slots=$(( $(velmora_cores) / 2 )); (( slots < 1 )) && slots=1
names=()
for source in "${sources[@]}"; do
    name="$(basename "$source" .cpp)"
    names+=("$name")
    rm -f "$dir/logs/$name.status"
    while (( $(jobs -rp | wc -l) >= slots )); do wait -n || true; done
    run_target "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
    status="$(cat "$dir/logs/$name.status" 2>/dev/null || echo 1)"
    report_target "$name" "$status"
    (( status == 0 )) || failed=$((failed + 1))
done

echo "fuzz: $(( ${#names[@]} - failed )) passed, $failed failed"
(( failed == 0 ))
