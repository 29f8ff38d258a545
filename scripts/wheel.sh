#!/usr/bin/env bash
# Builds the release packages into dist/: the sdist, and from it a wheel that installs
# on other Linux distributions too. auditwheel repairs the wheel to the oldest
# manylinux tag the build allows and bundles every library not on all such systems;
# the script prints the wheel's size and what it bundles.
#   scripts/wheel.sh         the packages
#   scripts/wheel.sh check   the packages, then: the wheel, installed into a fresh venv, runs
#                            the example recipe against the local fake servers as
#                            scripts/run.sh does, and a read-only copy of the checkout
#                            installs with pip
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mode="${1:-build}"
case "$mode" in
    build|check) ;;
    *) velmora_die "unknown mode '$mode' (expected: check, or nothing)" ;;
esac
[[ -x "$VELMORA_VENV/bin/python" ]] || velmora_die "no venv: run scripts/setup.sh first"
if [[ "$mode" == check ]]; then
    # The fake model server announces the fingerprint this tool prints.
    [[ -x "$VELMORA_ROOT/build/schema_tool" ]] || velmora_die "no build/schema_tool: run scripts/build.sh first"
    git -C "$VELMORA_ROOT" rev-parse --show-toplevel >/dev/null 2>&1 ||
        velmora_die "$VELMORA_ROOT is no git checkout: the check copies its tracked files"
fi

python="$VELMORA_VENV/bin/python"
dist="$VELMORA_ROOT/dist"
work="$VELMORA_ROOT/build/wheel"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(velmora_jobs 3584)}"

# The previous run's sources are read-only.
if [[ -d "$work" ]]; then
    chmod -R u+w "$work"
    rm -rf "$work"
fi
mkdir -p "$work/sdist" "$work/raw" "$dist"

# pip_read_only DIR PIP-COMMAND...: pip builds the package in DIR/source, made read-only
# first, so that a build that writes into its sources fails. The build tree is pip's
# default, a temporary folder, kept in DIR/tmp: every such build then compiles with the
# same paths relative to its tree, so that ccache serves each one from the last (even in
# another clone: see CCACHE_BASEDIR in lib.sh). The tree is new on every build, which the
# sdist needs: all its files carry one fixed time, so an old tree would miss a change.
pip_read_only() {
    local dir="$1" held=()
    shift
    chmod -R a-w "$dir/source"
    # Root writes whatever the file modes say, unless it runs without that capability.
    (( $(id -u) == 0 )) && held=(setpriv --bounding-set=-dac_override)
    if "${held[@]}" touch "$dir/source/.write-probe" 2>/dev/null; then
        velmora_die "$dir/source stays writable: the build could write into its sources unseen"
    fi
    mkdir -p "$dir/tmp"
    TMPDIR="$dir/tmp" "${held[@]}" "$python" -m pip "$@" --disable-pip-version-check --no-build-isolation --no-deps \
        -C cmake.define.CMAKE_C_COMPILER=gcc -C cmake.define.CMAKE_CXX_COMPILER=g++ \
        "$dir/source" </dev/null
}

velmora_log "sdist of $VELMORA_ROOT"
"$python" -m build --sdist --no-isolation --outdir "$work/sdist" "$VELMORA_ROOT" </dev/null
sdists=("$work"/sdist/velmora_client-*.tar.gz)
sdist="${sdists[0]}"

# The wheel is built from the sdist, as an installer from the index would build it: this
# also shows that the sdist holds all that a build needs.
velmora_log "wheel from $(basename "$sdist") ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
mkdir -p "$work/release/source"
tar -xzf "$sdist" -C "$work/release/source" --strip-components=1
pip_read_only "$work/release" wheel --wheel-dir "$work/raw"
wheels=("$work"/raw/velmora_client-*.whl)
raw_wheel="${wheels[0]}"

velmora_log "auditwheel repair $(basename "$raw_wheel")"
"$VELMORA_VENV/bin/auditwheel" show "$raw_wheel"
rm -f "$dist"/velmora_client-*
"$VELMORA_VENV/bin/auditwheel" repair --plat auto --wheel-dir "$dist" "$raw_wheel"
cp "$sdist" "$dist/"
wheels=("$dist"/velmora_client-*.whl)
wheel="${wheels[0]}"

"$python" - "$dist" "$wheel" <<'EOF'
import pathlib
import sys
import zipfile

dist, wheel = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for package in sorted(dist.glob("velmora_client-*")):
    print(f"{package.name}: {package.stat().st_size / 2**20:.1f} MiB")
with zipfile.ZipFile(wheel) as archive:
    bundled = [e for e in archive.infolist() if e.filename.startswith("velmora_client.libs/") and not e.is_dir()]
print(f"bundled libraries ({len(bundled)}, {sum(e.file_size for e in bundled) / 2**20:.1f} MiB unpacked):")
for entry in sorted(bundled, key=lambda e: -e.file_size):
    print(f"  {entry.file_size / 2**10:8.0f} KiB  {entry.filename.removeprefix('velmora_client.libs/')}")
EOF

[[ "$mode" == check ]] || exit 0

# imports_from PREFIX PYTHON...: PYTHON imports velmora_client from below PREFIX.
imports_from() {
    local prefix="$1"
    shift
    "$@" -c 'import sys, velmora_client
if not velmora_client.__file__.startswith(sys.argv[1]):
    sys.exit(f"velmora_client was imported from {velmora_client.__file__}, not from below {sys.argv[1]}")' "$prefix"
}

# The same interpreter as .venv's, with nothing but the wheel and what the fake servers
# need (in the versions the tests use).
velmora_log "$(basename "$wheel") in a fresh venv: examples/recipe.py against the local fake servers"
"$("$python" -c 'import sys; print(sys._base_executable)')" -m venv "$work/venv"
mapfile -t server_packages < <("$python" -c 'import importlib.metadata as m
for name in ("websockets", "aiohttp", "cryptography"):
    print(f"{name}=={m.version(name)}")')
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" "${server_packages[@]}" </dev/null
imports_from "$work/venv/" "$work/venv/bin/python" -I
# Neither the checkout nor the caller's environment may supply the package: the driver and
# the recipe it runs see no PYTHONPATH and no user site; only examples/ (the script's
# folder) comes before the venv.
env -u PYTHONPATH -u PYTHONHOME PYTHONNOUSERSITE=1 "$work/venv/bin/python" \
    "$VELMORA_ROOT/examples/local_servers.py" "$VELMORA_ROOT/examples/recipe.py" </dev/null

velmora_log "pip install from a read-only copy of the checkout"
mkdir -p "$work/checkout/source"
git -C "$VELMORA_ROOT" ls-files -z --cached --others --exclude-standard |
    tar -C "$VELMORA_ROOT" --null --files-from=- --ignore-failed-read -cf - |
    tar -C "$work/checkout/source" -xf -
pip_read_only "$work/checkout" install --target "$work/checkout/site"
imports_from "$work/checkout/site/" env PYTHONPATH="$work/checkout/site" "$python"
velmora_log "packages checked"
