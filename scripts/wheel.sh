#!/usr/bin/env bash
# Builds the release packages into dist/: the sdist, and from it a wheel that installs
# on other Linux distributions too. auditwheel repairs the wheel to the oldest
# manylinux tag the build allows and bundles every library not on all such systems;
# the script ends by printing the wheel's size and what it bundles.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ -x "$VELMORA_VENV/bin/python" ]] || velmora_die "no venv: run scripts/setup.sh first"
python="$VELMORA_VENV/bin/python"
dist="$VELMORA_ROOT/dist"
work="$VELMORA_ROOT/build/wheel"

# The previous run's unpacked sdist is read-only.
if [[ -d "$work" ]]; then
    chmod -R u+w "$work"
    rm -rf "$work"
fi
mkdir -p "$work/sdist" "$work/raw" "$dist"

velmora_log "sdist of $VELMORA_ROOT"
"$python" -m build --sdist --no-isolation --outdir "$work/sdist" "$VELMORA_ROOT" </dev/null
sdists=("$work"/sdist/velmora_client-*.tar.gz)
sdist="${sdists[0]}"

# The wheel is built from the unpacked sdist, as an installer from the index would, and
# with the sources read-only: so this build also shows that the sdist holds all a build
# needs and that a build writes nothing into its sources. Its tree is new on every run
# (every file of an sdist carries the same fixed time, which would hide a changed source
# from an old tree); ccache makes the compiles cheap.
tar -xzf "$sdist" -C "$work"
source_dir="$work/$(basename "$sdist" .tar.gz)"
chmod -R a-w "$source_dir"

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(velmora_jobs 3584)}"
velmora_log "wheel from the read-only sdist in $source_dir ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
"$python" -m pip wheel --disable-pip-version-check --no-build-isolation --no-deps \
    --wheel-dir "$work/raw" -C build-dir="$work/tree" \
    -C cmake.define.CMAKE_C_COMPILER=gcc -C cmake.define.CMAKE_CXX_COMPILER=g++ \
    "$source_dir" </dev/null
wheels=("$work"/raw/velmora_client-*.whl)
raw_wheel="${wheels[0]}"

velmora_log "auditwheel repair $(basename "$raw_wheel")"
"$VELMORA_VENV/bin/auditwheel" show "$raw_wheel"
rm -f "$dist"/velmora_client-*
"$VELMORA_VENV/bin/auditwheel" repair --plat auto --wheel-dir "$dist" "$raw_wheel"
cp "$sdist" "$dist/"

"$python" - "$dist" <<'EOF'
import pathlib
import sys
import zipfile

dist = pathlib.Path(sys.argv[1])
for package in sorted(dist.glob("velmora_client-*")):
    print(f"{package.name}: {package.stat().st_size / 2**20:.1f} MiB")
(wheel,) = dist.glob("velmora_client-*.whl")
with zipfile.ZipFile(wheel) as archive:
    bundled = [entry for entry in archive.infolist() if entry.filename.startswith("velmora_client.libs/") and not entry.is_dir()]
print(f"bundled libraries ({len(bundled)}, {sum(e.file_size for e in bundled) / 2**20:.1f} MiB unpacked):")
for entry in sorted(bundled, key=lambda e: -e.file_size):
    print(f"  {entry.file_size / 2**10:8.0f} KiB  {entry.filename.removeprefix('velmora_client.libs/')}")
EOF
