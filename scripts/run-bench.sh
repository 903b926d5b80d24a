#!/usr/bin/env bash
# Runs every benchmark binary of a build and prints its figures.
set -euo pipefail
build=${1:-build/release}
rc=0
for b in $(find "$build/bench" -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || rc=1
done
exit $rc
