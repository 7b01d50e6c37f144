#!/usr/bin/env bash
# A camera consumer that keeps up, beside one that falls behind: what each
# gets of the camera. The real kavri-camera is fed numbered frames at 30 a
# second (kavri_camera_feed); consumers on libpipewire's own stream
# (kavri_camera_consumer) check every frame they get. For each scenario and
# run: the consumer that keeps up (frames, rate over its run, the fewest
# frames in any whole second, torn frames), the slow one (frames, torn or
# changed while it held them), V4L2 readers (pw-v4l2 ffmpeg: frames and
# rate), and the writer's frames dropped for want of a free slot.
# Scenarios:
#  - alone: the checking consumer on its own;
#  - slow: beside a reader that holds the frames it takes, up to 8 of them,
#    gives one back every 100 ms and drops those that come while it holds 8;
#  - pin: beside a reader that does the same but leaves the frames that come
#    while it holds 8 with its stream, which keeps them all for it;
#  - gst-slow: beside gst-launch-1.0 pipewiresrc ! queue max-size-buffers=8 !
#    identity sleep-time=100000 ! fakesink;
#  - v4l2: a V4L2 reader, then one reopened at once, then two at once, then
#    one beside the checking consumer.
#
# Usage: bench/camera_slow_consumer.sh [path/to/kavri-camera] [RUNS] [SECONDS]
# (defaults: build/bin/kavri-camera, 3, 10). The feed and the consumer are
# taken from the same tree. Runs against a private server.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KAVRI_BENCH_INSIDE:-}" ]; then
  exec env KAVRI_BENCH_INSIDE=1 scripts/with-pipewire scripts/with-video-nodes "$0" "$@"
fi
camera=$(realpath "${1:-build/bin/kavri-camera}")
runs=${2:-3}
seconds=${3:-10}
tree=$(dirname "$(dirname "$camera")")
feed=$tree/bench/kavri_camera_feed
consumer=$tree/core/kavri-camera/kavri_camera_consumer
for p in "$camera" "$feed" "$consumer"; do [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }; done

source bench/background_jobs.sh

node_listed() { pw-cli ls Node 2>/dev/null | grep -q 'node.name = "phone_camera"'; }

# What a checking consumer's output says: frames, rate, fewest in a second,
# torn, changed.
checked() {
  awk '$1 == "frame" {n++; t[n] = $2; if ($3 == "torn") torn++; if ($3 == "changed") changed++;
                       if ($3 == "altered") altered++}
       END {
         if (n < 2) { printf "%d frames", n; exit }
         for (i = 1; i <= n; i++) sec[int(t[i] - t[1])]++
         last = int(t[n] - t[1]); fewest = -1
         for (s = 0; s < last; s++) if (fewest < 0 || sec[s] + 0 < fewest) fewest = sec[s] + 0
         printf "%d frames, %.1f/s, fewest in a second %d, torn %d, changed %d, altered %d",
                n, (n - 1) / (t[n] - t[1]), fewest, torn, changed, altered
       }' "$1"
}

v4l2() {
  timeout $((seconds + 10)) pw-v4l2 ffmpeg -hide_banner -nostdin -use_wallclock_as_timestamps 1 -f v4l2 \
    -i /dev/video0 -vf showinfo -frames:v $((seconds * 30)) -f null - 2>&1 |
    sed -n 's/.*showinfo.*pts_time:\([0-9.]*\).*/frame \1 v4l2/p' >"$1" || true
}

# start_feed: a fresh camera program fed for the run's length (and a few
# seconds to settle); sets feed_pid.
start_feed() {
  "$feed" "$camera" 30 $((seconds * 9 + 20)) >"$work/feed" 2>&1 &
  feed_pid=$!
  pids+=("$feed_pid")
  for _ in $(seq 150); do node_listed && break; sleep 0.1; done
  sleep 1
}
stop_feed() {
  kill -TERM "$feed_pid" 2>/dev/null || true
  wait "$feed_pid" 2>/dev/null || true
  sleep 0.5
}
# The writer's drops since the feed started are not printed until it ends;
# count them from the feed's own report when the scenario lets it end.

for run in $(seq "$runs"); do
  echo "run $run"
  start_feed
  "$consumer" check "$seconds" >"$work/alone"
  echo "  alone:     keeps up: $(checked "$work/alone")"

  for kind in slow pin; do
    "$consumer" "$kind" $((seconds + 2)) >"$work/$kind" &
    slow=$!
    sleep 1
    "$consumer" check "$seconds" >"$work/beside"
    wait $slow || true
    printf '  %-10s keeps up: %s | %s: %s\n' "$kind:" "$(checked "$work/beside")" "$kind" "$(checked "$work/$kind")"
  done

  gst-launch-1.0 -q pipewiresrc target-object=phone_camera ! video/x-raw ! queue max-size-buffers=8 ! \
    identity sleep-time=100000 ! fakesink >/dev/null 2>&1 &
  gst=$!
  pids+=("$gst")
  sleep 1
  "$consumer" check "$seconds" >"$work/beside-gst"
  kill "$gst" 2>/dev/null || true
  wait "$gst" 2>/dev/null || true
  echo "  gst-slow:  keeps up: $(checked "$work/beside-gst")"

  v4l2 "$work/v1"
  v4l2 "$work/v2"
  v4l2 "$work/va" & a=$!
  v4l2 "$work/vb" & b=$!
  wait $a $b
  v4l2 "$work/vc" & c=$!
  "$consumer" check "$seconds" >"$work/beside-v4l2"
  wait $c
  echo "  v4l2:      first: $(checked "$work/v1") | reopened: $(checked "$work/v2")"
  echo "             two at once: $(checked "$work/va") | $(checked "$work/vb")"
  echo "             beside a checker: $(checked "$work/vc") | checker: $(checked "$work/beside-v4l2")"
  stop_feed
done
