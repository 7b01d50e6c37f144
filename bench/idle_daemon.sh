#!/usr/bin/env bash
# The idle daemon (no phone, mock sinks where no PipeWire runs): CPU time of all
# its threads over a quiet spell, as a percentage of one core, the context
# switches (wake-ups) in that time, and its resident memory at the end.
# CPU comes from /proc/PID/task/*/schedstat (nanoseconds), which sees the
# fractions of a millisecond that the tick-based counters of /proc/PID/stat
# round away.
#
# With --phone, the same while a phone simulator (bench/phone_simulator.py)
# streams 30 video units and 50 audio packets a second to the ingest ports on
# loopback, with mock sinks (no XDG_RUNTIME_DIR): the daemon's own cost of
# streaming, its wake-ups above all, and the packets it took in.
#
# Usage: bench/idle_daemon.sh [--phone] [path/to/kavri-daemon] [SECONDS]
# (defaults: build/bin/kavri-daemon, 10). Runs the daemon in a private
# network namespace of its own, so its announcement stays on this machine and
# the phone's datagrams reach only it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KAVRI_BENCH_PRIVATE_NETWORK:-}" ]; then
  exec env KAVRI_BENCH_PRIVATE_NETWORK=1 scripts/in-private-network "$0" "$@"
fi
phone=
if [ "${1:-}" = --phone ]; then phone=1; shift; fi
daemon=${1:-build/bin/kavri-daemon}
seconds=${2:-10}
[ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first: scripts/build)" >&2; exit 2; }

home=$(mktemp -d)
phone_pid=
cleanup() {
  if [ -n "$phone_pid" ]; then kill "$phone_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
if [ -n "$phone" ]; then
  HOME=$home env -u XDG_RUNTIME_DIR "$daemon" >"$home/out" 2>&1 &
else
  HOME=$home XDG_RUNTIME_DIR=$home "$daemon" >"$home/out" 2>&1 &
fi
pid=$!
# UDP datagrams delivered to sockets in this namespace: the phone's, and the
# few announcements the daemon hears back.
datagrams() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ {print $2}' /proc/net/snmp; }
sleep 2  # start-up done, first announcements sent
if [ -n "$phone" ]; then
  before=$(datagrams)
  python3 bench/phone_simulator.py &
  phone_pid=$!
  # Streaming (a loaded machine can take seconds to start Python), then a
  # second more with both jitter buffers fed.
  for _ in $(seq 300); do [ "$(datagrams)" -gt $((before + 20)) ] && break; sleep 0.1; done
  sleep 1
fi
sample() { cat /proc/$pid/task/*/schedstat | awk '{ns += $1; switches += $3} END {print ns, switches}'; }
read -r ns0 sw0 < <(sample)
d0=$(datagrams)
sleep "$seconds"
read -r ns1 sw1 < <(sample)
d1=$(datagrams)
rss=$(awk '/^VmRSS:/ {print $2, $3}' /proc/$pid/status)
kill "$pid"; wait "$pid" 2>/dev/null || true
if [ -n "$phone" ]; then
  awk -v ns=$((ns1 - ns0)) -v s="$seconds" -v sw=$((sw1 - sw0)) -v rss="$rss" -v d=$((d1 - d0)) \
    'BEGIN {printf "streaming kavri-daemon: %.3f %% of one core over %d s, %d context switches (%.1f/s), %d datagrams received (%.1f/s), resident %s\n", ns / 1e7 / s, s, sw, sw / s, d, d / s, rss}'
else
  awk -v ns=$((ns1 - ns0)) -v s="$seconds" -v sw=$((sw1 - sw0)) -v rss="$rss" \
    'BEGIN {printf "idle kavri-daemon: %.3f %% of one core over %d s, %d context switches, resident %s\n", ns / 1e7 / s, s, sw, rss}'
fi
