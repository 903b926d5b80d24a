#!/usr/bin/env bash
# Starts the test peers on loopback, runs ctest against them, stops them on every way out.
set -uo pipefail
build=${1:-build/test}
root=$(cd "$(dirname "$0")/.." && pwd)
peerdir="$root/$build/peers"
"$root/scripts/peers.sh" start "$peerdir" || { "$root/scripts/peers.sh" stop "$peerdir"; exit 1; }
trap '"$root/scripts/peers.sh" stop "$peerdir"' EXIT
set -a
# shellcheck disable=SC1091
. "$peerdir/peers.env"
set +a
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# CTEST_ARGS narrows a run (-R pattern, -L label) while working on one area.
# shellcheck disable=SC2086
ctest --test-dir "$root/$build" --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 ${CTEST_ARGS:-}
