#!/usr/bin/env bash
# Builds the flashvars fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own build directory and runs it on the
# committed seed corpus for a bounded time. Fails on any crash or report.
#   FUZZ_SECONDS  how long to run (default 60)
#   FUZZ_BUILD    build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages clang libclang-rt-dev cmake ninja-build

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=OFF -DFIELDKIT_FUZZ=ON >/dev/null
cmake --build "$build" -j "${FIELDKIT_JOBS:-$(nproc)}" --target flashvars_fuzz

# New inputs go to a scratch directory; the committed seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "=== fuzzing flashvars for ${seconds} s"
"$build/bin/flashvars_fuzz" -max_total_time="$seconds" -max_len=12288 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work" flashvars/fuzz/corpus
echo "=== fuzzing flashvars passed"
