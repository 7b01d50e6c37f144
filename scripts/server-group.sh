# Sourced by the scripts that run a command against servers of their own
# (with-pipewire, with-camera-portal): servers started with start_server are
# ended when the script exits, last started first, each with SIGTERM and, if
# it lingers ~2 s, SIGKILL; then the directory $root goes. Expects $root
# and $log (where the servers' output goes) to be set before it is sourced.

pids=()
start_server() {
  # Detached from our standard streams, or callers reading them would hang.
  "$@" </dev/null >>"$log" 2>&1 &
  pids+=($!)
}

# A zombie (state Z) counts as gone: PID 1 may reap it late.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

teardown() {
  local i pid tries
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      alive "$pid" || break
      sleep 0.02
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$root"
}
trap teardown EXIT
trap 'exit 130' INT TERM
