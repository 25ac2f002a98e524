#!/bin/sh
# Runs the C consumer of sio and checks that no C++ runtime was linked in.
set -eu
prog=$1
if readelf -d "$prog" | grep -E 'NEEDED.*(libstdc\+\+|libc\+\+)'; then
  echo "FAIL: $prog needs a C++ runtime" >&2
  exit 1
fi
if nm -u "$prog" | grep -v '@GLIBC_' | grep -E ' _Z|__cxa_|__gxx_'; then
  echo "FAIL: $prog refers to C++ runtime symbols" >&2
  exit 1
fi
"$prog"
