#!/usr/bin/env bash
# The idle daemon (no phone, mock sinks where no PipeWire runs): CPU time of all
# its threads over a quiet spell, as a percentage of one core, the context
# switches (wake-ups) in that time, and its resident memory at the end.
# CPU comes from /proc/PID/task/*/schedstat (nanoseconds), which sees the
# fractions of a millisecond that the tick-based counters of /proc/PID/stat
# round away.
#
# Usage: bench/idle_daemon.sh [path/to/kavri-daemon] [SECONDS]   (defaults:
# build/bin/kavri-daemon, 10). Runs the daemon in a private
# network namespace of its own, so its announcement stays on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KAVRI_BENCH_PRIVATE_NETWORK:-}" ]; then
  exec env KAVRI_BENCH_PRIVATE_NETWORK=1 scripts/in-private-network "$0" "$@"
fi
daemon=${1:-build/bin/kavri-daemon}
seconds=${2:-10}
[ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first: scripts/build)" >&2; exit 2; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_RUNTIME_DIR=$home "$daemon" >"$home/out" 2>&1 &
pid=$!
sleep 2  # start-up done, first announcements sent
sample() { cat /proc/$pid/task/*/schedstat | awk '{ns += $1; switches += $3} END {print ns, switches}'; }
read -r ns0 sw0 < <(sample)
sleep "$seconds"
read -r ns1 sw1 < <(sample)
rss=$(awk '/^VmRSS:/ {print $2, $3}' /proc/$pid/status)
kill "$pid"; wait "$pid" 2>/dev/null || true
awk -v ns=$((ns1 - ns0)) -v s="$seconds" -v sw=$((sw1 - sw0)) -v rss="$rss" \
  'BEGIN {printf "idle kavri-daemon: %.3f %% of one core over %d s, %d context switches, resident %s\n", ns / 1e7 / s, s, sw, rss}'
