#!/usr/bin/env bash
# Signaling HTTP server against nginx on the same machine, in the same run.
#
# Measures requests per second and the 99th-percentile latency of
#   GET  /browser                (the fixed page)
#   POST /pair with a wrong code (an offer open)
# with wrk at 64 connections, first against kavri-daemon, then against nginx
# serving the same bytes from a private config directory on 127.0.0.1, and
# prints the ratio. All of wrk's connections come from 127.0.0.1, so after a
# few wrong codes the daemon's attempt limit answers every further one with
# its 429 verdict: nginx is given that reply (status, content type, body),
# the one the daemon sends for the whole run, and the script checks that the
# two servers answer the same bytes apart from Date and Server. Installs wrk and nginx (Debian packages) when missing, then
# runs in a private network namespace (scripts/in-private-network).
#
# Usage: bench/http_vs_nginx.sh [path/to/kavri-daemon]   (default build/bin/kavri-daemon)
# Environment: DURATION (seconds per run, default 10), CONNECTIONS (64), THREADS (2),
#              CASES (which to run, default "browser pair").
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

daemon=${1:-build/bin/kavri-daemon}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
cases=${CASES:-browser pair}

need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${need[@]}" >/dev/null
fi
[ -x "$daemon" ] || { echo "no daemon binary at $daemon (build first: scripts/build)" >&2; exit 2; }
# Everything below (the daemon, which announces itself by multicast, nginx and
# wrk) runs in a network namespace of its own.
if [ -z "${KAVRI_BENCH_PRIVATE_NETWORK:-}" ]; then
  exec env KAVRI_BENCH_PRIVATE_NETWORK=1 scripts/in-private-network "$self" "$@"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

whip_port=$(free_port)
grpc_port=$(free_port)
mkdir -p "$work/home"
HOME="$work/home" NO_COLOR=1 SPDLOG_LEVEL=warn "$daemon" -w "$whip_port" -g "$grpc_port" >"$work/daemon.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$whip_port/browser" && break
  sleep 0.1
done

# An open offer, so that a wrong code is compared rather than refused at once.
/usr/bin/python3 - "$grpc_port" <<'PY'  # Debian's python3-grpcio lives there
import sys, grpc
channel = grpc.insecure_channel(f"127.0.0.1:{sys.argv[1]}")
grpc.channel_ready_future(channel).result(timeout=10)
channel.unary_unary("/kavri.KavriDaemonService/StartPairing",
                    request_serializer=lambda m: m, response_deserializer=lambda b: b)(b"", timeout=10)
PY

pair_body='{"code_or_token":"WRONG1","device_id":"bench","device_name":"Bench","platform":"android","fingerprint":"x"}'
post_pair() { curl -s -X POST -H 'Content-Type: application/json' --data "$pair_body" "$@"; }
# Wrong codes past the attempt limit (5 per address and offer): the reply is
# then the limiter's verdict, which is what the daemon answers during the
# whole run (the comparison below checks that it no longer changes).
for _ in $(seq 10); do post_pair -o /dev/null "http://127.0.0.1:$whip_port/pair"; done
verdict_status=$(post_pair -o "$work/verdict" -w '%{http_code}' "http://127.0.0.1:$whip_port/pair")
verdict=$(cat "$work/verdict")
verdict_type=$(post_pair -o /dev/null -w '%{content_type}' "http://127.0.0.1:$whip_port/pair")
# The daemon's cross-origin headers, which nginx is told to add as well.
verdict_headers=$(post_pair -D - -o /dev/null "http://127.0.0.1:$whip_port/pair" | tr -d '\r' |
  awk -F': ' 'tolower($1) ~ /^(access-control-|vary$)/ {printf "add_header %s \"%s\" always; ", $1, $2}')

# nginx serves the page bytes the daemon serves, and the same verdict.
mkdir -p "$work/nginx/root" "$work/nginx/tmp"
curl -s -o "$work/nginx/root/browser" "http://127.0.0.1:$whip_port/browser"
# nginx's workers drop to an unprivileged user when started as root.
chmod a+rx "$work" "$work/nginx" "$work/nginx/root"
chmod a+r "$work/nginx/root/browser"
chmod a+rwx "$work/nginx/tmp"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    location = /browser { default_type "text/html; charset=utf-8"; }
    location = /pair { default_type "$verdict_type"; $verdict_headers return $verdict_status '$verdict'; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/browser" && break
  sleep 0.1
done
cmp -s <(curl -s "http://127.0.0.1:$whip_port/browser") <(curl -s "http://127.0.0.1:$nginx_port/browser") \
  || { echo "nginx does not serve the same page bytes" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

# The same reply bytes from both, apart from the headers that differ by
# nature (Date, Server) and those nginx alone adds.
reply() { post_pair -i "$1" | tr -d '\r' | grep -viE '^(date|server|connection):' | sort; }
cmp -s <(reply "http://127.0.0.1:$whip_port/pair") <(reply "http://127.0.0.1:$nginx_port/pair") \
  || { echo "nginx does not answer the same pairing reply:" >&2
       diff <(reply "http://127.0.0.1:$whip_port/pair") <(reply "http://127.0.0.1:$nginx_port/pair") >&2; exit 1; }

cat >"$work/pair.lua" <<LUA
wrk.method = "POST"
wrk.body = '$pair_body'
wrk.headers["Content-Type"] = "application/json"
LUA

# "<requests/s> <p99 in ms>" of one wrk run.
measure() {
  local url=$1; shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$@" "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx or 3xx responses|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  echo "$rps $p99 $errors"
}

printf '%-26s %-8s %12s %10s\n' "case" "server" "requests/s" "p99 ms"
for case in $cases; do
  if [ "$case" = browser ]; then
    k=$(measure "http://127.0.0.1:$whip_port/browser"); n=$(measure "http://127.0.0.1:$nginx_port/browser")
    label="GET /browser"
  else
    k=$(measure "http://127.0.0.1:$whip_port/pair" -s "$work/pair.lua")
    n=$(measure "http://127.0.0.1:$nginx_port/pair" -s "$work/pair.lua")
    label="POST /pair ($verdict_status)"
  fi
  read -r k_rps k_p99 _ <<<"$k"
  read -r n_rps n_p99 _ <<<"$n"
  printf '%-26s %-8s %12s %10s\n' "$label" kavri "$k_rps" "$k_p99" "$label" nginx "$n_rps" "$n_p99"
  awk -v a="$k_rps" -v b="$n_rps" -v c="$k_p99" -v d="$n_p99" -v l="$label" \
    'BEGIN {printf "%-26s ratio    %11.2fx %9.2fx   (kavri/nginx: throughput, p99)\n", l, a/b, c/d}'
done
echo "($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$threads -c$connections -d${duration}s; daemon log: errors below if any)"
grep -iE "error|warn" "$work/daemon.log" | head -5 || true
