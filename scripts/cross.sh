#!/usr/bin/env bash
# Builds everything for the device targets and runs the whole test suite on
# each under qemu-user: armhf, the nearest 32-bit ARM target Debian builds
# for (the device itself is big-endian 32-bit ARM), and ppc, 32-bit
# big-endian PowerPC, which catches byte-order slips. Then compares the
# configuration images written on every architecture, and prints the
# stripped sizes of the armhf build. A failing target does not stop the
# next one; the exit status tells whether all passed.
#   FIELDKIT_CROSS_TARGETS="armhf ppc"   targets to build and test
#   FIELDKIT_JOBS=N                      parallel jobs (default: all CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${FIELDKIT_BUILD_PACKAGES[@]}" "${FIELDKIT_CROSS_PACKAGES[@]}"

# Tests that cannot run under qemu-user, as CTest name patterns, each with why.
skips=(
  "^pinpanel_browser$|a host browser (chromium through Selenium) showing the page; the page itself is checked under emulation by the other pinpanel tests"
)

targets=(${FIELDKIT_CROSS_TARGETS:-armhf ppc})
jobs=${FIELDKIT_JOBS:-$(nproc)}
exclude=()
if [ ${#skips[@]} -gt 0 ]; then
  echo "=== skipped under emulation:"
  pattern=
  for entry in "${skips[@]}"; do
    name=${entry%%|*}
    echo "    $name: ${entry#*|}"
    pattern=${pattern:+$pattern|}$name
  done
  exclude=(-E "$pattern")
fi

declare -A took result
for t in "${targets[@]}"; do
  echo "=== target $t"
  start=$SECONDS
  if cmake --preset "$t" && cmake --build --preset "$t" -j "$jobs" &&
     ctest --preset "$t" -j "$jobs" "${exclude[@]}"; then
    result[$t]=passed
  else
    result[$t]=FAILED
  fi
  took[$t]=$((SECONDS - start))
  echo "=== target $t ${result[$t]} in ${took[$t]} s"
done

# The same image and the same edits give the same bytes everywhere.
echo "=== configuration image digests"
digests=()
for t in default "${targets[@]}"; do
  b=build/$t
  if [ ! -x "$b/bin/flashvars_image" ]; then
    echo "    $t: no $b/bin/flashvars_image"
    continue
  fi
  run=()
  [ -x "$b/qemu-run" ] && run=("$b/qemu-run")
  d=$(LD_PRELOAD=$PWD/$b/lib/libdevsim.so "${run[@]}" "$b/bin/flashvars_image") || d="(no digest: the program failed)"
  printf '    %-8s %s\n' "$t" "$d"
  digests+=("$d")
done
if [ ${#digests[@]} -gt 0 ] && [ "$(printf '%s\n' "${digests[@]}" | sort -u | wc -l)" -ne 1 ]; then
  echo "configuration images differ between architectures"
  result[digests]=FAILED
fi

# Stripped sizes of what goes onto the device.
if [ -d build/armhf ]; then
  echo "=== armhf stripped sizes (bytes)"
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  cmake --install build/armhf --prefix "$stage" >/dev/null
  total=0
  while IFS= read -r f; do
    case $(basename "$f") in devsim|libdevsim.so) continue ;; esac
    [ "$(head -c 2 "$f")" != "#!" ] || continue  # scripts (pinpanel-serve)
    arm-linux-gnueabihf-strip --strip-unneeded "$f"
    size=$(stat -c %s "$f")
    total=$((total + size))
    printf '    %-24s %8d\n' "${f#$stage/}" "$size"
  done < <(find "$stage/bin" "$stage/lib" -type f \( -perm -u+x -o -name '*.a' \) ! -name '*.pc' | sort)
  printf '    %-24s %8d\n' total "$total"
fi

status=0
for t in "${targets[@]}"; do
  echo "=== target $t: ${result[$t]}, ${took[$t]} s"
  [ "${result[$t]}" = passed ] || status=1
done
[ "${result[digests]:-}" != FAILED ] || status=1
exit $status
