#!/usr/bin/env bash
# project_test.sh NAME PREFIX WORK
# examples/NAME/ is a user's own project: configured with CMake against the
# fieldkit installed under PREFIX, built in WORK, and its own tests run with
# PREFIX/bin first on PATH.
set -euo pipefail
name=$1 prefix=$2 work=$3
examples=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$work"
export PATH=$prefix/bin:$PATH PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cmake -S "$examples/$name" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER=cc >/dev/null
cmake --build "$work"
ctest --test-dir "$work" --output-on-failure
