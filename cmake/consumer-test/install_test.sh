#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_SRC C_COMPILER [TOOLCHAIN_FILE [SANITIZERS]]
set -euo pipefail
build=$1 src=$2 cc=$3 toolchain=${4:-} sanitize=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed layout users and scripts rely on.
status=0
for f in include/sio.h include/dio.h include/flashvars.h \
         lib/libsio.a lib/libdio.a lib/libflashvars.a \
         lib/pkgconfig/sio.pc lib/pkgconfig/dio.pc lib/pkgconfig/flashvars.pc \
         lib/cmake/fieldkit/fieldkitConfig.cmake lib/cmake/fieldkit/fieldkitTargets.cmake \
         bin/portloop bin/rxtally bin/devsim bin/pinpanel-serve lib/libdevsim.so lib/cgi-bin/pinpanel.cgi \
         lib/cgi-bin/pinstate.cgi share/pinpanel/live.html; do
  if [ ! -e "$prefix/$f" ]; then
    echo "missing from the installed layout: $f"
    status=1
  fi
done
[ $status -eq 0 ] || exit 1

# Without a toolchain file the consumer runs here, on the simulated device.
devsim=
[ -z "$toolchain" ] && devsim=$prefix/bin/devsim
bash "$(dirname "$0")/build_consumer.sh" "$prefix" "$src" "$cc" "$toolchain" "$sanitize" "$devsim"
echo "installed package usable from CMake and pkg-config"
