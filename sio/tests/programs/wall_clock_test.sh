#!/bin/sh
# The time limits run on the monotonic clock: with the wall clock running
# ten times fast (faketime), a 600 ms limit still takes 600 ms. A limit
# measured on the wall clock would end after 60.
set -eu
. "$(dirname "$0")/../../../devsim/testkit/device.sh"
prog=$1
skip_under_emulator
if ! command -v faketime >/dev/null; then
  echo "SKIP: faketime is not installed"
  exit 77
fi
device_up --ports 1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
failed=0
for call in block_read_timeout linput_timeout block_write_timeout; do
  start=$(now_ms)
  out=$("$devsim" run -- env DONT_FAKE_MONOTONIC=1 faketime -f '+0 x10' "$prog" "$call" 600 | tail -n 1)
  took=$(($(now_ms) - start))
  set -- $out
  # Nothing arrives, and the write's 6000 bytes stay held (CTS low), so
  # each call ends at its limit: nothing read, or what the driver took.
  case $call in
    block_write*) want_ok=$([ "$1" -gt 0 ] && echo y || echo n) ;;
    *) want_ok=$([ "$1" -eq 0 ] && echo y || echo n) ;;
  esac
  if [ "$want_ok" = y ] && [ "$took" -ge 600 ]; then
    echo "ok   $call: $1 after $took ms"
  else
    echo "FAIL $call: $1 after $took ms"
    failed=1
  fi
done
exit "$failed"
