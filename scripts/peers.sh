#!/usr/bin/env bash
# Test peers on loopback. Usage: peers.sh start DIR | stop DIR. start writes DIR/peers.env.
set -euo pipefail
cmd=${1:?start|stop}; dir=${2:?dir}
mkdir -p "$dir"
case "$cmd" in
  start) : > "$dir/peers.env" ;;
  stop) ;;
esac
