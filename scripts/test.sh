#!/usr/bin/env bash
# Builds and tests everything, stage by stage, and ends with a table of the
# stages. Every stage runs even when an earlier one failed; the exit status
# is non-zero when any failed. Installs what it needs on Debian 12 first.
#
# Stages:
#   default, asan, tsan  configure, build and run the whole suite in the preset
#                        (default also builds the benchmarks, without running them)
#   release              a Release build (-O3), built, not tested
#   clang                a build with clang, built, not tested
#   demo                 scripts/demo.sh: refuses a taken port, serves the panel,
#                        reports, and stops on SIGTERM
#   cross                scripts/cross.sh: armhf and ppc under qemu-user
#   fuzz                 scripts/fuzz.sh: flashvars under libFuzzer for FUZZ_SECONDS (60)
#   examples, packages, vmcheck
#                        scripts/examples.sh, scripts/packages.sh, scripts/vmcheck.sh
#                        (skipped when the script is not there)
#
# usage: scripts/test.sh [--help]
#   FIELDKIT_STAGES="default release"   run only these stages (the rest show as skipped)
#   FIELDKIT_PRESETS="default asan"     only these of the preset stages
#   FIELDKIT_CROSS=0, FIELDKIT_FUZZ=0   skip the cross or the fuzz stage
#   FIELDKIT_JOBS=N                     parallel build and test jobs (default: all CPUs)
# Each stage's output also goes to build/test-logs/STAGE.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -gt 0 ]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
  case $1 in -h|--help) exit 0 ;; *) exit 2 ;; esac
fi

. scripts/deps.sh
jobs=${FIELDKIT_JOBS:-$(nproc)}
presets=(${FIELDKIT_PRESETS:-default asan tsan})
chosen=" ${FIELDKIT_STAGES:-default asan tsan release clang demo cross fuzz examples packages vmcheck} "
logs=$root/build/test-logs
mkdir -p "$logs"

stage_preset() {
  local preset=$1 extra=()
  [ "$preset" = default ] && extra=(-DFIELDKIT_BENCH=ON)
  cmake --preset "$preset" "${extra[@]}"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

# Builds that users make and CI only compiles: warnings are fatal here too,
# so that a new warning in either cannot come back unnoticed.
stage_release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIELDKIT_WERROR=ON
  cmake --build build/release -j "$jobs"
}
stage_clang() {
  CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDKIT_WERROR=ON
  cmake --build build/clang -j "$jobs"
}

# The demo as a user runs it, on ports of its own.
stage_demo() {
  local base=$((20000 + RANDOM % 20000)) out taken pid rc=0
  out=$(mktemp -d)
  # A port that another server holds (and answers on) is refused, with the log.
  mkdir -p "$out/empty"
  busybox httpd -f -p "127.0.0.1:$base" -h "$out/empty" &
  taken=$!
  sleep 0.3
  if DEVSIM_DIR=$out/dev1 bash scripts/demo.sh --http-port "$base" --for 30 >"$out/taken.log" 2>&1; then
    echo "demo.sh ran on a taken port"; rc=1
  elif ! grep -q "Address already in use" "$out/taken.log"; then
    echo "demo.sh on a taken port did not show the server's log"; rc=1
  fi
  kill "$taken"; wait "$taken" 2>/dev/null || true
  # On free ports: the panel answers, rxtally reports, SIGTERM stops it all.
  local port=$((base + 2))
  DEVSIM_DIR=$out/dev2 bash scripts/demo.sh --http-port "$port" --for 60 >"$out/demo.log" 2>&1 &
  pid=$!
  local t
  for t in $(seq 300); do grep -q "rxcnt = " "$out/demo.log" && break; sleep 0.1; done
  grep -q "rxcnt = " "$out/demo.log" || { echo "no rxtally report within 30 s"; rc=1; }
  curl -fsS --noproxy '*' "http://127.0.0.1:$port/cgi-bin/pinpanel.cgi?O2=on" | grep -q "DO2 = 1" ||
    { echo "the panel did not answer"; rc=1; }
  kill -TERM "$pid"
  for t in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo.sh still runs 10 s after SIGTERM"; kill -KILL "$pid"; rc=1
  fi
  wait "$pid" || { echo "demo.sh stopped by SIGTERM exited with $?"; rc=1; }
  if curl -fs --noproxy '*' -o /dev/null "http://127.0.0.1:$port/"; then echo "the web server outlived the demo"; rc=1; fi
  sed 's/^/  | /' "$out/demo.log" | tail -n 8
  rm -rf "$out"
  return $rc
}

names=() results=() times=() notes=()
record() { names+=("$1") results+=("$2") times+=("$3") notes+=("${4:-}"); }

# run_stage NAME COMMAND...: runs the command with errexit in a subshell,
# its output shown and logged; records passed or failed and the time taken.
run_stage() {
  local name=$1 start=$SECONDS rc
  shift
  echo "=== stage $name"
  set +e
  (set -euo pipefail; "$@") 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  local took=$((SECONDS - start))
  if [ "$rc" -eq 0 ]; then
    echo "=== stage $name passed in $took s"
    record "$name" passed "$took"
  else
    echo "=== stage $name FAILED (status $rc) in $took s; log: build/test-logs/$name.log"
    record "$name" failed "$took" "status $rc, build/test-logs/$name.log"
  fi
}
skip_stage() { echo "=== stage $1 skipped: $2"; record "$1" skipped 0 "$2"; }
wanted() { [[ $chosen == *" $1 "* ]]; }

# A script stage: skipped by its switch, or when the script does not exist.
script_stage() {
  local name=$1 script=$2 switch=${3:-}
  if ! wanted "$name"; then skip_stage "$name" "not in FIELDKIT_STAGES"
  elif [ -n "$switch" ] && [ "${!switch:-1}" = 0 ]; then skip_stage "$name" "$switch=0"
  elif ! [ -f "$script" ]; then skip_stage "$name" "no $script"
  else run_stage "$name" bash "$script"
  fi
}

main() {
  trap 'echo "=== interrupted"; exit 130' INT TERM

  # Everything the chosen stages need, before any of them runs. When this
  # fails the stages still run: those that have what they need pass.
  needs=("${FIELDKIT_BUILD_PACKAGES[@]}" libbenchmark-dev "${FIELDKIT_CLANG_PACKAGES[@]}")
  ! wanted cross || needs+=("${FIELDKIT_CROSS_PACKAGES[@]}")
  ! wanted examples || needs+=("${FIELDKIT_DOCS_PACKAGES[@]}")
  ! wanted packages || needs+=("${FIELDKIT_DOCS_PACKAGES[@]}" "${FIELDKIT_PACKAGING_PACKAGES[@]}" "${FIELDKIT_CROSS_PACKAGES[@]}")
  ! wanted vmcheck || needs+=("${FIELDKIT_VM_PACKAGES[@]}")
  run_stage setup ensure_packages "${needs[@]}"

  for preset in default asan tsan; do
    if ! wanted "$preset"; then
      skip_stage "$preset" "not in FIELDKIT_STAGES"
    elif [[ " ${presets[*]} " != *" $preset "* ]]; then
      skip_stage "$preset" "not in FIELDKIT_PRESETS"
    else
      run_stage "$preset" stage_preset "$preset"
    fi
  done
  for stage in release clang demo; do
    if wanted "$stage"; then run_stage "$stage" "stage_$stage"; else skip_stage "$stage" "not in FIELDKIT_STAGES"; fi
  done
  script_stage cross scripts/cross.sh FIELDKIT_CROSS
  script_stage fuzz scripts/fuzz.sh FIELDKIT_FUZZ
  script_stage examples scripts/examples.sh
  script_stage packages scripts/packages.sh
  script_stage vmcheck scripts/vmcheck.sh

  passed=0 failed=0
  echo
  echo "=== summary"
  printf '%-10s %-8s %8s  %s\n' stage result time note
  for i in "${!names[@]}"; do
    case ${results[$i]} in passed) passed=$((passed + 1)) ;; failed) failed=$((failed + 1)) ;; esac
    time=-
    [ "${results[$i]}" = skipped ] || time="${times[$i]} s"
    printf '%-10s %-8s %8s  %s\n' "${names[$i]}" "${results[$i]}" "$time" "${notes[$i]}"
  done
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Read in full before anything runs, so that editing this file during a long
# run cannot change the run.
main; exit
