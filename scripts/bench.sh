#!/usr/bin/env bash
# Builds with the default preset and the benchmarks, runs every figure on a
# simulated device (real ptys, real sockets, the real web server), and writes
# bench/results/latest.md and bench/results/ratios.png. Each figure is the
# piece against the bare system call or program doing the same work, measured
# in this run. Installs what it needs on Debian 12.
#
# usage: scripts/bench.sh [--quick]
#   --quick        fewer repetitions (for trying the script, not for results)
#   BENCH_BUILD    build directory (default: build/default, the preset's own)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh

reps=7 pairs=300 wrk_rounds=10 wrk_secs=1 tcp_rounds=12 tcp_mib=96
if [ "${1:-}" = "--quick" ]; then
  reps=3 pairs=60 wrk_rounds=3 wrk_secs=1 tcp_rounds=2 tcp_mib=64
elif [ $# -gt 0 ]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi

ensure_packages "${FIELDKIT_BUILD_PACKAGES[@]}" "${FIELDKIT_BENCH_PACKAGES[@]}"

build=${BENCH_BUILD:-build/default}
start=$SECONDS
echo "=== building in $build"
cmake --preset default -B "$build" -DFIELDKIT_BENCH=ON >/dev/null
bench_targets=(devsim devsim_preload portloop pinpanel pinstate rxtally
  bench_minimal bench_fixed_cgi bench_lcm_cgi bench_state_cgi bench_poll_read bench_select_read bench_read_loop bench_port_loop
  bench_tcp bench_footprint
  bench_sio bench_sio_wakeup bench_dio bench_flashvars)
available=()
for t in "${bench_targets[@]}"; do
  if cmake --build "$build" --target help | grep -q "^$t:"; then available+=("$t"); fi
done
cmake --build "$build" -j "$(nproc)" --target "${available[@]}"

bin=$root/$build/bin
[ -d "$bin" ] || bin=$build/bin
preload=$(cd "$bin/../lib" && pwd)/libdevsim.so
results=$root/bench/results
work=$(mktemp -d "${TMPDIR:-/tmp}/fieldkit-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  "$bin/devsim" --dir "$work/device" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export BENCH_ROWS=$work/rows.tsv BENCH_NOTES=$work/diagnostics.md
: >"$BENCH_ROWS"
: >"$BENCH_NOTES"
notes=$work/notes.md
: >"$notes"

have() { [ -x "$1" ]; }
on_sim() { env LD_PRELOAD="$preload" DEVSIM_PRELOAD="$preload" DEVSIM_TOOL="$bin/devsim" "$@"; }
gb_flags=(--benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true)
skipped=()

# Library figures: each program makes its own simulated device.
if have "$bin/bench/bench_sio"; then
  echo "=== sio"
  on_sim "$bin/bench/bench_sio" "$pairs"
  on_sim "$bin/bench/bench_sio_wakeup"
else skipped+=(sio); fi
if have "$bin/bench/bench_dio"; then
  echo "=== dio event monitor"
  on_sim "$bin/bench/bench_dio"
else skipped+=("dio event monitor"); fi
if have "$bin/bench/bench_flashvars"; then
  echo "=== flashvars"
  on_sim "$bin/bench/bench_flashvars" "${gb_flags[@]}"
else skipped+=(flashvars); fi

# pinpanel.cgi and pinstate.cgi, each against a C CGI program that makes the
# same driver calls under the same request lock (and pinpanel.cgi against a
# fixed page, for reference), behind one busybox httpd on the simulated
# device, taking turns under wrk.
if have "$bin/pinpanel.cgi"; then
  echo "=== pinpanel.cgi through busybox httpd"
  "$bin/devsim" --dir "$work/device" up --ports 2 >/dev/null
  docroot=$work/www
  mkdir -p "$docroot/cgi-bin"
  cp "$bin/bench/bench_fixed_cgi" "$docroot/cgi-bin/fixed.cgi"
  cp "$bin/bench/bench_lcm_cgi" "$docroot/cgi-bin/bare.cgi"
  cp "$bin/bench/bench_state_cgi" "$docroot/cgi-bin/bare_state.cgi"
  port=
  for try in 1 2 3 4 5; do
    p=$((20000 + RANDOM % 20000))
    "$bin/devsim" --dir "$work/device" run -- bash pinpanel/serve.sh -p "$p" -c "$bin/pinpanel.cgi" "$docroot" \
      2>"$work/httpd.log" &
    server_pid=$!
    for _ in $(seq 50); do
      if curl -fsS -o /dev/null "http://127.0.0.1:$p/cgi-bin/fixed.cgi" 2>/dev/null; then port=$p; break; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$port" ] && break
    kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=
  done
  [ -n "$port" ] || { cat "$work/httpd.log" >&2; echo "bench: busybox httpd did not start" >&2; exit 1; }
  query="O1=on&O3=on"
  curl -fsS "http://127.0.0.1:$port/cgi-bin/pinpanel.cgi?$query" | grep -q "DO1 = 1" ||
    { echo "bench: pinpanel.cgi did not set DO1 through the server" >&2; exit 1; }
  rps() { wrk -t2 -c4 -d"${wrk_secs}s" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
  median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  # Short turns, many rounds: each round's ratio compares neighbours in time.
  pin=() fix=() bare=() r_fix=() r_bare=() st=() bst=() r_st=()
  for r in $(seq "$wrk_rounds"); do
    p=$(rps "http://127.0.0.1:$port/cgi-bin/pinpanel.cgi?$query")
    f=$(rps "http://127.0.0.1:$port/cgi-bin/fixed.cgi?$query")
    b=$(rps "http://127.0.0.1:$port/cgi-bin/bare.cgi?$query")
    s=$(rps "http://127.0.0.1:$port/cgi-bin/pinstate.cgi")
    bs=$(rps "http://127.0.0.1:$port/cgi-bin/bare_state.cgi")
    pin+=("$p") fix+=("$f") bare+=("$b") st+=("$s") bst+=("$bs")
    r_fix+=("$(awk -v a="$p" -v b="$f" 'BEGIN {print a / b}')")
    r_bare+=("$(awk -v a="$p" -v b="$b" 'BEGIN {print a / b}')")
    r_st+=("$(awk -v a="$s" -v b="$bs" 'BEGIN {print a / b}')")
  done
  printf 'pinpanel\tpinpanel.cgi requests per second\t%s\t%s\treq/s\tC CGI: same driver calls and request lock\tratio_at_least\t0.95\t%s\n' \
    "$(median "${pin[@]}")" "$(median "${bare[@]}")" "$(median "${r_bare[@]}")" >>"$BENCH_ROWS"
  printf 'pinpanel\tpinpanel.cgi requests per second (vs a fixed page)\t%s\t%s\treq/s\tfixed-page C CGI, same server\tinfo\t0\t%s\n' \
    "$(median "${pin[@]}")" "$(median "${fix[@]}")" "$(median "${r_fix[@]}")" >>"$BENCH_ROWS"
  printf 'pinpanel\tpinstate.cgi requests per second\t%s\t%s\treq/s\tC CGI: same reads, request lock shared\tratio_at_least\t0.95\t%s\n' \
    "$(median "${st[@]}")" "$(median "${bst[@]}")" "$(median "${r_st[@]}")" >>"$BENCH_ROWS"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
  "$bin/devsim" --dir "$work/device" down >/dev/null
else skipped+=(pinpanel.cgi); fi

if have "$bin/rxtally"; then
  echo "=== rxtally"
  "$bin/bench/bench_tcp" --mib "$tcp_mib" --rounds "$tcp_rounds" \
    "$bin/rxtally" "$bin/bench/bench_poll_read" "$bin/bench/bench_select_read" "$bin/bench/bench_read_loop"
else skipped+=(rxtally); fi

echo "=== footprint"
opt() { if have "$1"; then echo "$1"; else echo -; fi; }
on_sim "$bin/bench/bench_footprint" "$bin/bench/bench_minimal" \
  "$(opt "$bin/portloop")" "$bin/bench/bench_port_loop" "$(opt "$bin/pinpanel.cgi")" "$bin/bench/bench_lcm_cgi" \
  "$(opt "$bin/rxtally")" "$bin/bench/bench_poll_read"

{
  if [ -s "$BENCH_NOTES" ]; then
    echo "## Diagnostics"
    echo
    cat "$BENCH_NOTES"
    echo
  fi
  echo "## How the less obvious figures are taken"
  echo
  echo "- Serial: batches of 512 one-byte or 2 KiB calls on one pty descriptor, the far end fed or drained"
  echo "  between batches, outside the timing; the variants alternate in random order."
  echo "- Wake-up: the far end writes one byte 1 to 11 ms after the reader has gone to wait; the time runs"
  echo "  from just before that write to the call's return."
  echo "- DI latency: the DI is raised 0 to 1 ms after the monitor has read it low; one pass period is the"
  echo "  driver's command count over 100 ms windows with one active point (one read per pass)."
  echo "- Footprint: VmHWM of the program, read when it stops on its way out (it runs traced, with a fixed"
  echo "  address layout); each is set against a minimal C program making the same libc and driver calls."
  echo "  Against the smallest program the gap is libc's shared code pages that printf, sockets and termios"
  echo "  touch; the private memory (RssAnon) under Diagnostics shows what the programs themselves hold."
  echo
  echo "## Run-time libraries"
  echo
  echo "What each program asks the dynamic loader for (readelf -d); none may need libstdc++."
  echo
  echo "| program | NEEDED | libstdc++ |"
  echo "|---|---|---|"
  for p in portloop pinpanel.cgi rxtally; do
    have "$bin/$p" || continue
    needed=$(readelf -d "$bin/$p" | awk -F'[][]' '/NEEDED/ {printf "%s%s", s, $2; s=", "}')
    if readelf -d "$bin/$p" | grep -q 'libstdc++' || ldd "$bin/$p" | grep -q 'libstdc++'; then
      verdict="**needed**"
    else verdict="not needed"; fi
    echo "| $p | $needed | $verdict |"
  done
  echo
  if [ ${#skipped[@]} -gt 0 ]; then
    echo "Not measured (not built in this tree): ${skipped[*]}."
    echo
  fi
  echo "## Run"
  echo
  echo "- $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), Linux $(uname -r)"
  echo "- serial batches: $pairs rounds per figure; Google Benchmark: $reps repetitions, interleaved; wrk: $wrk_rounds rounds of ${wrk_secs} s each way," \
    "TCP: $tcp_rounds rounds of $tcp_mib MiB per receiver, in turns; build: $build (RelWithDebInfo)"
} >>"$notes"

mkdir -p "$results"
python3 bench/report.py "$BENCH_ROWS" "$notes" "$results/latest.md" "$work/ratios.dat"
gnuplot -e "data='$work/ratios.dat'; out='$results/ratios.png'; n=$(grep -vc '^#' "$work/ratios.dat")" bench/plot.gp
echo "=== done in $((SECONDS - start)) s: bench/results/latest.md, bench/results/ratios.png"
cat "$results/latest.md"
