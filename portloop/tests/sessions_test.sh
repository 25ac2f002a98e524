#!/bin/sh
# portloop under 'devsim run' on a device of its own, and three far-end
# programs one after another on port 0 (socat, each for a second, under
# 'devsim run' as a user runs it): each gets the pattern all the time it
# runs, runs of 0x00 upwards of at most 1024 bytes; the first may be the
# rest of a run that was on its way as the far end came, as on a wire.
set -eu
. "$(dirname "$0")/../../devsim/testkit/device.sh"
portloop=$1
if ! command -v socat >/dev/null; then
  echo "SKIP: socat is not installed (Debian package socat)"
  exit 77
fi
skip_under_emulator
device_up --ports 2
"$devsim" run -- "$portloop" >"$work/portloop.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; "$devsim" down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q 'Starting to receive' "$work/portloop.out" && break
  sleep 0.1
done
rc=0
for session in 1 2 3; do
  timeout 1 "$devsim" run -- socat -u "FILE:$DEVSIM_DIR/ttyM0.peer,raw,echo=0" STDOUT >"$work/far$session" || true
  /usr/bin/python3 - "$work/far$session" "$session" <<'PY' || rc=1
import sys
data = open(sys.argv[1], "rb").read()
block = bytes(i % 256 for i in range(1024))
run = 0
for i, b in enumerate(data):
    if i and b == (data[i - 1] + 1) % 256 and run < 1024:
        run += 1
    elif b == 0 or i == 0:
        run = 1 if b == 0 else b + 1
    else:
        sys.exit(f"far end {sys.argv[2]}: byte {i} is {b} after {data[i - 1]}")
if len(data) < 64 * 1024 or block not in data[:2048]:
    sys.exit(f"far end {sys.argv[2]}: {len(data)} bytes, starting {data[:8].hex()}: not a stream of the pattern")
print(f"far end {sys.argv[2]}: {len(data)} bytes of the pattern, starting {data[:4].hex()}")
PY
done
kill -0 "$pid" || { echo "portloop ended: $(cat "$work/portloop.out")"; rc=1; }
exit "$rc"
