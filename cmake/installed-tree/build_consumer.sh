#!/usr/bin/env bash
# build_consumer.sh PREFIX CONSUMER_SRC C_COMPILER [TOOLCHAIN_FILE [SANITIZERS [DEVSIM]]]
# Builds the C consumer against the fieldkit installed under PREFIX, with
# CMake (find_package) and with pkg-config and the C compiler alone, checks
# that neither needs libstdc++, and runs it on a simulated device with the
# devsim tool DEVSIM when one is given.
set -euo pipefail
prefix=$1 src=$2 cc=$3 toolchain=${4:-} sanitize=${5:-} devsim=${6:-}
# A sanitized build's archives need the sanitizer runtime in the consumer too.
sanflags=()
[ -n "$sanitize" ] && sanflags=(-fsanitize="$sanitize")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CMake package: imported targets fieldkit::sio, fieldkit::dio, fieldkit::flashvars.
args=(-S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc")
[ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
[ -n "$sanitize" ] && args+=(-DCMAKE_C_FLAGS="${sanflags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanflags[*]}")
cmake "${args[@]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
echo "consumer built with find_package(fieldkit) from $prefix"

# pkg-config, with the C compiler alone (no C++ runtime).
PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
"$cc" "${sanflags[@]}" -o "$work/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs sio dio flashvars)
echo "consumer built with cc and pkg-config from $prefix"

for exe in "$work/cmake-build/consumer" "$work/consumer-pc"; do
  if readelf -d "$exe" | grep -q 'libstdc++'; then
    echo "$exe needs libstdc++"
    exit 1
  fi
done

if [ -n "$devsim" ]; then
  out=$("$devsim" --dir "$work/dev" up --ports 1 >/dev/null &&
        "$devsim" --dir "$work/dev" run "$work/consumer-pc"; rc=$?;
        "$devsim" --dir "$work/dev" down >/dev/null; exit $rc)
  echo "$out"
  [ "$out" = "consumer ok" ] || { echo "unexpected consumer output"; exit 1; }
fi
