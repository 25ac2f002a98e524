#!/usr/bin/env bash
# install_test.sh BUILD_DIR CONSUMER_SRC C_COMPILER [TOOLCHAIN_FILE [SANITIZERS]]
set -euo pipefail
build=$1 src=$2 cc=$3 toolchain=${4:-} sanitize=${5:-}
# A sanitized build's archives need the sanitizer runtime in the consumer too.
sanflags=()
[ -n "$sanitize" ] && sanflags=(-fsanitize="$sanitize")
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
         bin/portloop bin/rxtally bin/devsim lib/libdevsim.so lib/cgi-bin/pinpanel.cgi; do
  if [ ! -e "$prefix/$f" ]; then
    echo "missing from the installed layout: $f"
    status=1
  fi
done
[ $status -eq 0 ] || exit 1

# CMake package: imported targets fieldkit::sio, fieldkit::dio, fieldkit::flashvars.
args=(-S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
[ -n "$sanitize" ] && args+=(-DCMAKE_C_FLAGS="${sanflags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanflags[*]}")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

# pkg-config, with the C compiler alone (no C++ runtime).
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
"$cc" "${sanflags[@]}" -o "$work/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs sio dio flashvars)

for exe in "$work/cmake-build/consumer" "$work/consumer-pc"; do
  if readelf -d "$exe" | grep -q 'libstdc++'; then
    echo "$exe needs libstdc++"
    exit 1
  fi
done

# Without a toolchain file the consumer runs here, on the simulated device.
if [ -z "$toolchain" ]; then
  out=$("$prefix/bin/devsim" --dir "$work/dev" up --ports 1 >/dev/null &&
        "$prefix/bin/devsim" --dir "$work/dev" run "$work/consumer-pc"; rc=$?;
        "$prefix/bin/devsim" --dir "$work/dev" down >/dev/null; exit $rc)
  echo "$out"
  [ "$out" = "consumer ok" ] || { echo "unexpected consumer output"; exit 1; }
fi
echo "installed package usable from CMake and pkg-config"
