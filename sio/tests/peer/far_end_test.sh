#!/bin/sh
# pyserial at the far end of port 0, sio_peer on the device side, both under
# 'devsim run' on a device of their own.
set -eu
. "$(dirname "$0")/../../../devsim/testkit/device.sh"
prog=$1
far_end=$2
# The far end needs Debian's python3-serial; a cross build's device program
# runs under an emulator that the preload cannot follow into.
python=/usr/bin/python3
if ! "$python" -c 'import serial' 2>/dev/null; then
  echo "SKIP: python3-serial is not installed"
  exit 77
fi
skip_under_emulator
device_up --ports 1
"$devsim" run -- "$prog" >"$work/prog.log" 2>&1 &
pid=$!
# What the far end sends before the port is open is flushed away.
for _ in $(seq 200); do
  grep -q "port 0 open" "$work/prog.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
rc=0
"$devsim" run -- "$python" "$far_end" "$DEVSIM_DIR/ttyM0.peer" || rc=$?
wait "$pid" || rc=$?
cat "$work/prog.log"
exit "$rc"
