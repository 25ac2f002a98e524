#!/bin/sh
# run.sh FUZZER SHARE WORK [ARGS...]: runs a libFuzzer harness for SHARE
# percent of FUZZ_SECONDS (default 60), failing on any crash or report. New
# inputs go to WORK, made afresh; the committed seeds (in ARGS) stay as they
# are, and a crashing input is kept beside WORK.
fuzzer=$1 share=$2 work=$3
shift 3
seconds=$(( ${FUZZ_SECONDS:-60} * share / 100 ))
rm -rf "$work" && mkdir -p "$work" || exit 1
echo "fuzzing with $(basename "$fuzzer") for $seconds s"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$(dirname "$work")/" "$work" "$@"
