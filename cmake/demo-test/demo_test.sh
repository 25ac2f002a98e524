#!/usr/bin/env bash
# demo_test.sh taken-port|serves-and-stops
# scripts/demo.sh as a user runs it, on ports of its own:
#   taken-port        a port that another server holds (and answers on) is
#                     refused, with the server's log
#   serves-and-stops  on free ports the panel answers, rxtally reports, and
#                     SIGTERM stops it all
set -uo pipefail
cd "$(dirname "$0")/../.."
# The demo's programs run on a device the demo brings up itself.
unset LD_PRELOAD
base=$((20000 + RANDOM % 20000))
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAILED: $*"; sed 's/^/  | /' "$out"/*.log | tail -n 20; exit 1; }

taken_port() {
  local taken
  mkdir -p "$out/empty"
  busybox httpd -f -p "127.0.0.1:$base" -h "$out/empty" &
  taken=$!
  sleep 0.3
  DEVSIM_DIR=$out/dev bash scripts/demo.sh --http-port "$base" --for 30 >"$out/demo.log" 2>&1
  local rc=$?
  kill "$taken"; wait "$taken" 2>/dev/null
  [ $rc -ne 0 ] || fail "demo.sh ran on a taken port"
  grep -q "Address already in use" "$out/demo.log" || fail "demo.sh on a taken port did not show the server's log"
  echo "demo.sh refused port $base, held by another server, and showed the server's log"
}

serves_and_stops() {
  local port=$base pid t
  DEVSIM_DIR=$out/dev bash scripts/demo.sh --http-port "$port" --for 60 >"$out/demo.log" 2>&1 &
  pid=$!
  for t in $(seq 300); do grep -q "rxcnt = " "$out/demo.log" && break; sleep 0.1; done
  grep -q "rxcnt = " "$out/demo.log" || fail "no rxtally report within 30 s"
  curl -fsS --noproxy '*' "http://127.0.0.1:$port/cgi-bin/pinpanel.cgi?O2=on" | grep -q "DO2 = 1" ||
    fail "the panel did not answer"
  kill -TERM "$pid"
  for t in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { kill -KILL "$pid"; fail "demo.sh still runs 10 s after SIGTERM"; }
  wait "$pid" || fail "demo.sh stopped by SIGTERM exited with $?"
  ! curl -fs --noproxy '*' -o /dev/null "http://127.0.0.1:$port/" || fail "the web server outlived the demo"
  sed 's/^/  | /' "$out/demo.log" | tail -n 8
  echo "demo.sh served the panel, reported through rxtally and stopped on SIGTERM"
}

case ${1:-} in
  taken-port) taken_port ;;
  serves-and-stops) serves_and_stops ;;
  *) echo "usage: demo_test.sh taken-port|serves-and-stops" >&2; exit 2 ;;
esac
