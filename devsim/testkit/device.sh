# Sourced by the script tests: a simulated device of the test's own, as
# SimDevice gives the C++ tests. Needs DEVSIM_TOOL, which ctest sets.

# A script whose device program must run under the preload cannot run in a
# cross build: the preload cannot follow a program into the emulator.
skip_under_emulator() {
  if [ -n "${FIELDKIT_EMULATOR:-}" ]; then
    echo "SKIP: cross build"
    exit 77
  fi
}

# device_up [UP ARGS...]: brings up a device in a fresh directory $work
# (named in DEVSIM_DIR), taken down and removed when the script exits; the
# tool is $devsim.
device_up() {
  work=$(mktemp -d)
  export DEVSIM_DIR="$work/device"
  devsim=$DEVSIM_TOOL
  trap '"$devsim" down >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  "$devsim" up "$@" >/dev/null
}
