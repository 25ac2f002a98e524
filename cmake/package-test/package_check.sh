#!/usr/bin/env bash
# The checks of fieldkit's Debian packages as a user meets them, one case a
# call; OUT is an architecture's directory (its .deb files, and each package
# unpacked with dpkg-deb -x into OUT/PACKAGE).
#   package_check.sh make OUT BUILD [TOOLCHAIN]
#       cpack -G DEB in the build tree BUILD; with a toolchain file, BUILD is
#       first configured (Release, tests off) and built for that target
#   package_check.sh CASE OUT PACKAGE ARCH, CASE one of
#       files     the files the installed-file list gives it, no others
#       control   its architecture; Depends covers the newest glibc symbol used
#       programs  built for ARCH, stripped, each program with its man page
#       man       its man pages lint clean
#   package_check.sh lintian OUT            no lintian errors (warnings shown)
#   package_check.sh consumer OUT CC [TOOLCHAIN]
#                                           the C consumer against the unpacked
#                                           fieldkit-dev; run on the unpacked
#                                           devsim when there is one
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
verb=$1 out=$2
shift 2

case_make() {
  local build=$1 toolchain=${2:-}
  . "$src/scripts/deps.sh"
  local missing
  missing=$(fieldkit_missing_packages cmake ninja-build dpkg-dev scdoc mandoc lintian)
  [ -z "$missing" ] || { echo "FAILED: missing Debian packages: $missing"; exit 1; }
  if [ -n "$toolchain" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
    cmake --build "$build"
  fi
  rm -rf "$out"
  mkdir -p "$out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" ||
    { cat "$out/cpack.log"; exit 1; }
  rm -rf "$out/_CPack_Packages"
  # The build type names a file of the CMake package.
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | tr '[:upper:]' '[:lower:]' >"$out/config"
  local deb
  for deb in "$out"/*.deb; do
    dpkg-deb -x "$deb" "$out/$(dpkg-deb -f "$deb" Package)"
    echo "made $(basename "$deb")"
  done
}

deb_of() { ls "$out/$1"_*.deb; }
# The ELF files of a package, programs and shared libraries.
elves() { find "$out/$1/usr/bin" "$out/$1/usr/lib" -type f ! -name '*.a' 2>/dev/null |
          while read -r f; do readelf -h "$f" >/dev/null 2>&1 && echo "$f"; done; }

case_files() {
  local component=${1#fieldkit-}
  bash "$src/cmake/installed-tree/tree_matches.sh" "$out/$1" usr/ "$(cat "$out/config")" "$component"
}

case_control() {
  local pkg=$1 arch=$2 info need dep
  info=$(dpkg-deb -f "$(deb_of "$pkg")" Package Architecture Depends)
  grep -qx "Architecture: $arch" <<<"$info" || { echo "control says: $info"; exit 1; }
  echo "Architecture: $arch"
  [ -n "$(elves "$pkg")" ] || return 0
  need=$(elves "$pkg" | xargs readelf -V --wide | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  dep=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$info")
  [ -n "$dep" ] || { echo "programs, but no libc6 version in Depends: $info"; exit 1; }
  [ "$(printf '%s\n' "$need" "$dep" | sort -V | tail -1)" = "$dep" ] ||
    { echo "needs glibc $need, Depends says libc6 (>= $dep)"; exit 1; }
  echo "Depends libc6 (>= $dep) covers the newest glibc symbol used ($need)"
}

case_programs() {
  local pkg=$1 arch=$2 want f machine bad="" count=0
  case $arch in
    amd64) want="Advanced Micro Devices X86-64" ;;
    armhf) want="ARM" ;;
  esac
  for f in $(elves "$pkg"); do
    count=$((count + 1))
    machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = "$want" ] || bad+=" ${f#"$out/"} ($machine)"
    [ "$arch" != armhf ] || readelf -h "$f" | grep -q 'hard-float ABI' || bad+=" ${f#"$out/"} (not hard-float)"
    ! readelf -S "$f" | grep -q '\.debug_info' || bad+=" ${f#"$out/"} (not stripped)"
    printf '  %-28s %8d bytes\n' "${f#"$out/$pkg/"}" "$(stat -c %s "$f")"
  done
  [ -z "$bad" ] || { echo "not as built for $arch:$bad"; exit 1; }
  [ "$count" -gt 0 ] || { echo "no programs"; exit 1; }
  echo "$count programs and libraries built for $want$([ "$arch" != armhf ] || echo ' (hard-float)'), stripped"
  for f in "$out/$pkg"/usr/bin/*; do
    [ -e "$out/$pkg/usr/share/man/man1/$(basename "$f").1.gz" ] || bad+=" $(basename "$f")"
  done
  [ -z "$bad" ] || { echo "programs without a man page:$bad"; exit 1; }
  echo "every program in usr/bin has its man page"
}

case_man() {
  local pages=() f
  [ -d "$out/$1/usr/share/man" ] || { echo "no man pages"; exit 1; }
  pages_dir=$(mktemp -d)
  trap 'rm -rf "$pages_dir"' EXIT
  for f in "$out/$1"/usr/share/man/man*/*.gz; do
    gzip -dc "$f" >"$pages_dir/$(basename "$f" .gz)"
    pages+=("$pages_dir/$(basename "$f" .gz)")
  done
  bash "$src/man/lint.sh" "${pages[@]}"
}

case_lintian() {
  local report rc
  report=$(lintian --fail-on error "$out"/*.deb 2>&1 | grep -v 'running with root privileges')
  rc=${PIPESTATUS[0]}
  [ -z "$report" ] || echo "$report"
  [ "$rc" -eq 0 ] && ! grep -q '^E:' <<<"$report" || { echo "lintian reports errors"; exit 1; }
  echo "no errors ($(grep -c '^W:' <<<"$report") warnings)"
}

case_consumer() {
  local cc=$1 toolchain=${2:-} devsim=
  [ -n "$toolchain" ] || devsim=$out/fieldkit-devsim/usr/bin/devsim
  bash "$src/cmake/installed-tree/build_consumer.sh" "$out/fieldkit-dev/usr" \
    "$src/cmake/installed-tree/consumer" "$cc" "$toolchain" "" "$devsim"
}

"case_$verb" "$@"
