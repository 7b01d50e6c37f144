#!/usr/bin/env bash
# The schema read by protoc itself (an encoder independent of our generated
# code) gives the same bytes for a request with one optional field set.
set -euo pipefail
protoc=$1
dir=$2
got=$(printf 'torch: false\n' | "$protoc" --proto_path="$dir" --encode=kavri.SetCameraRequest "$dir/kavri.proto" | od -An -tx1 | tr -d ' \n')
if [ "$got" != "1800" ]; then
  echo "expected bytes 18 00, got $got" >&2
  exit 1
fi
got=$(printf '' | "$protoc" --proto_path="$dir" --encode=kavri.DaemonStatus "$dir/kavri.proto" | od -An -tx1 | tr -d ' \n')
[ -z "$got" ] || { echo "empty DaemonStatus encoded as $got" >&2; exit 1; }
