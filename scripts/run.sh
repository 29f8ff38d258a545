#!/usr/bin/env bash
# The main job: installs what is missing, builds the C++ tree, installs velmora_client
# into .venv and runs the example recipe (examples/recipe.py: spawn, generate, score,
# train, save, report on the job) against a local fake model server and control plane.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$VELMORA_ROOT"

scripts/setup.sh
scripts/build.sh
scripts/install.sh
velmora_log "examples/recipe.py against a local fake model server and control plane"
exec "$VELMORA_VENV/bin/python" examples/local_servers.py examples/recipe.py "$@"
