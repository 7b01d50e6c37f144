#!/usr/bin/env bash
# Time from navigation to the first painted Welcome screen in the real window.
# Runs in a private network namespace (the embedded daemon binds the fixed
# ports). Usage: bench/page_window_paint.sh [BUILD_DIR] [LOADS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
desktop=$build/bin/kavri-desktop
[ -x "$desktop" ] || { echo "missing $desktop (build first)" >&2; exit 1; }
exec scripts/in-private-network /usr/bin/python3 bench/page_window_paint.py "$desktop" "${2:-10}"
