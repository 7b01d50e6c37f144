#!/usr/bin/env bash
# The camera as real programs use it, against the real daemon and a private
# headless PipeWire server, with a phone simulator sending 30 video units and
# 50 audio packets a second to the ingest ports:
#  - frames each reader got, and at what rate, for gst-launch-1.0 pipewiresrc
#    and for ffmpeg through pw-v4l2: a first reader, one opened as soon as the
#    first left, and two at once (rate from each frame's arrival time; "burst"
#    is the fastest rate over any 15 frames in a row: frames that backed up
#    show there);
#  - the streaming cost with one gst reader: CPU time of the daemon (all
#    threads) and of its camera program, as a percentage of one core, from
#    /proc/PID/task/*/schedstat.
#
# Usage: bench/camera_clients.sh [path/to/kavri-daemon] [RUNS]   (defaults:
# build/bin/kavri-daemon, 3). Needs scripts/setup's packages; runs everything
# in a private network and mount namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KAVRI_BENCH_INSIDE:-}" ]; then
  exec env KAVRI_BENCH_INSIDE=1 scripts/in-private-network scripts/with-pipewire scripts/with-video-nodes "$0" "$@"
fi
daemon=$(realpath "${1:-build/bin/kavri-daemon}")
runs=${2:-3}
[ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first: scripts/build)" >&2; exit 2; }

source bench/background_jobs.sh

# Phone simulator: 30 video units and 50 audio packets a second.
phone() { exec python3 bench/phone_simulator.py; }

# Arrival times (seconds, one a line) on standard input -> a summary.
summary() {
  python3 -c '
import sys
ts = [float(l) for l in sys.stdin if l.strip()]
if len(ts) < 2: print(f"{len(ts):4d} frames"); sys.exit()
rate = (len(ts) - 1) / (ts[-1] - ts[0]) if ts[-1] > ts[0] else float("inf")
w = 15
burst = max((w - 1) / max(ts[i + w - 1] - ts[i], 1e-9) for i in range(len(ts) - w + 1)) if len(ts) >= w else rate
print(f"{len(ts):4d} frames, {rate:5.1f}/s, burst {burst:5.1f}/s")'
}

# gst N: a gst reader of N frames (limit 20 s).
gst() {
  timeout 20 gst-launch-1.0 -v pipewiresrc target-object=phone_camera do-timestamp=true num-buffers="$1" ! \
    video/x-raw ! fakesink silent=false 2>/dev/null |
    sed -n 's/.*chain.*pts: \([0-9]*\):\([0-9]*\):\([0-9.]*\).*/\1 \2 \3/p' | awk '{print $1 * 3600 + $2 * 60 + $3}' |
    summary || true  # a reader that timed out still has its frames counted
}

# v4l2 N: an ffmpeg reader of N frames through pw-v4l2 (limit 20 s).
v4l2() {
  timeout 20 pw-v4l2 ffmpeg -hide_banner -nostdin -use_wallclock_as_timestamps 1 -f v4l2 -i /dev/video0 \
    -vf showinfo -frames:v "$1" -f null - 2>&1 |
    sed -n 's/.*showinfo.*pts_time:\([0-9.]*\).*/\1/p' | summary || true
}

# schedstat CPU nanoseconds of all threads of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.0f\n", ns}'; }

export NO_COLOR=1 HOME=$work
phone &
pids+=($!)

# A fresh daemon for every run, so that a run that breaks the camera leaves
# the next one alone. Sets daemon_pid and camera_pid.
start_daemon() {
  : >"$work/daemon.log"
  "$daemon" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 100); do grep -q "gRPC IPC server listening" "$work/daemon.log" && break; sleep 0.1; done
  sleep 1
  camera_pid=$(ps -o pid=,comm= --ppid "$daemon_pid" | awk '$2 != "pw-cat" {print $1; exit}')
  children=$(ps -o pid= --ppid "$daemon_pid" | tr '\n' ' ')
}
# The daemon and its children: a daemon may leave them running when it ends.
stop_daemon() {
  kill -KILL "$daemon_pid" $children 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  sleep 0.5
}

start_daemon
echo "daemon $daemon, camera program: $(cat /proc/"$camera_pid"/comm)"
stop_daemon

for reader in gst v4l2; do
  for run in $(seq "$runs"); do
    start_daemon
    echo "$reader run $run"
    echo "  first reader:          $($reader 90)"
    echo "  reopened at once:      $($reader 90)"
    $reader 90 >"$work/a" & a=$!
    $reader 90 >"$work/b" & b=$!
    wait $a $b
    echo "  two at once:           $(cat "$work/a") | $(cat "$work/b")"
    stop_daemon
  done
done

for run in $(seq "$runs"); do
  start_daemon
  gst-launch-1.0 -q pipewiresrc target-object=phone_camera ! video/x-raw ! fakesink >/dev/null 2>&1 &
  reader=$!
  pids+=("$reader")
  sleep 2
  d0=$(cpu_ns "$daemon_pid") c0=$(cpu_ns "$camera_pid")
  sleep 10
  d1=$(cpu_ns "$daemon_pid") c1=$(cpu_ns "$camera_pid")
  kill "$reader"
  wait "$reader" 2>/dev/null || true
  awk -v d=$((d1 - d0)) -v c=$((c1 - c0)) -v r="$run" \
    'BEGIN {printf "cost run %d, one gst reader, 10 s: daemon %.1f %%, camera program %.1f %% of a core\n", r, d / 1e8, c / 1e8}'
  stop_daemon
done
