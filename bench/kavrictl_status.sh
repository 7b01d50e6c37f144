#!/usr/bin/env bash
# Whole-process time of `kavrictl status` against a running daemon, side by
# side with the floor (a process that only connects and makes one GetStatus
# call). Starts its own daemon on free ports with a temporary HOME, in a
# private network namespace, so its announcement stays on this machine.
# Usage: bench/kavrictl_status.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ctl=$build/bin/kavrictl
floor=$build/bench/kavrictl_status_floor
daemon=$build/bin/kavri-daemon
for f in "$ctl" "$floor" "$daemon"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done

if ! command -v hyperfine >/dev/null; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends hyperfine >/dev/null
fi
if [ -z "${KAVRI_BENCH_PRIVATE_NETWORK:-}" ]; then
  exec env KAVRI_BENCH_PRIVATE_NETWORK=1 scripts/in-private-network "$0" "$@"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
grpc_port=$(free_port)
whip_port=$(free_port)
home=$(mktemp -d)
HOME=$home "$daemon" -w "$whip_port" -g "$grpc_port" >/dev/null 2>&1 &
daemon_pid=$!
# The daemon ends by the signal, so its status is not the benchmark's.
stop_daemon() {
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap stop_daemon EXIT
for _ in $(seq 100); do
  "$floor" "127.0.0.1:$grpc_port" >/dev/null 2>&1 && break
  sleep 0.05
done

hyperfine -N --warmup 20 --runs "${RUNS:-300}" \
  -n floor "$floor 127.0.0.1:$grpc_port" \
  -n "kavrictl status" "$ctl -s http://127.0.0.1:$grpc_port status"
