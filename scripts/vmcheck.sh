#!/usr/bin/env bash
# The VM check: the libraries against a real Linux kernel's drivers, in one
# qemu VM (TCG) with Debian's amd64 kernel, its 8250 UARTs as /dev/ttyM0 and
# /dev/ttyM1 (far ends: unix sockets held by vmcheck/host/run_vm.py) and
# mtdram as /dev/mtd5. Prints one line per case and ends with
# "N passed, N failed"; exits non-zero when any counted case failed.
#
# usage: scripts/vmcheck.sh               the whole check: cmake --workflow --preset vm
#        scripts/vmcheck.sh GUEST PREFIX WORK
#   as the vm test runs it: GUEST is the guest program (vmcheck/guest, built
#   against the installed tree PREFIX), WORK the scratch directory. The
#   kernel package is fetched once into $VMCHECK_CACHE
#   (default ${XDG_CACHE_HOME:-~/.cache}/fieldkit/vmcheck).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || exec cmake --workflow --preset vm
guest=$1 prefix=$2 work=$3
# The installed programs the cases run, copied with their shared libraries.
programs=(bin/portloop bin/flashvars bin/sio bin/devsim lib/libdevsim-record.so)
. scripts/deps.sh
cache=${VMCHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fieldkit/vmcheck}
start=$SECONDS
die() { echo "vmcheck: $*" >&2; echo "0 passed, 1 failed"; exit 1; }
trap 'die "setup failed at line $LINENO"' ERR
missing=$(fieldkit_missing_packages "${FIELDKIT_VM_PACKAGES[@]}" python3)
[ -z "$missing" ] || die "missing Debian packages: $missing"

# The kernel package that linux-image-amd64 points at, fetched once into the
# cache with apt-get download (no root needed) and unpacked with dpkg-deb.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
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

# Package lists that are missing or older than the archive name no kernel, or
# one that is gone: then update them once and ask again.
pkg=$(kernel_package)
if [ -z "$pkg" ] || ! fetch_deb "$pkg" "$cache/$pkg"; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  pkg=$(kernel_package)
  [ -n "$pkg" ] || die "no kernel package behind linux-image-amd64 in the package lists"
  fetch_deb "$pkg" "$cache/$pkg" || die "apt-get download $pkg failed"
fi
# Kernels that the archive has since replaced are of no more use.
for old in "$cache"/linux-image-* "$cache"/debs/linux-image-*; do
  case $(basename "$old") in "$pkg" | "${pkg}_"*) ;; *) rm -rf "$old" ;; esac
done
kernel=$(ls "$cache/$pkg"/boot/vmlinuz-* | head -n 1)
modules=$(ls -d "$cache/$pkg"/lib/modules/* | head -n 1)/kernel/drivers/mtd
echo "vmcheck: kernel $kernel"

# A static busybox for the initramfs. busybox-static conflicts with the
# busybox package that the rest of the setup installs, so when the busybox
# on the PATH is not static, unpack busybox-static into the cache instead.
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  fetch_deb busybox-static "$cache/busybox-static" || die "apt-get download busybox-static failed"
  busybox=$cache/busybox-static/bin/busybox
fi

rootfs=$work/initramfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,lib/modules}
cp "$busybox" "$rootfs/bin/busybox"
cp vmcheck/guest/init "$rootfs/init"
chmod +x "$rootfs/init"
cp "$guest" "$rootfs/bin/vmcheck"
for program in "${programs[@]}"; do
  cp "$prefix/$program" "$rootfs/$program"
  for lib in $(ldd "$prefix/$program" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$lib")"
    cp -L "$lib" "$rootfs$lib"
  done
done
# The example sio_command, recorded in the guest with devsim record; the
# host replays the recording on devsim with it and with a copy that sends
# another command.
cc=${CC:-cc}
"$cc" -std=gnu11 -O2 -I "$prefix/include" examples/sio_command.c "$prefix/lib/libsio.a" -lpthread -o "$work/sio_command"
sed 's/"AT\\r", 3, 2000) != 3/"ATI\\r", 4, 2000) != 4/' examples/sio_command.c >"$work/sio_command_changed.c"
cmp -s examples/sio_command.c "$work/sio_command_changed.c" && die "examples/sio_command.c no longer sends AT as this copy expects"
"$cc" -std=gnu11 -O2 -I "$prefix/include" "$work/sio_command_changed.c" "$prefix/lib/libsio.a" -lpthread \
  -o "$work/sio_command_changed"
cp "$work/sio_command" "$rootfs/bin/"
for lib in $(ldd "$work/sio_command" | grep -o '/[^ ]*'); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
for m in mtd devices/mtdram; do
  ko=$(ls "$modules/$m".ko* | head -n 1)
  case $ko in
    *.xz) xz -dc "$ko" >"$rootfs/lib/modules/$(basename "$m").ko" ;;
    *.zst) command -v zstd >/dev/null || die "missing Debian package: zstd"
           zstd -dc "$ko" >"$rootfs/lib/modules/$(basename "$m").ko" ;;
    *) cp "$ko" "$rootfs/lib/modules/" ;;
  esac
done
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

echo "vmcheck: booting (setup took $((SECONDS - start)) s; console log: $work/console.log)"
trap - ERR
exec python3 vmcheck/host/run_vm.py --kernel "$kernel" --initrd "$work/initramfs.gz" \
  --boot-timeout "${VMCHECK_BOOT_TIMEOUT:-60}" --timeout "${VMCHECK_TIMEOUT:-200}" \
  --log "$work/console.log" \
  --devsim "$prefix/bin/devsim" --replay-program "$work/sio_command" \
  --changed-program "$work/sio_command_changed" --recording "$work/sio_command.rec"
