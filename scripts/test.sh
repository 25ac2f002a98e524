#!/usr/bin/env bash
# Builds and tests everything, stage by stage, and ends with a table of the
# stages. Every stage runs even when an earlier one failed; the exit status
# is non-zero when any failed. Installs what it needs on Debian 12 first.
#
# Each stage is a CMake workflow preset (CMakePresets.json):
#   default asan tsan release clang armhf ppc
#           configure, build and run the whole suite in that preset, but the
#           labelled groups below (default also builds the benchmarks)
#   demo examples packages fuzz vm
#           the tests of that label (ctest -L) on a built tree
# One stage alone: cmake --workflow --preset NAME.
#
# usage: scripts/test.sh [--help]
#   FIELDKIT_STAGES="default demo"   run only these stages (the rest show as skipped)
#   FIELDKIT_JOBS=N                  parallel build jobs (default: all CPUs)
#   FUZZ_SECONDS=N                   the fuzz stage's length (default 60)
# Each stage's output also goes to build/test-logs/STAGE.log.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
  case $1 in -h|--help) exit 0 ;; *) exit 2 ;; esac
fi
. scripts/deps.sh
all="default asan tsan release clang armhf ppc demo examples packages fuzz vm"
chosen=" ${FIELDKIT_STAGES:-$all} "
export CMAKE_BUILD_PARALLEL_LEVEL=${FIELDKIT_JOBS:-$(nproc)}
mkdir -p build/test-logs
rows=() failed=0 passed=0

# stage NAME COMMAND...: runs the command, its output shown and logged, and
# adds its row to the table.
stage() {
  local name=$1 start=$SECONDS rc result note=
  shift
  echo "=== stage $name"
  (set -euo pipefail; "$@") 2>&1 | tee "build/test-logs/$name.log" && rc=0 || rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ]; then result=passed passed=$((passed + 1))
  else result=failed failed=$((failed + 1)) note="status $rc, build/test-logs/$name.log"; fi
  echo "=== stage $name $result in $((SECONDS - start)) s"
  rows+=("$(printf '%-10s %-8s %6d s  %s' "$name" "$result" $((SECONDS - start)) "$note")")
}
# The benchmarks are built in the default tree, not run.
workflow() { [ "$1" != default ] || cmake --preset default -DFIELDKIT_BENCH=ON >/dev/null; cmake --workflow --preset "$1"; }

main() {
  trap 'echo "=== interrupted"; exit 130' INT TERM
  # When the setup fails the stages still run: those that have what they need pass.
  stage setup ensure_packages "${FIELDKIT_BUILD_PACKAGES[@]}" libbenchmark-dev "${FIELDKIT_CLANG_PACKAGES[@]}" \
    "${FIELDKIT_CROSS_PACKAGES[@]}" "${FIELDKIT_DOCS_PACKAGES[@]}" "${FIELDKIT_PACKAGING_PACKAGES[@]}" "${FIELDKIT_VM_PACKAGES[@]}"
  for name in $all; do
    if [[ $chosen == *" $name "* ]]; then stage "$name" workflow "$name"
    else rows+=("$(printf '%-10s %-8s %8s  not in FIELDKIT_STAGES' "$name" skipped -)"); fi
  done
  printf '\n=== summary\n%-10s %-8s %8s  %s\n' stage result time note
  printf '%s\n' "${rows[@]}"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Read in full before anything runs, so that editing this file during a long
# run cannot change the run.
main; exit
