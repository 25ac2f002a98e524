#!/usr/bin/env bash
# Builds the flashvars fuzzers with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build directory and runs each for
# a bounded time: the image fuzzer on the committed seed corpus, then the
# flash fuzzer, which drives load/write sequences through the simulated
# partition under its faults (so it runs under the devsim preload). Fails on
# any crash or report.
#   FUZZ_SECONDS  how long to run the image fuzzer (default 60; the flash
#                 fuzzer gets half of it)
#   FUZZ_BUILD    build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages clang libclang-rt-dev cmake ninja-build

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBUILD_TESTING=ON -DFIELDKIT_FUZZ=ON >/dev/null
cmake --build "$build" -j "${FIELDKIT_JOBS:-$(nproc)}" --target flashvars_fuzz flashvars_flash_fuzz devsim_preload

# New inputs go to a scratch directory; the committed seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "=== fuzzing flashvars for ${seconds} s"
"$build/bin/flashvars_fuzz" -max_total_time="$seconds" -max_len=12288 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work" flashvars/fuzz/corpus
echo "=== fuzzing flashvars passed"

# The flash fuzzer makes a simulated device of its own for each run.
echo "=== fuzzing flashvars on the simulated flash for $((seconds / 2)) s"
mkdir -p "$work/flash"
LD_PRELOAD="$(cd "$build" && pwd)/lib/libdevsim.so" ASAN_OPTIONS=verify_asan_link_order=0 \
  "$build/bin/flashvars_flash_fuzz" -max_total_time="$((seconds / 2))" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/" "$work/flash"
echo "=== fuzzing flashvars on the simulated flash passed"
