# Shared by the scripts in this folder: source it, do not run it.

VELMORA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VELMORA_VENV="$VELMORA_ROOT/.venv"
export PATH="$VELMORA_VENV/bin:$PATH"
export DEBIAN_FRONTEND=noninteractive

velmora_jobs() {
    nproc 2>/dev/null || echo 2
}

velmora_log() {
    printf '==> %s\n' "$*"
}

velmora_die() {
    printf 'error: %s\n' "$*" >&2
    exit 1
}
