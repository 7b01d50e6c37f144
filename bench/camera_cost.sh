#!/usr/bin/env bash
# What streaming the camera costs, beside a bare publisher of the same frames,
# measured side by side in one run, in interleaved rounds:
#  - ours: the real daemon (all threads) plus its camera program, fed by a
#    phone simulator (30 video units and 50 audio packets a second, as in
#    bench/camera_clients.sh), 1920x1080;
#  - bare: gst-launch-1.0 videotestsrc is-live=true pattern=black !
#    video/x-raw,format=NV12,...,framerate=30/1 ! pipewiresink (node
#    "peer_camera");
#  each with one, then two `gst-launch-1.0 pipewiresrc ! video/x-raw !
#  fakesink` consumers. The daemon always opens 1920x1080, so 1280x720 is
#  measured with kavri_camera_handover_bench (the camera sink and its program
#  without the rest of the daemon) beside a bare publisher of that size; it
#  also gives the push time per frame, at both sizes.
# CPU is the schedstat run time of all threads of the publishing processes
# over the measured window, as a percentage of one core; each consumer's frame
# rate over the same window is shown beside it. Resident memory (VmRSS, of
# which shared memory RssShmem) of the daemon and its camera program is read
# while streaming. Medians of the rounds, and their ratio ours / bare.
#
# Usage: bench/camera_cost.sh [path/to/kavri-daemon] [ROUNDS] [SECONDS]
# (defaults: build/bin/kavri-daemon, 3, 10). The handover bench is taken from
# the daemon's tree (../bench/kavri_camera_handover_bench). Needs
# scripts/setup's packages; runs everything in a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KAVRI_BENCH_INSIDE:-}" ]; then
  exec env KAVRI_BENCH_INSIDE=1 scripts/in-private-network scripts/with-pipewire "$0" "$@"
fi
daemon=$(realpath "${1:-build/bin/kavri-daemon}")
rounds=${2:-3}
window=${3:-10}
handover=$(realpath "$(dirname "$daemon")/../bench/kavri_camera_handover_bench")
[ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first: scripts/build)" >&2; exit 2; }
[ -x "$handover" ] || { echo "no handover bench at $handover" >&2; exit 2; }

source bench/background_jobs.sh

# Phone simulator: 30 video units and 50 audio packets a second.
phone() { exec python3 bench/phone_simulator.py; }

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.0f\n", ns}'; }
rss_text() { awk '/^VmRSS|^RssShmem/ {printf "%s %d MB  ", $1, $2 / 1024}' /proc/"$1"/status; }
node_listed() { pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$1\""; }
wait_node() { for _ in $(seq 150); do node_listed "$1" && return 0; sleep 0.1; done; echo "node $1 never came" >&2; return 1; }

# consumers NODE COUNT: starts COUNT gst consumers of NODE, each writing one
# line per frame to $work/consumer.N; sets consumer_pids.
consumers() {
  consumer_pids=()
  for n in $(seq "$2"); do
    gst-launch-1.0 -v pipewiresrc target-object="$1" ! video/x-raw ! fakesink silent=false >"$work/consumer.$n" 2>/dev/null &
    consumer_pids+=($!)
    pids+=($!)
  done
}
frames_of() { grep -c chain "$work/consumer.$1" 2>/dev/null || echo 0; }
stop_consumers() {
  for p in "${consumer_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

# measure LABEL NODE CONSUMERS PID...: CPU of the PIDs over the window, the
# consumers' rates; appends "LABEL percent" to $work/results.
measure() {
  local label=$1 node=$2 count=$3
  shift 3
  consumers "$node" "$count"
  sleep 2
  local before=0 after=0 f0=() f1=()
  for p in "$@"; do before=$((before + $(cpu_ns "$p"))); done
  for n in $(seq "$count"); do f0+=("$(frames_of "$n")"); done
  sleep "$window"
  for p in "$@"; do after=$((after + $(cpu_ns "$p"))); done
  for n in $(seq "$count"); do f1+=("$(frames_of "$n")"); done
  local rates=""
  for n in $(seq "$count"); do rates+=" $(awk -v a="${f0[n - 1]}" -v b="${f1[n - 1]}" -v w="$window" 'BEGIN {printf "%.1f", (b - a) / w}')/s"; done
  local percent starved=""
  percent=$(awk -v ns=$((after - before)) -v w="$window" 'BEGIN {printf "%.2f", ns / (w * 1e7)}')
  for n in $(seq "$count"); do
    [ $((f1[n - 1] - f0[n - 1])) -ge $((window * 25)) ] || starved=" (a consumer got less than 25 frames a second: not counted)"
  done
  printf "  %-28s %6s %% of a core; consumers%s%s\n" "$label" "$percent" "$rates" "$starved"
  [ -n "$starved" ] || echo "$label $percent" >>"$work/results"
  stop_consumers
}

bare_start() {
  gst-launch-1.0 -q videotestsrc is-live=true pattern=black ! \
    "video/x-raw,format=NV12,width=$1,height=$2,framerate=30/1" ! \
    pipewiresink stream-properties="props,media.class=Video/Source,node.name=peer_camera" >/dev/null 2>&1 &
  bare_pid=$!
  pids+=("$bare_pid")
  wait_node peer_camera
}
bare_stop() { kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; sleep 0.5; }

export NO_COLOR=1 HOME=$work
phone &
pids+=($!)
: >"$work/results"
echo "daemon $daemon; $rounds rounds, ${window} s windows"

for round in $(seq "$rounds"); do
  echo "round $round"
  "$daemon" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 100); do grep -q "gRPC IPC server listening" "$work/daemon.log" && break; sleep 0.1; done
  wait_node phone_camera
  sleep 1
  camera_pid=$(ps -o pid=,comm= --ppid "$daemon_pid" | awk '$2 == "kavri-camera" {print $1; exit}')
  measure "ours 1080p, one consumer" phone_camera 1 "$daemon_pid" "$camera_pid"
  consumers phone_camera 1
  sleep 2
  echo "  memory while streaming: daemon $(rss_text "$daemon_pid")| camera program $(rss_text "$camera_pid")"
  stop_consumers
  measure "ours 1080p, two consumers" phone_camera 2 "$daemon_pid" "$camera_pid"
  kill -KILL "$daemon_pid" "$camera_pid" $(ps -o pid= --ppid "$daemon_pid") 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  sleep 0.5

  bare_start 1920 1080
  measure "bare 1080p, one consumer" peer_camera 1 "$bare_pid"
  measure "bare 1080p, two consumers" peer_camera 2 "$bare_pid"
  bare_stop

  for size in "1920 1080" "1280 720"; do
    set -- $size
    PATH=$(dirname "$daemon"):$PATH "$handover" "$1" "$2" $((window + 6)) >"$work/handover.out" 2>&1 &
    handover_pid=$!
    pids+=("$handover_pid")
    wait_node phone_camera
    sleep 0.5
    program_pid=$(awk '/^camera program/ {print $3}' "$work/handover.out")
    measure "handover ${2}p, one consumer" phone_camera 1 "$handover_pid" "$program_pid"
    wait "$handover_pid" 2>/dev/null || true
    sed -n 's/^[0-9]*x[0-9]*: /    push: /p' "$work/handover.out"
    sleep 0.5
  done
  bare_start 1280 720
  measure "bare 720p, one consumer" peer_camera 1 "$bare_pid"
  bare_stop
done

echo "medians:"
python3 - "$work/results" <<'EOF'
import sys, statistics
runs = {}
for line in open(sys.argv[1]):
    label, value = line.rsplit(" ", 1)
    runs.setdefault(label, []).append(float(value))
med = {k: statistics.median(v) for k, v in runs.items()}
for k, v in med.items():
    print(f"  {k:28s} {v:6.2f} %  (rounds: {', '.join(f'{x:.2f}' for x in runs[k])})")
for ours, bare in [("ours 1080p, one consumer", "bare 1080p, one consumer"),
                   ("ours 1080p, two consumers", "bare 1080p, two consumers"),
                   ("handover 1080p, one consumer", "bare 1080p, one consumer"),
                   ("handover 720p, one consumer", "bare 720p, one consumer")]:
    if ours in med and bare in med and med[bare] > 0:
        print(f"  ratio {ours} / {bare}: {med[ours] / med[bare]:.2f}x")
EOF
