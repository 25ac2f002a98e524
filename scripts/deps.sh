# Sourced by the scripts: installs Debian packages that are missing, with
# sudo when not root.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  # Through env: sudo resets the environment, and debconf would ask questions.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building and running on the simulator needs.
FIELDKIT_BUILD_PACKAGES=(cmake ninja-build g++ gcc make pkg-config libgtest-dev libgmock-dev
  busybox socat curl chromium nodejs zlib1g-dev clang libclang-rt-dev)
# What scripts/bench.sh needs on top.
FIELDKIT_BENCH_PACKAGES=(libbenchmark-dev gnuplot-nox wrk python3 busybox socat)
# What scripts/cross.sh needs on top: the device compilers and qemu-user.
FIELDKIT_CROSS_PACKAGES=(g++-arm-linux-gnueabihf g++-powerpc-linux-gnu qemu-user googletest libc6-dev)
