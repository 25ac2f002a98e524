# What fieldkit's scripts need from Debian 12, and how each need is noticed.
#
# Sourced by the scripts: `ensure_packages PKG...` installs those of the
# named packages whose command (or file, or Python module) is missing, with
# sudo when not root; PKG@CHECK names the check itself (busybox-static@busybox:
# any busybox will do, and busybox-static is what a missing one brings). A need that is met by another package stays met: a
# working busybox-static is a busybox. Nothing is ever removed: apt-get runs
# with --no-remove, and stops rather than take a package away.
#
# Run directly, it is the setup step of a fresh machine or CI:
#   bash scripts/deps.sh            install what every script needs
#   bash scripts/deps.sh --check    list what is missing, install nothing

# How a package's presence is noticed: a command on PATH, a file (a glob
# matches when one file exists), or py:MODULE for Debian's python3.
declare -gA FIELDKIT_PACKAGE_CHECK=(
  [cmake]=cmake [ninja-build]=ninja [g++]=g++ [gcc]=gcc [make]=make [pkg-config]=pkg-config
  [libgtest-dev]=/usr/include/gtest/gtest.h [libgmock-dev]=/usr/include/gmock/gmock.h
  [googletest]=/usr/src/googletest/CMakeLists.txt [zlib1g-dev]=/usr/include/zlib.h
  [libc6-dev]=/usr/include/stdio.h [libbenchmark-dev]=/usr/include/benchmark/benchmark.h
  [busybox]=busybox [busybox-static]=static:busybox [socat]=socat [curl]=curl [iproute2]=ss
  [chromium]=chromium [chromium-driver]=chromedriver
  [python3]=/usr/bin/python3 [python3-selenium]=py:selenium [python3-serial]=py:serial
  [faketime]=faketime [picocom]=picocom [tmux]=tmux [lighttpd]=/usr/sbin/lighttpd [mini-httpd]=/usr/sbin/mini_httpd
  [clang]=clang++ [libclang-rt-dev]='/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
  [g++-arm-linux-gnueabihf]=arm-linux-gnueabihf-g++ [g++-powerpc-linux-gnu]=powerpc-linux-gnu-g++
  [qemu-user]=qemu-arm [qemu-system-x86]=qemu-system-x86_64 [cpio]=cpio [xz-utils]=xz
  [scdoc]=scdoc [mandoc]=mandoc [lintian]=lintian [dpkg-dev]=dpkg-shlibdeps
  [gnuplot-nox]=gnuplot [wrk]=wrk
)

# Building and running on the simulator, with the whole native suite (the
# browser test drives chromium; busybox, lighttpd, mini-httpd and python
# serve the web form; the serial tool's terminal runs under tmux).
FIELDKIT_BUILD_PACKAGES=(cmake ninja-build g++ gcc make pkg-config libgtest-dev libgmock-dev zlib1g-dev
  busybox-static@busybox socat curl iproute2 chromium chromium-driver python3 python3-selenium python3-serial faketime
  tmux lighttpd mini-httpd)
# The clang build and the fuzzer.
FIELDKIT_CLANG_PACKAGES=(clang libclang-rt-dev)
# The device targets: cross compilers, googletest's sources, qemu-user.
FIELDKIT_CROSS_PACKAGES=(g++-arm-linux-gnueabihf g++-powerpc-linux-gnu qemu-user googletest libc6-dev)
# Man pages, Debian packages and the kernel-driver check in a VM.
FIELDKIT_DOCS_PACKAGES=(scdoc mandoc)
FIELDKIT_PACKAGING_PACKAGES=(dpkg-dev lintian)
FIELDKIT_VM_PACKAGES=(qemu-system-x86 busybox-static cpio xz-utils)
# scripts/bench.sh on top of the build.
FIELDKIT_BENCH_PACKAGES=(libbenchmark-dev gnuplot-nox wrk python3)
FIELDKIT_ALL_PACKAGES=("${FIELDKIT_BUILD_PACKAGES[@]}" "${FIELDKIT_CLANG_PACKAGES[@]}"
  "${FIELDKIT_CROSS_PACKAGES[@]}" "${FIELDKIT_DOCS_PACKAGES[@]}" "${FIELDKIT_PACKAGING_PACKAGES[@]}"
  "${FIELDKIT_VM_PACKAGES[@]}" "${FIELDKIT_BENCH_PACKAGES[@]}")

# True when what CHECK names is there.
fieldkit_have() {
  local check=$1 f
  case $check in
    /*)
      for f in $check; do [ -e "$f" ] && return 0; done
      return 1 ;;
    py:*) /usr/bin/python3 -c "import ${check#py:}" 2>/dev/null ;;
    static:*)
      # A statically linked program (one that a bare initramfs can run).
      f=$(command -v "${check#static:}") || return 1
      ! LC_ALL=C ldd "$f" >/dev/null 2>&1 ;;
    *) command -v "$check" >/dev/null 2>&1 ;;
  esac
}

# The named packages whose need is not met, each once.
fieldkit_missing_packages() {
  local spec p check
  declare -A seen=()
  for spec in "$@"; do
    p=${spec%%@*}
    check=${FIELDKIT_PACKAGE_CHECK[$p]:-}
    [ "$p" = "$spec" ] || check=${spec#*@}
    [ -n "${seen[$spec]:-}" ] && continue
    seen[$spec]=1
    if [ -n "$check" ]; then
      fieldkit_have "$check" && continue
    else
      # A package without a known command or file: ask dpkg.
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && continue
    fi
    [ -n "${seen[pkg:$p]:-}" ] && continue
    seen[pkg:$p]=1
    echo "$p"
  done
}

ensure_packages() {
  local missing
  mapfile -t missing < <(fieldkit_missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps.sh: need root or sudo to install: ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  # Through env: sudo resets the environment, and debconf would ask questions.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends --no-remove "${missing[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case ${1:-} in
    "") ensure_packages "${FIELDKIT_ALL_PACKAGES[@]}" ;;
    --check)
      mapfile -t missing < <(fieldkit_missing_packages "${FIELDKIT_ALL_PACKAGES[@]}")
      if [ ${#missing[@]} -eq 0 ]; then echo "deps.sh: nothing missing"; else echo "missing: ${missing[*]}"; exit 1; fi ;;
    *) sed -n '3,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
fi
