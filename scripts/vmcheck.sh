#!/usr/bin/env bash
# Checks the libraries against a real Linux kernel's drivers: one qemu VM
# (TCG) with Debian's amd64 kernel, its 8250 UARTs as /dev/ttyM0 and
# /dev/ttyM1 (far ends: unix sockets held by vmcheck/host/run_vm.py) and
# mtdram as /dev/mtd5. The guest programs in vmcheck/guest/ are linked
# statically against an installed fieldkit tree.
#
# Prints one line per case and ends with "N passed, N failed"; exits
# non-zero when any counted case failed. Needs the package archive only for
# its setup: the kernel package is cached in $VMCHECK_CACHE
# (default ${XDG_CACHE_HOME:-~/.cache}/fieldkit/vmcheck).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh

work=$root/build/vmcheck
cache=${VMCHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fieldkit/vmcheck}
jobs=${FIELDKIT_JOBS:-$(nproc)}
start=$SECONDS

step() { echo "=== vmcheck: $*"; }
# quietly LOG CMD...: runs CMD with its output in LOG, shown only if it fails.
quietly() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; die "failed: $* (whole output in $log)"; }
}
die() { echo "vmcheck: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
# A setup step that fails still ends the stage with its closing line.
trap 'echo "vmcheck: setup failed at line $LINENO" >&2; echo "0 passed, 1 failed"' ERR

step "packages"
ensure_packages qemu-system-x86 cpio xz-utils python3 gcc libc6-dev cmake ninja-build g++

# The kernel package that linux-image-amd64 points at, fetched once into the
# cache with apt-get download (no root needed) and unpacked with dpkg-deb.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)

fetch_deb() {  # fetch_deb PACKAGE DIR: unpacks PACKAGE's .deb into DIR once
  local pkg=$1 dir=$2
  [ -f "$dir/.unpacked" ] && return 0
  mkdir -p "$cache/debs"
  if ! ls "$cache/debs/${pkg}_"*.deb >/dev/null 2>&1; then
    (cd "$cache/debs" && apt-get download "$pkg" >download.log 2>&1) ||
      { cat "$cache/debs/download.log" >&2; return 1; }
  fi
  # Called as a condition, where set -e does not act: every step says so itself.
  rm -rf "$dir" && mkdir -p "$dir" || return 1
  dpkg-deb -x "$(ls "$cache/debs/${pkg}_"*.deb | tail -n 1)" "$dir" || return 1
  touch "$dir/.unpacked"
}

step "kernel"
# Package lists that are missing or older than the archive name no kernel, or
# one that is gone: then update them once and ask again.
pkg=$(kernel_package)
if [ -z "$pkg" ] || ! fetch_deb "$pkg" "$cache/$pkg"; then
  "${sudo[@]}" apt-get update -q
  pkg=$(kernel_package)
  [ -n "$pkg" ] || die "no kernel package behind linux-image-amd64 in the package lists"
  fetch_deb "$pkg" "$cache/$pkg" || die "apt-get download $pkg failed"
fi
# Kernels that the archive has since replaced are of no more use.
for old in "$cache"/linux-image-* "$cache"/debs/linux-image-*; do
  case $(basename "$old") in "$pkg" | "${pkg}_"*) ;; *) rm -rf "$old" ;; esac
done
kdir=$cache/$pkg
kernel=$(ls "$kdir"/boot/vmlinuz-* | head -n 1)
modules=$(ls -d "$kdir"/lib/modules/* | head -n 1)/kernel/drivers/mtd
echo "$pkg: $kernel"

# A static busybox for the initramfs. busybox-static conflicts with the
# busybox package that the rest of the setup installs, so when the busybox
# on the PATH is not static, unpack busybox-static into the cache instead.
step "busybox"
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  fetch_deb busybox-static "$cache/busybox-static" || die "apt-get download busybox-static failed"
  busybox=$cache/busybox-static/bin/busybox
fi
echo "$busybox"

step "build and install fieldkit"
mkdir -p "$work"
quietly "$work/build.log" cmake -S . -B "$work/fieldkit" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIELDKIT_TESTS=OFF
quietly "$work/build.log" cmake --build "$work/fieldkit" -j "$jobs"
prefix=$work/prefix
rm -rf "$prefix"
quietly "$work/build.log" cmake --install "$work/fieldkit" --prefix "$prefix"

step "guest programs"
rootfs=$work/initramfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,lib/modules}
"${CC:-cc}" -static -std=gnu11 -O2 -Wall -Wextra -Werror -I "$prefix/include" \
  vmcheck/guest/*.c "$prefix/lib/libsio.a" "$prefix/lib/libflashvars.a" "$prefix/lib/libdio.a" \
  -lpthread -o "$rootfs/bin/vmcheck"
# portloop as installed, with the shared libraries it was linked with.
cp "$prefix/bin/portloop" "$rootfs/bin/"
# devsim record with its preload, and the example sio_command to record; the
# host replays the recording on devsim with it and with a copy that sends
# another command.
"${CC:-cc}" -std=gnu11 -O2 -I "$prefix/include" examples/sio_command.c "$prefix/lib/libsio.a" -lpthread \
  -o "$work/sio_command"
sed 's/"AT\\r", 3, 2000) != 3/"ATI\\r", 4, 2000) != 4/' examples/sio_command.c >"$work/sio_command_changed.c"
cmp -s examples/sio_command.c "$work/sio_command_changed.c" && die "examples/sio_command.c no longer sends AT as this copy expects"
"${CC:-cc}" -std=gnu11 -O2 -I "$prefix/include" "$work/sio_command_changed.c" "$prefix/lib/libsio.a" -lpthread \
  -o "$work/sio_command_changed"
cp "$prefix/bin/devsim" "$prefix/bin/flashvars" "$work/sio_command" "$rootfs/bin/"
cp "$prefix/lib/libdevsim-record.so" "$rootfs/lib/"
for prog in "$prefix/bin/portloop" "$prefix/bin/flashvars" "$prefix/bin/devsim" "$work/sio_command" "$prefix/lib/libdevsim-record.so"; do
  for lib in $(ldd "$prog" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
done
# The sio tool as installed, the same way.
cp "$prefix/bin/sio" "$rootfs/bin/"
for lib in $(ldd "$prefix/bin/sio" | grep -o '/[^ ]*'); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done

step "initramfs"
cp "$busybox" "$rootfs/bin/busybox"
cp vmcheck/guest/init "$rootfs/init"
chmod +x "$rootfs/init"
for m in mtd devices/mtdram; do
  ko=$(ls "$modules/$m".ko* | head -n 1)
  case $ko in
    *.xz) xz -dc "$ko" >"$rootfs/lib/modules/$(basename "$m").ko" ;;
    *.zst) command -v zstd >/dev/null || ensure_packages zstd; zstd -dc "$ko" >"$rootfs/lib/modules/$(basename "$m").ko" ;;
    *) cp "$ko" "$rootfs/lib/modules/" ;;
  esac
done
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

step "boot (setup took $((SECONDS - start)) s; console log: $work/console.log)"
trap - ERR
exec python3 vmcheck/host/run_vm.py --kernel "$kernel" --initrd "$work/initramfs.gz" \
  --boot-timeout "${VMCHECK_BOOT_TIMEOUT:-60}" --timeout "${VMCHECK_TIMEOUT:-200}" \
  --log "$work/console.log" \
  --devsim "$prefix/bin/devsim" --replay-program "$work/sio_command" \
  --changed-program "$work/sio_command_changed" --recording "$work/sio_command.rec"
