#!/usr/bin/env bash
# The device's programs on a simulated device: builds fieldkit, brings a
# simulated device up, serves the DIO panel with busybox httpd on 127.0.0.1,
# streams portloop through the serial ports and counts port 0's bytes with
# rxtally over TCP. Installs what it needs on Debian 12.
#
# usage: scripts/demo.sh [--http-port PORT] [--for SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

http_port=8080
duration=
while [ $# -gt 0 ]; do
  case $1 in
    --http-port) http_port=${2:?--http-port needs a port}; shift 2 ;;
    --for) duration=${2:?--for needs seconds}; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done

. scripts/deps.sh
# The default preset configures the tests too, so their zlib is needed even
# though the demo builds none of them; ss (iproute2) waits for socat.
ensure_packages cmake ninja-build g++ gcc libgtest-dev libgmock-dev zlib1g-dev busybox socat curl iproute2

cmake --preset default >/dev/null
cmake --build --preset default --target devsim devsim_preload portloop pinpanel rxtally

bin=$root/build/default/bin
devsim=$bin/devsim
export DEVSIM_DIR=${DEVSIM_DIR:-/tmp/fieldkit-demo-$(id -u)}
work=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$devsim" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Port 0's far end is a peer pty that socat hands to TCP; port 1 has a
# loopback plug, so portloop reads back what it sends there. socat runs on
# the device too, so that its open raises the far end's RTS: portloop's
# RTS/CTS flow control holds the output while CTS is low.
"$devsim" up --ports 2 --loopback 1 >/dev/null

"$devsim" run -- "$root/pinpanel/serve.sh" -p "$http_port" -c "$bin/pinpanel.cgi" "$work/www" \
  >"$work/httpd.log" 2>&1 &
pids+=($!)

tcp_port=$((http_port + 1))
"$devsim" run -- socat -u "OPEN:$DEVSIM_DIR/ttyM0.peer,rawer" "TCP-LISTEN:$tcp_port,bind=127.0.0.1,reuseaddr" \
  2>"$work/socat.log" &
pids+=($!)

"$devsim" run -- "$bin/portloop" >"$work/portloop.log" 2>&1 &
pids+=($!)

# Wait for the web server and the TCP listener to answer.
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$http_port/" >/dev/null 2>&1 && break
  sleep 0.1
done
for _ in $(seq 50); do
  ss -ltn 2>/dev/null | grep -q "127.0.0.1:$tcp_port " && break
  sleep 0.1
done

cat <<MSG

fieldkit demo: a simulated device in $DEVSIM_DIR

  DIO panel (pinpanel.cgi under busybox httpd):
      http://127.0.0.1:$http_port/cgi-bin/pinpanel.cgi
  portloop:  115200 baud, RTS/CTS, streaming on ttyM0 and ttyM1 (ttyM1 has a loopback plug)
$(sed 's/^/      | /' "$work/portloop.log")
  rxtally:   counts what portloop sends on ttyM0, handed to TCP port $tcp_port by socat

Poke the simulated device from another shell:
  export DEVSIM_DIR=$DEVSIM_DIR PATH=$bin:\$PATH
  devsim di 4 1                 # DI5 on; reload the panel to see it
  devsim do                     # the DOs as the panel set them
  devsim port 0                 # the settings portloop handed the driver
  devsim line 0 cts on dcd on   # status lines a program reads
  devsim events                 # what the drivers saw, with timestamps
  devsim status                 # everything

rxtally's reports follow (every 10 s). Ctrl-C stops the demo.

MSG

if [ -n "$duration" ]; then
  timeout "$duration" "$bin/rxtally" 127.0.0.1 "$tcp_port" || true
else
  "$bin/rxtally" 127.0.0.1 "$tcp_port" || true
fi
