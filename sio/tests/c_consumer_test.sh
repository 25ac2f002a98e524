#!/bin/sh
# Runs the C consumer of sio and checks that nothing of a C++ runtime was
# linked in: no reference to a C++ symbol, and (in builds without a sanitizer
# runtime, which brings libstdc++ along itself) no C++ library needed.
set -eu
prog=$1
if nm -u "$prog" | grep -v '@GLIBC_' | grep -E ' _Z|__cxa_|__gxx_|@GLIBCXX|@CXXABI'; then
  echo "FAIL: $prog refers to C++ runtime symbols" >&2
  exit 1
fi
needed=$(readelf -d "$prog" | grep NEEDED || true)
if ! echo "$needed" | grep -qE 'lib(a|t|ub)san'; then
  if echo "$needed" | grep -E 'libstdc\+\+|libc\+\+'; then
    echo "FAIL: $prog needs a C++ runtime" >&2
    exit 1
  fi
fi
# Cross builds run it under the emulator.
${FIELDKIT_EMULATOR:+"$FIELDKIT_EMULATOR"} "$prog"
