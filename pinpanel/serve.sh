#!/usr/bin/env bash
# Serves the DIO web form and its live view with busybox httpd, as the
# device's web server does. Installed as bin/pinpanel-serve.
#
# usage: pinpanel-serve [-l ADDR] [-p PORT] [-c CGI] [-u USER [-P FILE]] [--no-auth] DOCROOT
#   -l ADDR    address to listen on (default 127.0.0.1)
#   -p PORT    port (default 8080)
#   -c CGI     the pinpanel.cgi to serve, e.g. build/default/bin/pinpanel.cgi;
#              pinstate.cgi is taken from beside it. Installed, the default
#              is PREFIX/lib/cgi-bin/pinpanel.cgi
#   -u USER    ask for USER and a password (HTTP basic authentication); the
#              password is the first line of standard input, or of FILE
#   -P FILE    read the password from FILE instead
#   --no-auth  listen off the loopback without authentication all the same
#   -h         this help
#   --version  the release, as `pinpanel-serve VERSION`
#
# Copies the programs to DOCROOT/cgi-bin/, writes DOCROOT/index.html (which
# leads to the live view and to the form) and DOCROOT/live.html, and then
# becomes the server (same pid) in the foreground until it is signalled.
# With -u, the server's configuration, with the password's MD5-crypt hash
# and never the password, is DOCROOT.httpd.conf beside DOCROOT (mode 600).
# busybox passes its environment on to the CGI programs, so on the simulator
# run it as `devsim run -- pinpanel-serve ...` (or with LD_PRELOAD and
# DEVSIM_DIR exported): every request then sees the simulated device.
set -euo pipefail

me=${0##*/}
here=$(dirname "$0")
# Filled in when the script is installed; in the source tree, the project's.
version=@PROJECT_VERSION@
[[ $version != @* ]] || version=$(sed -n 's/^project(fieldkit VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt" 2>/dev/null || true)
usage() {
  echo "usage: $me [-l ADDR] [-p PORT] [-c CGI] [-u USER [-P FILE]] [--no-auth] DOCROOT (-h for help)" >&2
  exit 2
}
fail() {
  echo "$me: $*" >&2
  exit 2
}
help() {
  sed -n '5,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
}

addr=127.0.0.1 port=8080 cgi= user= password_file= no_auth=
while [ $# -gt 0 ]; do
  case $1 in
    -l | -p | -c | -u | -P) [ $# -ge 2 ] || usage ;;
  esac
  case $1 in
    -l) addr=$2; shift 2 ;;
    -p) port=$2; shift 2 ;;
    -c) cgi=$2; shift 2 ;;
    -u) user=$2; shift 2 ;;
    -P) password_file=$2; shift 2 ;;
    --no-auth) no_auth=1; shift ;;
    -h | --help) help ;;
    --version) echo "pinpanel-serve ${version:-unknown}"; exit 0 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
docroot=${1%/}
[ -n "$docroot" ] || usage

if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  fail "port must be a number from 1 to 65535, not '$port'"
fi
# An IPv4 address, or an IPv6 one (which busybox takes in brackets).
if [[ $addr =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]]; then
  listen=$addr:$port
  loopback=; [[ $addr =~ ^127\. ]] && loopback=1
elif [[ $addr =~ ^[0-9A-Fa-f:.]+$ && $addr == *:* ]]; then
  listen=[$addr]:$port
  loopback=; [ "$addr" = ::1 ] && loopback=1
else
  fail "-l takes a numeric IPv4 or IPv6 address, not '$addr'"
fi
if [ -n "$password_file" ] && [ -z "$user" ]; then fail "-P FILE goes with -u USER"; fi
if [ -n "$user" ] && ! [[ $user =~ ^[A-Za-z0-9._-]{1,64}$ ]]; then
  fail "a user name is 1 to 64 letters, digits, '.', '_' or '-', not '$user'"
fi
if [ -n "$user" ] && [ -n "$no_auth" ]; then fail "-u USER and --no-auth contradict each other"; fi
# Anyone who can reach the address could set the DOs.
if [ -z "$loopback" ] && [ -z "$user" ] && [ -z "$no_auth" ]; then
  fail "$addr is not a loopback address: give -u USER for a password, or --no-auth"
fi

if [ -z "$cgi" ]; then
  # Installed: the program sits in lib/cgi-bin beside bin/.
  cgi=$here/../lib/cgi-bin/pinpanel.cgi
  [ -e "$cgi" ] || fail "no $cgi: name the program with -c CGI"
fi
state_cgi=$(dirname "$cgi")/pinstate.cgi
for program in "$cgi" "$state_cgi"; do
  if ! [ -f "$program" ] || ! [ -x "$program" ]; then fail "$program is not an executable file"; fi
done
# The live page: beside this script in the source tree, in share/ installed.
live=
for candidate in "$here/live.html" "$here/../share/pinpanel/live.html"; do
  if [ -f "$candidate" ]; then live=$candidate; break; fi
done
[ -n "$live" ] || fail "live.html is neither beside $0 nor in $here/../share/pinpanel"
command -v busybox >/dev/null || fail "busybox is not installed"

# The password, before anything is written: the first line of its source.
password=
if [ -n "$user" ]; then
  if [ -n "$password_file" ]; then
    [ -r "$password_file" ] || fail "cannot read $password_file"
    IFS= read -r password <"$password_file" || true
  else
    [ -t 0 ] && printf 'password for %s: ' "$user" >&2
    IFS= read -rs password || true
    [ -t 0 ] && echo >&2
  fi
  [ -n "$password" ] || fail "the password is empty"
fi

hash=
if [ -n "$user" ]; then
  # MD5-crypt, the hash `busybox httpd -m` makes, here made from the
  # password on a descriptor so that it never shows in a process list.
  hash=$(busybox mkpasswd -m md5 -P 3 3< <(printf '%s\n' "$password")) || fail "busybox could not hash the password"
  [[ $hash == '$1$'* ]] || fail "busybox made no MD5-crypt hash"
  unset password
fi

mkdir -p "$docroot/cgi-bin"
conf=
if [ -n "$hash" ]; then
  # Beside the document root, by its absolute name, so that no page serves it.
  top=$(cd "$docroot" && pwd -P)
  [ "$top" != / ] || fail "the document root / leaves no place beside it for the password's hash"
  conf=$top.httpd.conf
  (
    umask 077
    printf '/:%s:%s\n' "$user" "$hash" >"$conf.new"
  )
  mv -f "$conf.new" "$conf"
fi
# Copied, not linked: a rebuild while serving cannot hand the server a
# half-written program. A program built for another architecture (a cross
# build's tests set FIELDKIT_EMULATOR) runs under the emulator, from a
# wrapper of the CGI's name.
install_cgi() {  # install_cgi PROGRAM NAME
  local prog=$2
  [ -z "${FIELDKIT_EMULATOR:-}" ] || prog=$2.target
  cp -f "$1" "$docroot/cgi-bin/$prog.new"
  chmod 755 "$docroot/cgi-bin/$prog.new"
  mv -f "$docroot/cgi-bin/$prog.new" "$docroot/cgi-bin/$prog"
  if [ -n "${FIELDKIT_EMULATOR:-}" ]; then
    local target
    target=$(cd "$docroot/cgi-bin" && pwd)/$prog
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$FIELDKIT_EMULATOR" "$target" >"$docroot/cgi-bin/$2.new"
    chmod 755 "$docroot/cgi-bin/$2.new"
    mv -f "$docroot/cgi-bin/$2.new" "$docroot/cgi-bin/$2"
  fi
}
install_cgi "$cgi" pinpanel.cgi
install_cgi "$state_cgi" pinstate.cgi
cp -f "$live" "$docroot/live.html.new"
chmod 644 "$docroot/live.html.new"
mv -f "$docroot/live.html.new" "$docroot/live.html"
# A plain page: opening it changes nothing, and the form's own first visit
# only looks.
cat >"$docroot/index.html" <<'EOF'
<!DOCTYPE html>
<title>DIO panel</title>
<h3>DIO panel</h3>
<p><a href="live.html">Live view</a>: the points as lamps, updated twice a second.</p>
<p><a href="cgi-bin/pinpanel.cgi">The DIO form</a>: the states and a form to set the DOs.</p>
EOF

shown=$addr
[[ $addr == *:* ]] && shown=[$addr]
echo "$me: http://$shown:$port/" >&2
if [ -n "$conf" ]; then
  exec busybox httpd -f -p "$listen" -h "$docroot" -c "$conf" -r "DIO panel"
fi
exec busybox httpd -f -p "$listen" -h "$docroot"
