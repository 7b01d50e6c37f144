# Sourced by the camera benches: a scratch folder $work, and the array pids of
# the background programs they start; on exit every one of those is killed by
# pid and the scratch folder goes.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
