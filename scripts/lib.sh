# Shared by the scripts in this folder: source it, do not run it.

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VELMORA_VENV="$VELMORA_ROOT/.venv"
# A second venv on CPython 3.12, the oldest version the module promises, so that the
# Python suite runs on it beside the machine's python3.
VELMORA_VENV312="$VELMORA_ROOT/.venv312"
export PATH="$VELMORA_VENV/bin:$PATH"
export DEBIAN_FRONTEND=noninteractive

# Compiles cache through ccache when it is installed (VELMORA_CCACHE=0 turns that
# off). ccache hashes the compiler, its flags and every input, so a hit gives the
# very object file a compile would. The environment variables reach the trees CMake
# configures for the first time, including the wheel's; velmora_configure also
# passes them to existing trees.
if [[ "${VELMORA_CCACHE:-1}" != 0 ]] && command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
    export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
    # Paths below the checkout are hashed relative to it, so that another clone (a
    # CI run) hits the same cache entries; the debug info then names the first
    # clone's folder, which only a debugger would notice.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$VELMORA_ROOT}"
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

velmora_cores() {
    nproc 2>/dev/null || echo 2
}

# velmora_jobs [MiB]: parallel compile jobs, one per core but no more than the
# available memory (MemAvailable) holds at MiB per job (default 4608: the largest
# compile seen, gcc ASan of the session client, peaks at about 4.2 GB).
# VELMORA_JOBS overrides.
velmora_jobs() {
    if [[ -n "${VELMORA_JOBS:-}" ]]; then
        echo "$VELMORA_JOBS"
        return
    fi
    local per_job_mib="${1:-4608}" cores available_kib jobs
    cores="$(velmora_cores)"
    available_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null)"
    [[ -n "$available_kib" ]] || { echo "$cores"; return; }
    jobs=$(( available_kib / (per_job_mib * 1024) ))
    (( jobs < 1 )) && jobs=1
    (( jobs > cores )) && jobs=$cores
    echo "$jobs"
}

# velmora_pick NAME...: the first of these commands that is installed.
velmora_pick() {
    local candidate
    for candidate in "$@"; do
        command -v "$candidate" >/dev/null && { echo "$candidate"; return; }
    done
    velmora_die "none of $* found (run scripts/setup.sh)"
}

# velmora_python312: the CPython 3.12 interpreter (pyenv's newest 3.12, else
# python3.12 on PATH), or nothing when none is installed.
velmora_python312() {
    local candidate
    if command -v pyenv >/dev/null; then
        for candidate in $(ls -d "$(pyenv root)"/versions/3.12* 2>/dev/null | sort -V -r); do
            [[ -x "$candidate/bin/python3.12" ]] && { echo "$candidate/bin/python3.12"; return; }
        done
    fi
    command -v python3.12 || true
}

# velmora_werror: ON when VELMORA_WERROR=1 (scripts/test.sh sets it: a warning fails
# its builds), else OFF. For the trees of build.sh and install.sh; the release
# packages (wheel.sh) never turn warnings into errors.
velmora_werror() {
    [[ "${VELMORA_WERROR:-0}" == 1 ]] && echo ON || echo OFF
}

velmora_log() {
    printf '==> %s\n' "$*"
}

velmora_die() {
    printf 'error: %s\n' "$*" >&2
    exit 1
}

# velmora_export_symbolizer: points the sanitizers at the llvm-symbolizer of the
# clang the asan tree is built with, so that their reports name functions and
# lines. A value the caller set is kept.
velmora_export_symbolizer() {
    [[ -n "${ASAN_SYMBOLIZER_PATH:-}" ]] && return
    local cxx major path
    cxx="$(command -v clang++-16 || command -v clang++ || true)"
    [[ -n "$cxx" ]] || return 0
    major="$("$cxx" -dumpversion | cut -d. -f1)"
    path="$(command -v "llvm-symbolizer-$major" || command -v llvm-symbolizer || true)"
    [[ -n "$path" ]] && export ASAN_SYMBOLIZER_PATH="$path"
    return 0
}

# velmora_configure MODE [CMAKE ARGS...]: configures the C++ tree of MODE and sets
# VELMORA_TREE to its folder and VELMORA_TREE_MIB to the memory one compile job
# of it may take (for velmora_jobs: the largest compile of each tree peaks at
# about 2.7 GB, the session client and the channel tests; some room on top).
#   default  build/       gcc, RelWithDebInfo: libraries, tests, benchmarks
#   asan     build-asan/  clang 16, Debug -O1 with ASan+UBSan: libraries, tests and the
#                         libFuzzer targets (clang 16 is the oldest clang that
#                         compiles libstdc++ 12's <expected>)
#   gasan    build-gasan/ g++, Debug -O1 with ASan+UBSan: libraries and the extension
#                         only, for Python tests under the sanitizers (g++ has faults
#                         of its own, in coroutines above all, that clang's tree misses)
velmora_configure() {
    local mode="$1" flags
    shift
    case "$mode" in
        default|release)
            VELMORA_TREE="$VELMORA_ROOT/build"
            VELMORA_TREE_MIB=3584
            flags=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
                   -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON
                   -DVELMORA_SANITIZE=OFF -DVELMORA_BUILD_FUZZ=OFF)
            # The extension is built here too, for the venv's interpreter, so that
            # scripts/install.sh packs this tree instead of compiling a second one.
            if [[ -x "$VELMORA_VENV/bin/python" ]]; then
                flags+=(-DVELMORA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$VELMORA_VENV/bin/python")
            else
                flags+=(-DVELMORA_BUILD_PYTHON=OFF)
            fi
            ;;
        asan)
            VELMORA_TREE="$VELMORA_ROOT/build-asan"
            VELMORA_TREE_MIB=3584
            flags=(-DCMAKE_C_COMPILER="$(velmora_pick clang-16 clang)"
                   -DCMAKE_CXX_COMPILER="$(velmora_pick clang++-16 clang++)"
                   -DCMAKE_BUILD_TYPE=Debug
                   # Line tables are all a sanitizer report needs, and compile 15% faster.
                   "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -O1" "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -O1"
                   -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_FUZZ=ON
                   -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_PYTHON=OFF)
            ;;
        gasan)
            VELMORA_TREE="$VELMORA_ROOT/build-gasan"
            # Without the tests its largest compile peaks at about 3 GB.
            VELMORA_TREE_MIB=3584
            [[ -x "$VELMORA_VENV/bin/python" ]] || velmora_die "no venv $VELMORA_VENV: run scripts/setup.sh first"
            flags=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
                   -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1"
                   -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_FUZZ=OFF
                   -DVELMORA_BUILD_BENCH=OFF
                   -DVELMORA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$VELMORA_VENV/bin/python")
            ;;
        *)
            velmora_die "unknown mode '$mode' (expected: default, asan or gasan)"
            ;;
    esac
    # Always given, so that an existing tree follows VELMORA_CCACHE and VELMORA_WERROR too.
    flags+=(-DCMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-}"
            -DCMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-}"
            -DVELMORA_WERROR="$(velmora_werror)")
    velmora_log "configure $VELMORA_TREE"
    cmake -S "$VELMORA_ROOT" -B "$VELMORA_TREE" -G Ninja "${flags[@]}" "$@"
}
