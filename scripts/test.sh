#!/usr/bin/env bash
# Configures, builds and runs the whole test suite: the native build in the
# default, asan and tsan presets. Installs what it needs on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${FIELDKIT_BUILD_PACKAGES[@]}" libbenchmark-dev
# Debian's nodejs comes without npm; other builds of node bring their own.
command -v npm >/dev/null || ensure_packages npm

presets=(${FIELDKIT_PRESETS:-default asan tsan})
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  start=$SECONDS
  extra=()
  # The benchmarks are built (not run) with the default preset, so that a
  # change of an interface cannot break them unnoticed.
  [ "$preset" = default ] && extra=(-DFIELDKIT_BENCH=ON)
  cmake --preset "$preset" "${extra[@]}"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "=== preset $preset passed in $((SECONDS - start)) s"
done
[ "${FIELDKIT_CROSS:-1}" = 0 ] || bash scripts/cross.sh  # armhf and ppc under qemu-user; FIELDKIT_CROSS=0 skips
[ "${FIELDKIT_FUZZ:-1}" = 0 ] || bash scripts/fuzz.sh  # flashvars under libFuzzer for FUZZ_SECONDS (60); FIELDKIT_FUZZ=0 skips
