#!/usr/bin/env bash
# Serves the DIO web form with busybox httpd, as the device's web server does.
# Installed as bin/pinpanel-serve.
#
# usage: pinpanel-serve [-p PORT] [-c CGI] DOCROOT
#   -p PORT  port on 127.0.0.1 (default 8080)
#   -c CGI   the pinpanel.cgi to serve, e.g. build/default/bin/pinpanel.cgi;
#            installed, the default is PREFIX/lib/cgi-bin/pinpanel.cgi
#   -h       this help
#
# Copies the program to DOCROOT/cgi-bin/pinpanel.cgi, adds an index.html that
# leads there, and then becomes the server (same pid) in the foreground until
# it is signalled. busybox passes its environment on to the CGI program, so
# on the simulator run it as `devsim run -- pinpanel-serve ...` (or with
# LD_PRELOAD and DEVSIM_DIR exported): every request then sees the simulated
# device.
set -euo pipefail

me=${0##*/}
usage() {
  echo "usage: $me [-p PORT] [-c CGI] DOCROOT (-h for help)" >&2
  exit 2
}
help() {
  sed -n '4,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
}

port=8080
cgi=
while getopts ":p:c:h" opt; do
  case $opt in
    p) port=$OPTARG ;;
    c) cgi=$OPTARG ;;
    h) help ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
docroot=$1

if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "$me: port must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi
if [ -z "$cgi" ]; then
  # Installed: the program sits in lib/cgi-bin beside bin/.
  cgi=$(dirname "$0")/../lib/cgi-bin/pinpanel.cgi
  [ -e "$cgi" ] || { echo "$me: no $cgi: name the program with -c CGI" >&2; exit 2; }
fi
if ! [ -f "$cgi" ] || ! [ -x "$cgi" ]; then
  echo "$me: $cgi is not an executable file" >&2
  exit 2
fi
command -v busybox >/dev/null || { echo "$me: busybox is not installed" >&2; exit 2; }

mkdir -p "$docroot/cgi-bin"
# A program built for another architecture (a cross build's tests set
# FIELDKIT_EMULATOR) runs under the emulator, from a wrapper of the CGI's name.
prog=pinpanel.cgi
[ -z "${FIELDKIT_EMULATOR:-}" ] || prog=pinpanel.cgi.target
# Copied, not linked: a rebuild while serving cannot hand the server a
# half-written program.
cp -f "$cgi" "$docroot/cgi-bin/$prog.new"
chmod 755 "$docroot/cgi-bin/$prog.new"
mv -f "$docroot/cgi-bin/$prog.new" "$docroot/cgi-bin/$prog"
if [ -n "${FIELDKIT_EMULATOR:-}" ]; then
  target=$(cd "$docroot/cgi-bin" && pwd)/$prog
  printf '#!/bin/sh\nexec %q %q "$@"\n' "$FIELDKIT_EMULATOR" "$target" >"$docroot/cgi-bin/pinpanel.cgi.new"
  chmod 755 "$docroot/cgi-bin/pinpanel.cgi.new"
  mv -f "$docroot/cgi-bin/pinpanel.cgi.new" "$docroot/cgi-bin/pinpanel.cgi"
fi
cat >"$docroot/index.html" <<'EOF'
<!DOCTYPE html>
<meta http-equiv="refresh" content="0; url=cgi-bin/pinpanel.cgi">
<a href="cgi-bin/pinpanel.cgi">DIO panel</a>
EOF

echo "$me: http://127.0.0.1:$port/cgi-bin/pinpanel.cgi" >&2
exec busybox httpd -f -p "127.0.0.1:$port" -h "$docroot"
