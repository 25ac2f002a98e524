#!/usr/bin/env bash
# The panel as it is installed: `cmake --install` into a scratch prefix, then
# the installed pinpanel-serve, with no -c, finds the installed CGI programs
# and live page by itself and serves them with busybox httpd on the simulated
# device. Checks what an operator sees there: the index, the live page as
# installed, a first visit that only looks, a form that sets, the state view.
#
# usage: run.sh BUILD_DIR WORKDIR VERSION (the project's release)
# Needs in the environment: DEVSIM_TOOL (and busybox, curl on PATH).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: run.sh BUILD_DIR WORKDIR VERSION" >&2; exit 2; }
build=$1 work=$2 version=$3
: "${DEVSIM_TOOL:?run the test through ctest}"
# A cross build's programs are checked under the emulator by the other tests;
# the installed layout is checked on a native build.
if [ -n "${FIELDKIT_EMULATOR:-}" ]; then
  echo "run.sh: skipped in a cross build: the installed layout is checked natively"
  exit 77
fi
for tool in busybox curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed (Debian: $tool)" >&2; exit 1; }
done
# Only the server started below runs on the simulated device.
unset LD_PRELOAD

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix dev=$work/device www=$work/www
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  "$DEVSIM_TOOL" --dir "$dev" down >/dev/null 2>&1 || true
}
trap cleanup EXIT

failures=0
check() {  # check WHAT: the last command's status
  if [ "$1" -eq 0 ]; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$prefix" --component tools >/dev/null
serve=$prefix/bin/pinpanel-serve
for f in bin/pinpanel-serve lib/cgi-bin/pinpanel.cgi lib/cgi-bin/pinstate.cgi share/pinpanel/live.html; do
  [ -e "$prefix/$f" ]
  check $? "installed: $f"
done

"$serve" -h >/dev/null
check $? "pinpanel-serve -h exits 0"
[ "$("$serve" --version)" = "pinpanel-serve $version" ]
check $? "pinpanel-serve --version"
status=0
"$serve" -l 0.0.0.0 "$work/refused" 2>/dev/null || status=$?
[ "$status" -eq 2 ] && [ ! -e "$work/refused" ]
check $? "off the loopback without -u or --no-auth: refused with status 2, nothing made"

"$DEVSIM_TOOL" --dir "$dev" up >/dev/null
"$DEVSIM_TOOL" --dir "$dev" di 2 on >/dev/null
port=
for _ in 1 2 3 4 5; do
  p=$((20000 + RANDOM % 20000))
  "$DEVSIM_TOOL" --dir "$dev" run -- "$serve" -p "$p" "$www" 2>"$work/serve.log" &
  server=$!
  for _ in $(seq 100); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$p/index.html" 2>/dev/null; then port=$p; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=
done
if [ -z "$port" ]; then
  cat "$work/serve.log" >&2
  echo "FAILED: the installed pinpanel-serve did not come up"
  exit 1
fi
url=http://127.0.0.1:$port

cmp -s "$prefix/share/pinpanel/live.html" "$www/live.html"
check $? "live.html written beside the index, as installed"
index=$(curl -fsS "$url/")
[[ $index == *'href="live.html"'* && $index == *'href="cgi-bin/pinpanel.cgi"'* ]]
check $? "the index leads to the live page and to the form"
live=$(curl -fsS "$url/live.html")
[[ $live == *cgi-bin/pinstate.cgi* ]]
check $? "the live page is served"

row() {  # row KIND ON...: the table row with those points at 1
  local kind=$1 out='' n
  shift
  for n in 1 2 3 4 5 6 7 8; do
    if [[ " $* " == *" $n "* ]]; then out+="<td>$kind$n = 1</td>"; else out+="<td>$kind$n = 0</td>"; fi
  done
  printf '%s' "$out"
}

page=$(curl -fsS "$url/cgi-bin/pinpanel.cgi?O4=on&O6=on&Submit%3Cbr=Submit")
[[ $page == *"Set DO..<BR>"*"$(row DI 2)"*"$(row DO 4 6)"* ]]
check $? "a submitted form sets DO4 and DO6 and shows DI2"
page=$(curl -fsS "$url/cgi-bin/pinpanel.cgi")
[[ $page != *"Set DO.."* && $page == *"$(row DO 4 6)"* && $page != *checked* ]]
check $? "a visit without a query only looks"
state=$(curl -fsS -D "$work/state.head" "$url/cgi-bin/pinstate.cgi")
[ "$state" = '{"di":[0,1,0,0,0,0,0,0],"do":[0,0,0,1,0,1,0,0],"failed":[]}' ]
check $? "pinstate.cgi answers the states as JSON"
grep -qi '^Content-Type: application/json' "$work/state.head" && grep -qi '^Cache-Control: no-store' "$work/state.head"
check $? "pinstate.cgi's header: application/json, no-store"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "the installed panel serves itself"
