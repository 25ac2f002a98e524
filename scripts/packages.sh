#!/usr/bin/env bash
# Builds fieldkit's Debian packages and checks them as a user would meet them:
#   PC (amd64):      fieldkit-dev, fieldkit-devsim
#   device (armhf):  fieldkit-dev, fieldkit-tools
# Each package is unpacked with dpkg-deb -x and its files are compared with
# the list it must hold; its programs must be built for its architecture; its
# man pages must lint clean; the C consumer is built and run on the simulator
# against the unpacked amd64 fieldkit-dev (and fieldkit-devsim), and built
# against the unpacked armhf fieldkit-dev; lintian must report no errors.
# Exits non-zero when any check fails.
#
# usage: scripts/packages.sh
#   FIELDKIT_PACKAGE_ARCHS="amd64 armhf" (default) picks the builds;
#   the trees are build/pkg-<arch>, the packages build/pkg-<arch>/*.deb.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${FIELDKIT_JOBS:-6}
# The switch that leaves the tests out: CTest's BUILD_TESTING, or
# FIELDKIT_TESTS in a tree from before it.
notests=-DBUILD_TESTING=OFF
grep -q 'include(CTest)' CMakeLists.txt || notests=-DFIELDKIT_TESTS=OFF
archs=(${FIELDKIT_PACKAGE_ARCHS:-amd64 armhf})

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { echo "packages: $1: $2"; passed=$((passed + 1)); }
fail() { echo "packages: $1: FAILED: $2"; failed=$((failed + 1)); }

# ---- What each package must hold (paths below the package root).
doc_files() { echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.gz"; }
# The command-line tools in tools/: one source each, each with its page.
tool_names() {
  local f
  for f in tools/*.cpp; do
    [ -e "$f" ] || continue
    f=$(basename "$f" .cpp)
    [ "$f" = tool_common ] || echo "$f"
  done
}
expected_files() {
  local pkg=$1 f
  case $pkg in
    fieldkit-dev)
      for f in sio dio flashvars; do
        echo "usr/include/$f.h usr/lib/lib$f.a usr/lib/pkgconfig/$f.pc usr/share/man/man3/$f.3.gz"
      done
      echo usr/lib/cmake/fieldkit/{fieldkitConfig,fieldkitConfigVersion,fieldkitTargets,fieldkitTargets-release}.cmake
      ;;
    fieldkit-devsim)
      echo "usr/bin/devsim usr/bin/rxtally usr/lib/libdevsim.so"
      echo "usr/share/man/man1/devsim.1.gz usr/share/man/man1/rxtally.1.gz"
      ;;
    fieldkit-tools)
      echo "usr/bin/portloop usr/bin/pinpanel-serve usr/lib/cgi-bin/pinpanel.cgi usr/lib/cgi-bin/pinstate.cgi"
      echo "usr/share/pinpanel/live.html"
      echo "usr/share/man/man1/portloop.1.gz usr/share/man/man1/pinpanel-serve.1.gz usr/share/man/man8/pinpanel.cgi.8.gz"
      for f in $(tool_names); do echo "usr/bin/$f"; done
      for f in tools/*.1.scd; do
        [ -e "$f" ] && echo "usr/share/man/man1/$(basename "$f" .scd).gz"
      done
      ;;
  esac
  doc_files "$pkg"
}

# ---- Build one architecture's tree and its packages.
build_packages() {
  local arch=$1 dir=build/pkg-$1 args=()
  [ "$arch" = amd64 ] || args=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$arch.cmake")
  echo "packages: $arch: configuring and building $dir (Release, tests off)"
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$notests" \
         "${args[@]}" >"$work/$arch-configure.log" 2>&1 ||
     ! cmake --build "$dir" -j "$jobs" >"$work/$arch-build.log" 2>&1; then
    fail "$arch" "the build failed"
    tail -20 "$work/$arch-configure.log" "$work/$arch-build.log" 2>/dev/null
    return 1
  fi
  rm -f "$dir"/*.deb
  if ! (cd "$dir" && cpack -G DEB) >"$work/$arch-cpack.log" 2>&1; then
    fail "$arch" "cpack -G DEB failed"
    tail -20 "$work/$arch-cpack.log"
    return 1
  fi
  pass "$arch" "cpack -G DEB made $(cd "$dir" && echo *.deb)"
}

# ---- Unpack one package and check its files, architecture and pages.
check_package() {
  local arch=$1 pkg=$2 deb
  deb=$(ls build/pkg-"$arch"/"$pkg"_*_"$arch".deb 2>/dev/null | head -1)
  if [ -z "$deb" ]; then
    fail "$pkg ($arch)" "no package was made"
    return 1
  fi
  local root=$work/root-$arch-$pkg
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  local info
  info=$(dpkg-deb -f "$deb" Package Architecture Depends)
  if ! grep -qx "Architecture: $arch" <<<"$info"; then
    fail "$pkg ($arch)" "control says $(grep Architecture <<<"$info")"
  fi

  (cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/$pkg-$arch.have"
  expected_files "$pkg" | tr ' ' '\n' | grep -v '^$' | sort >"$work/$pkg-$arch.want"
  local missing extra
  missing=$(comm -13 "$work/$pkg-$arch.have" "$work/$pkg-$arch.want")
  extra=$(comm -23 "$work/$pkg-$arch.have" "$work/$pkg-$arch.want")
  if [ -n "$missing$extra" ]; then
    fail "$pkg ($arch)" "files differ from the list${missing:+; missing: $(echo $missing)}${extra:+; unexpected: $(echo $extra)}"
  else
    pass "$pkg ($arch)" "unpacked with dpkg-deb -x: the $(wc -l <"$work/$pkg-$arch.want") files it must hold, no others"
  fi

  # Every program in bin/ has its page in section 1.
  local nopage=""
  for f in "$root"/usr/bin/*; do
    [ -e "$f" ] || continue
    [ -e "$root/usr/share/man/man1/$(basename "$f").1.gz" ] || nopage+=" $(basename "$f")"
  done
  if [ -n "$nopage" ]; then
    fail "$pkg ($arch)" "programs without a man page:$nopage"
  elif [ -d "$root/usr/bin" ]; then
    pass "$pkg ($arch)" "every program in usr/bin has its man page"
  fi

  # Programs and libraries for the package's machine, stripped.
  local machine want_machine f bad=""
  case $arch in
    amd64) want_machine="Advanced Micro Devices X86-64" ;;
    armhf) want_machine="ARM" ;;
    *) want_machine="" ;;
  esac
  local elves=0
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    elves=$((elves + 1))
    machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = "$want_machine" ] || bad+=" ${f#"$root"/} ($machine)"
    if [ "$arch" = armhf ] && ! readelf -h "$f" | grep -q 'hard-float ABI'; then
      bad+=" ${f#"$root"/} (not hard-float)"
    fi
    readelf -S "$f" | grep -q '\.debug_info' && bad+=" ${f#"$root"/} (not stripped)"
  done < <(find "$root/usr/bin" "$root/usr/lib" -type f ! -name '*.a' 2>/dev/null)
  if [ -n "$bad" ]; then
    fail "$pkg ($arch)" "programs not as built for $arch:$bad"
  elif [ $elves -gt 0 ]; then
    local abi=""
    [ "$arch" = armhf ] && abi=" (hard-float)"
    pass "$pkg ($arch)" "$elves programs and libraries built for $want_machine$abi, stripped"
  fi

  # The newest glibc symbol version the programs use is within the Depends.
  if [ $elves -gt 0 ]; then
    local need dep
    need=$(find "$root/usr/bin" "$root/usr/lib" -type f ! -name '*.a' -exec readelf -V --wide {} + 2>/dev/null |
           grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
    dep=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$info")
    if [ -z "$dep" ]; then
      fail "$pkg ($arch)" "has programs but no libc6 version in Depends ($info)"
    elif [ "$(printf '%s\n' "$need" "$dep" | sort -V | tail -1)" != "$dep" ]; then
      fail "$pkg ($arch)" "needs glibc $need, Depends says libc6 (>= $dep)"
    else
      pass "$pkg ($arch)" "Depends libc6 (>= $dep) covers the newest glibc symbol used ($need)"
    fi
  fi

  # Man pages, as installed.
  local pages=()
  for f in "$root"/usr/share/man/man*/*.gz; do
    [ -e "$f" ] || continue
    gzip -dc "$f" >"$work/$(basename "$f" .gz)"
    pages+=("$work/$(basename "$f" .gz)")
  done
  if [ ${#pages[@]} -gt 0 ]; then
    if bash man/lint.sh "${pages[@]}" >"$work/lint.log"; then
      pass "$pkg ($arch)" "${#pages[@]} man pages lint clean with mandoc"
    else
      fail "$pkg ($arch)" "man pages do not lint clean: $(grep -v ': clean$' "$work/lint.log")"
    fi
  fi
}

# ---- lintian over one architecture's packages: warnings are shown, errors fail.
run_lintian() {
  local arch=$1 out
  out=$(lintian --fail-on error build/pkg-"$arch"/*.deb 2>&1 | grep -v 'running with root privileges')
  local rc=${PIPESTATUS[0]}
  [ -n "$out" ] && sed 's/^/packages: lintian: /' <<<"$out"
  if [ "$rc" -ne 0 ] || grep -q '^E:' <<<"$out"; then
    fail "lintian ($arch)" "reports errors"
  else
    pass "lintian ($arch)" "no errors ($(grep -c '^W:' <<<"$out") warnings)"
  fi
}

# ---- The C consumer against the unpacked fieldkit-dev.
consumer() {
  local arch=$1 dev=$work/root-$1-fieldkit-dev/usr log=$work/consumer-$1.log
  [ -d "$dev" ] || return 0
  if [ "$arch" = amd64 ]; then
    local devsim=$work/root-amd64-fieldkit-devsim/usr/bin/devsim
    if bash cmake/consumer-test/build_consumer.sh "$dev" "$src/cmake/consumer-test/consumer" cc "" "" "$devsim" \
         >"$log" 2>&1; then
      pass "consumer (amd64)" "built with CMake and pkg-config against the unpacked fieldkit-dev, ran on the unpacked devsim: $(tail -1 "$log")"
    else
      fail "consumer (amd64)" "$(tail -5 "$log")"
    fi
  else
    local triple
    triple=$(sed -n 's/^set(FIELDKIT_TARGET_TRIPLE \(.*\))$/\1/p' "cmake/toolchains/$arch.cmake")
    if bash cmake/consumer-test/build_consumer.sh "$dev" "$src/cmake/consumer-test/consumer" "$triple-gcc" \
         "$src/cmake/toolchains/$arch.cmake" >"$log" 2>&1; then
      pass "consumer ($arch)" "built with CMake and $triple-gcc + pkg-config against the unpacked fieldkit-dev"
    else
      fail "consumer ($arch)" "$(tail -5 "$log")"
    fi
  fi
}

# The commands the stage needs, each with the Debian package that has it.
missing=""
need() { command -v "$1" >/dev/null || missing+=" $1 ($2)"; }
need cmake cmake; need ninja ninja-build; need cpack cmake; need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev; need lintian lintian; need mandoc mandoc; need scdoc scdoc
need readelf binutils; need pkg-config pkg-config; need cc gcc
for arch in "${archs[@]}"; do
  [ "$arch" = armhf ] && need arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
done
if [ -n "$missing" ]; then
  echo "packages: FAILED: missing commands:$missing"
  exit 1
fi

echo "packages: tools in tools/ that fieldkit-tools must carry: $(tool_names | tr '\n' ' ')"
for arch in "${archs[@]}"; do
  build_packages "$arch" || continue
  if [ "$arch" = amd64 ]; then pkgs=(fieldkit-dev fieldkit-devsim); else pkgs=(fieldkit-dev fieldkit-tools); fi
  for pkg in "${pkgs[@]}"; do check_package "$arch" "$pkg"; done
  run_lintian "$arch"
  consumer "$arch"
done

echo "packages: $passed passed, $failed failed"
[ $failed -eq 0 ]
