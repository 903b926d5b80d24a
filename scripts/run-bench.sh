#!/usr/bin/env bash
# Runs every benchmark binary of a build and prints its figures. Benchmarks that talk to a peer
# (redis, mosquitto, influxdb) get one on loopback.
set -uo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
peerdir="$root/$build/bench-peers"
if "$root/scripts/peers.sh" start "$peerdir" redis mosquitto influxdb; then
  trap '"$root/scripts/peers.sh" stop "$peerdir"' EXIT
  set -a
  # shellcheck disable=SC1091
  . "$peerdir/peers.env"
  set +a
else
  echo "run-bench: peers did not start; benchmarks that need them report an error" >&2
fi
rc=0
for b in $(find "$root/$build/bench" -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || rc=1
done
exit $rc
