#!/bin/sh
# 'devsim port 0 hangup' while a program waits in each block call: every
# call ends with the count moved so far, or SIO_ERR_IO (-4) when none, and
# uses next to no CPU while it waits.
set -eu
. "$(dirname "$0")/../../../devsim/testkit/device.sh"
prog=$1
skip_under_emulator
device_up --ports 1

failed=0
for call in block_read block_read_timeout linput linput_timeout block_write block_write_timeout; do
  log="$work/$call.log"
  "$devsim" run -- "$prog" "$call" >"$log" 2>&1 &
  pid=$!
  i=0
  until grep -q waiting "$log"; do
    i=$((i + 1))
    [ "$i" -lt 500 ] || { echo "FAIL $call: never started"; cat "$log"; exit 1; }
    sleep 0.01
  done
  sleep 0.3   # waiting on a live, idle line
  "$devsim" port 0 hangup
  wait "$pid" || { echo "FAIL $call: exit status $?"; cat "$log"; exit 1; }
  set -- $(tail -n 1 "$log")
  result=$1 cpu=$2
  case $call in
    block_write*) ok=$([ "$result" -gt 0 ] && [ "$result" -lt 6000 ] && echo y || echo n) ;;  # what the driver took
    *) ok=$([ "$result" -eq -4 ] && echo y || echo n) ;;
  esac
  if [ "$ok" = y ] && [ "$cpu" -lt 50000 ]; then
    echo "ok   $call: $result, ${cpu} us of CPU"
  else
    echo "FAIL $call: $result, ${cpu} us of CPU"
    failed=1
  fi
done
exit "$failed"
