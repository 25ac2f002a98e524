#!/usr/bin/env bash
# The device's programs on a simulated device: builds fieldkit (without its
# tests, in build/demo), brings a simulated device up, serves the DIO panel
# with busybox httpd on 127.0.0.1, streams portloop through the serial ports
# and counts port 0's bytes with rxtally over TCP. Installs what it needs on
# Debian 12. Ctrl-C or SIGTERM stops it and takes everything down.
#
# usage: scripts/demo.sh [--http-port PORT] [--for SECONDS] [--help]
#   --http-port PORT  the panel's port on 127.0.0.1 (default 8080); the
#                     serial data goes to TCP on PORT+1
#   --for SECONDS     stop by itself after that long
#   DEVSIM_DIR        the simulated device's directory (default /tmp/fieldkit-demo-UID)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
usage_error() {
  echo "demo.sh: $*" >&2
  echo "usage: scripts/demo.sh [--http-port PORT] [--for SECONDS] [--help]" >&2
  exit 2
}

http_port=8080
duration=
while [ $# -gt 0 ]; do
  case $1 in
    --http-port)
      [ $# -ge 2 ] || usage_error "--http-port needs a port number"
      http_port=$2
      shift 2 ;;
    --for)
      [ $# -ge 2 ] || usage_error "--for needs a number of seconds"
      duration=$2
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage_error "unknown argument '$1'" ;;
  esac
done
# The TCP port for the serial data is the next one up, so both must fit.
if ! [[ $http_port =~ ^[0-9]{1,5}$ ]] || [ "$http_port" -lt 1 ] || [ "$http_port" -gt 65534 ]; then
  usage_error "--http-port must be a number from 1 to 65534, not '$http_port'"
fi
if [ -n "$duration" ] && { ! [[ $duration =~ ^[0-9]{1,6}$ ]] || [ "$duration" -lt 1 ]; }; then
  usage_error "--for must be a whole number of seconds, at least 1, not '$duration'"
fi

. scripts/deps.sh
# ss (iproute2) tells when socat listens.
ensure_packages cmake ninja-build g++ gcc busybox-static@busybox socat curl iproute2

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target devsim devsim_preload portloop pinpanel rxtally

bin=$root/$build/bin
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
trap 'echo; echo "demo.sh: stopping"; exit 0' INT TERM

# Shows a helper's log and gives up.
give_up() {
  local what=$1 log=$2
  echo "demo.sh: $what" >&2
  if [ -s "$log" ]; then sed 's/^/  | /' "$log" >&2; fi
  exit 1
}

# Port 0's far end is a peer pty that socat hands to TCP; port 1 has a
# loopback plug, so portloop reads back what it sends there. socat runs on
# the device too, so that its open raises the far end's RTS: portloop's
# RTS/CTS flow control holds the output while CTS is low.
"$devsim" up --ports 2 --loopback 1 >/dev/null

"$devsim" run -- "$root/pinpanel/serve.sh" -p "$http_port" -c "$bin/pinpanel.cgi" "$work/www" \
  >"$work/httpd.log" 2>&1 &
httpd=$!
pids+=($httpd)

tcp_port=$((http_port + 1))
"$devsim" run -- socat -u "OPEN:$DEVSIM_DIR/ttyM0.peer,rawer" "TCP-LISTEN:$tcp_port,bind=127.0.0.1,reuseaddr" \
  2>"$work/socat.log" &
socat=$!
pids+=($socat)

# The panel must answer from our own server: a port already taken by another
# program may answer too, but not with this page.
panel=http://127.0.0.1:$http_port/cgi-bin/pinpanel.cgi
answered=
for _ in $(seq 100); do
  kill -0 "$httpd" 2>/dev/null || break
  if curl -fsS --noproxy '*' --max-time 5 "$panel" 2>/dev/null | grep -q "DIO results"; then answered=1; break; fi
  sleep 0.1
done
kill -0 "$httpd" 2>/dev/null || give_up "the web server on 127.0.0.1:$http_port stopped (is the port taken? try --http-port)" "$work/httpd.log"
[ -n "$answered" ] || give_up "the panel at $panel does not answer" "$work/httpd.log"

listening=
for _ in $(seq 50); do
  kill -0 "$socat" 2>/dev/null || break
  if ss -ltn 2>/dev/null | grep -q "127.0.0.1:$tcp_port "; then listening=1; break; fi
  sleep 0.1
done
[ -n "$listening" ] || give_up "socat could not listen on 127.0.0.1:$tcp_port (is the port taken? try --http-port)" "$work/socat.log"

"$devsim" run -- "$bin/portloop" >"$work/portloop.log" 2>&1 &
pids+=($!)
sleep 0.3

cat <<MSG

fieldkit demo: a simulated device in $DEVSIM_DIR

  DIO panel (pinpanel.cgi under busybox httpd):
      $panel
  portloop:  115200 baud, RTS/CTS, streaming on ttyM0 and ttyM1 (ttyM1 has a loopback plug)
$(sed 's/^/      | /' "$work/portloop.log")
  rxtally:   counts what portloop sends on ttyM0, handed to TCP port $tcp_port by socat

Poke the simulated device from another shell:
  export DEVSIM_DIR=$DEVSIM_DIR PATH=$bin:\$PATH
  devsim di 5 on                # DI5 on; reload the panel to see it
  devsim do                     # the DOs as the panel set them
  devsim port 0                 # the settings portloop handed the driver
  devsim line 0 cts on dcd on   # status lines a program reads
  devsim events                 # what the drivers saw, with timestamps
  devsim status                 # everything

rxtally's reports follow (every 10 s). Ctrl-C stops the demo.

MSG

# In the background, so that a signal reaches this shell's traps at once
# rather than once rxtally has ended.
if [ -n "$duration" ]; then
  timeout "$duration" "$bin/rxtally" 127.0.0.1 "$tcp_port" &
else
  "$bin/rxtally" 127.0.0.1 "$tcp_port" &
fi
rxtally=$!
pids+=($rxtally)
wait "$rxtally" || true
