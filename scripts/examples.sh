#!/usr/bin/env bash
# Builds every program in examples/ the way a user does, with cc and
# pkg-config against an installed tree, and runs each on a simulated device of
# its own, checking what it prints. Also checks that the README quotes each
# example as it is. Exits non-zero when any check fails.
#
# usage: scripts/examples.sh [BUILD_DIR]
#   BUILD_DIR  a configured fieldkit build (default build/default); it is
#              configured (tests off) when missing, and built.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
jobs=${FIELDKIT_JOBS:-6}
# The switch that leaves the tests out: CTest's BUILD_TESTING, or
# FIELDKIT_TESTS in a tree from before it.
notests=-DBUILD_TESTING=OFF
grep -q 'include(CTest)' CMakeLists.txt || notests=-DFIELDKIT_TESTS=OFF

missing=""
for cmd in cmake cc pkg-config python3 readelf timeout; do
  command -v "$cmd" >/dev/null || missing+=" $cmd"
done
if [ -n "$missing" ]; then
  echo "examples: FAILED: missing commands:$missing (Debian: cmake gcc pkg-config python3 binutils coreutils)"
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "examples: configuring $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$notests" >/dev/null ||
    { echo "examples: FAILED: cannot configure $build"; exit 1; }
fi
cmake --build "$build" -j "$jobs" >/dev/null || { echo "examples: FAILED: cannot build $build"; exit 1; }

work=$(mktemp -d)
devices=()
cleanup() {
  local d
  for d in "${devices[@]}"; do DEVSIM_DIR=$d "$prefix/bin/devsim" down >/dev/null 2>&1; done
  [ -n "${partner_pid:-}" ] && kill "$partner_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "examples: FAILED: cannot install $build"; exit 1; }
echo "examples: installed $build into a temporary prefix"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
devsim=$prefix/bin/devsim

passed=0
failed=0
pass() { echo "examples: $1: $2"; passed=$((passed + 1)); }
fail() { echo "examples: $1: FAILED: $2"; failed=$((failed + 1)); }

# A simulated device of the example's own: sets DEVSIM_DIR.
device_up() {
  export DEVSIM_DIR=$work/dev-$1
  devices+=("$DEVSIM_DIR")
  shift
  "$devsim" up "$@" >/dev/null
}

# Waits up to $2 seconds for file $1 to hold a line equal to $3.
wait_for_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qxF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ---- Build: each example against the library its name starts with.
build_example() {
  local name=$1 lib=${1%%_*}
  if ! cc -Wall -Wextra -Werror -o "$work/$name" "examples/$name.c" \
       $(pkg-config --cflags --libs "$lib") 2>"$work/$name.cc.log"; then
    fail "$name" "does not build with cc and pkg-config $lib"
    cat "$work/$name.cc.log"
    return 1
  fi
  if readelf -d "$work/$name" | grep -q 'libstdc++'; then
    fail "$name" "needs libstdc++"
    return 1
  fi
  pass "$name" "builds with cc \$(pkg-config --cflags --libs $lib), C runtime only"
}

# ---- sio_command: a partner at the far end of port 0 answers "AT\r" with "OK\r\n".
run_sio_command() {
  device_up sio_command --ports 1
  # The partner raises its RTS where the simulator wires it to our CTS; the
  # status line is set by hand as well, for hardware flow control.
  python3 - "$DEVSIM_DIR/ttyM0.peer" >"$work/partner.out" 2>&1 <<'EOF' &
import fcntl, os, struct, sys, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
try:
    fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack("I", termios.TIOCM_RTS | termios.TIOCM_DTR))
except OSError:
    pass
print("ready", flush=True)
got = b""
while not got.endswith(b"AT\r"):
    chunk = os.read(fd, 64)
    if not chunk:
        sys.exit("partner: the line closed before AT came")
    got += chunk
os.write(fd, b"OK\r\n")
print("answered", flush=True)
EOF
  partner_pid=$!
  if ! wait_for_line "$work/partner.out" 10 ready; then
    fail sio_command "the far-end partner did not start: $(cat "$work/partner.out")"
    return
  fi
  "$devsim" line 0 cts on >/dev/null
  local out rc
  out=$(timeout 30 "$devsim" run -- "$work/sio_command")
  rc=$?
  wait "$partner_pid" 2>/dev/null
  partner_pid=
  if [ $rc -ne 0 ]; then
    fail sio_command "exit status $rc (partner: $(tr '\n' ' ' <"$work/partner.out"))"
  elif [ "$out" != $'answer: OK\r' ]; then
    fail sio_command "printed $(printf %q "$out"), not the partner's answer"
  else
    pass sio_command "sent AT to a far-end partner and printed its answer 'OK'"
  fi
}

# ---- dio_hold: DO1 set, DI5 read, and a hold of DI1 for a second reported.
run_dio_hold() {
  device_up dio_hold --ports 0
  "$devsim" di 5 on >/dev/null
  local out=$work/dio_hold.out
  # Output to a file: the example must flush its lines itself.
  timeout 30 "$devsim" run -- "$work/dio_hold" >"$out" &
  local pid=$!
  if ! wait_for_line "$out" 10 "waiting for DI1"; then
    kill "$pid" 2>/dev/null
    fail dio_hold "no 'waiting for DI1' line in a file within 10 s: $(cat "$out")"
    return
  fi
  "$devsim" di 1 on >/dev/null
  wait "$pid"
  local rc=$?
  local want=$'DI5 = 1\nwaiting for DI1\nDI1 held on for a second'
  if [ $rc -ne 0 ]; then
    fail dio_hold "exit status $rc: $(cat "$out")"
  elif [ "$(cat "$out")" != "$want" ]; then
    fail dio_hold "printed $(printf %q "$(cat "$out")")"
  elif ! [[ $("$devsim" do 1) =~ 1$ ]]; then
    fail dio_hold "DO1 is not on: $("$devsim" do 1)"
  else
    pass dio_hold "set DO1, read DI5 = 1, reported DI1 held for a second, output flushed to a file"
  fi
}

# An empty, valid configuration image on the device's flash: the simulator
# makes it where it can; otherwise one is made here (big-endian, as on the
# device: length, magic, an empty list, trailer, checksum).
make_config() {
  if "$devsim" help 2>&1 | grep -q -- '--config'; then
    "$devsim" mtd create --config >/dev/null && return 0
  fi
  echo "examples: devsim cannot make a configuration yet; writing one with python3"
  python3 - "$work/config.img" <<'EOF' || return 1
import struct, sys
img = bytearray(8192)
struct.pack_into(">II", img, 0, 8192, 0x0BADFACE)
struct.pack_into(">I", img, 8184, 0xDEADDEAD)
crc = 0  # CRC-32, reflected 0xEDB88320, from 0, no final inversion
for b in img[:8188]:
    crc ^= b
    for _ in range(8):
        crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
struct.pack_into(">I", img, 8188, crc)
open(sys.argv[1], "wb").write(img)
EOF
  "$devsim" mtd create --from "$work/config.img" >/dev/null
}

# ---- flashvars_boot: twice, adding the boot script and then changing it.
run_flashvars_boot() {
  device_up flashvars_boot --ports 0
  if ! make_config; then
    fail flashvars_boot "cannot put a configuration on the simulated flash"
    return
  fi
  local out1 out2 rc1 rc2
  out1=$(timeout 30 "$devsim" run -- "$work/flashvars_boot")
  rc1=$?
  out2=$(timeout 30 "$devsim" run -- "$work/flashvars_boot")
  rc2=$?
  if [ $rc1 -ne 0 ] || [ "$out1" != $'no boot script yet\nboot script written' ]; then
    fail flashvars_boot "first run: status $rc1, printed $(printf %q "$out1")"
  elif [ $rc2 -ne 0 ] || [ "$out2" != $'boot script: fis load linux\nexec\nboot script written' ]; then
    fail flashvars_boot "second run: status $rc2, printed $(printf %q "$out2")"
  else
    pass flashvars_boot "added the boot script on an empty configuration, read it back from flash and set it again"
  fi
}

# ---- flashvars_hostname: on an empty configuration it adds the host name.
run_flashvars_hostname() {
  device_up flashvars_hostname --ports 0
  if ! make_config; then
    fail flashvars_hostname "cannot put a configuration on the simulated flash"
    return
  fi
  local out rc
  out=$(timeout 30 "$devsim" run -- "$work/flashvars_hostname")
  rc=$?
  if [ $rc -ne 0 ] || [ "$out" != "hostname: fieldkit" ]; then
    fail flashvars_hostname "status $rc, printed $(printf %q "$out")"
  else
    pass flashvars_hostname "printed 'hostname: fieldkit' on an empty configuration"
  fi
}

# ---- The README quotes every example whole.
check_readme() {
  local name=$1
  if python3 - "examples/$name.c" README.md <<'EOF'; then
import sys
example = open(sys.argv[1]).read()
sys.exit(0 if "```c\n" + example + "```\n" in open(sys.argv[2]).read() else 1)
EOF
    pass "$name" "quoted whole in README.md"
  else
    fail "$name" "README.md does not quote examples/$name.c as it is"
  fi
}

for src in examples/*.c; do
  name=$(basename "$src" .c)
  check_readme "$name"
  build_example "$name" || continue
  if declare -F "run_$name" >/dev/null; then
    "run_$name"
  else
    fail "$name" "no run check in scripts/examples.sh"
  fi
done

# Every C block of the README is an example file, so none goes unbuilt.
if python3 - README.md examples/*.c <<'EOF'; then
import re, sys
readme = open(sys.argv[1]).read()
examples = [open(f).read() for f in sys.argv[2:]]
stray = 0
for m in re.finditer(r"```c\n(.*?)```\n", readme, re.S):
    if m.group(1) not in examples:
        line = readme.count("\n", 0, m.start()) + 1
        print(f"examples: README.md:{line}: a C block that is not in examples/, so never built")
        stray += 1
sys.exit(1 if stray else 0)
EOF
  pass README "every C block is an example file"
else
  fail README "C blocks that are no example file"
fi

echo "examples: $passed passed, $failed failed"
[ $failed -eq 0 ]
