#!/usr/bin/env bash
# The main job: installs what is missing, builds the C++ tree, installs velmora_client
# into .venv and runs the demo recipe (examples/demo.py) against a local fake model server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$VELMORA_ROOT"

scripts/setup.sh
scripts/build.sh
scripts/install.sh
velmora_log "examples/demo.py against a local fake model server"
exec "$VELMORA_VENV/bin/python" examples/demo.py --fingerprint "$(build/schema_tool)" "$@"
