#!/usr/bin/env bash
# example_test.sh NAME PREFIX WORK
# Builds examples/NAME.c as a user does, with cc and pkg-config against the
# fieldkit installed under PREFIX (the library NAME starts with), checks that
# it needs no C++ runtime, and runs its check, examples/NAME.sh, in WORK with
# PREFIX/bin first on PATH. The check brings a simulated device of its own
# up (DEVSIM_DIR is WORK/dev); it is taken down afterwards.
set -euo pipefail
name=$1 prefix=$2 work=$3
examples=$(cd "$(dirname "$0")/.." && pwd)
. "$examples/../scripts/deps.sh"
missing=$(fieldkit_missing_packages gcc pkg-config binutils python3)
[ -z "$missing" ] || { echo "FAILED: missing Debian packages: $missing"; exit 1; }

fail() { echo "$name: FAILED: $*"; exit 1; }
# wait_for_line FILE SECONDS LINE: until FILE holds a line equal to LINE.
wait_for_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qxF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

rm -rf "$work"
mkdir -p "$work"
cd "$work"
export PATH=$prefix/bin:$PATH PKG_CONFIG_PATH=$prefix/lib/pkgconfig DEVSIM_DIR=$work/dev
cleanup() {
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  devsim down >/dev/null 2>&1 || true
}
trap cleanup EXIT

lib=${name%%_*}
cc -Wall -Wextra -Werror -o "$name" "$examples/$name.c" $(pkg-config --cflags --libs "$lib") ||
  fail "does not build with cc and pkg-config $lib"
! readelf -d "$name" | grep -q 'libstdc++' || fail "needs libstdc++"
echo "$name: builds with cc \$(pkg-config --cflags --libs $lib), C runtime only"

[ -f "$examples/$name.sh" ] || fail "no run check examples/$name.sh"
. "$examples/$name.sh"
