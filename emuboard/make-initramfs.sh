#!/usr/bin/env bash
# Builds the emulated board's initramfs (an uncompressed newc cpio archive)
# from the Debian armhf packages that fetch-debian.sh unpacked and the
# cross-built fwinstall.
#
# Usage: emuboard/make-initramfs.sh CACHE KERNEL_PACKAGE USERLAND ARMHF_BUILD OUT [TREE]
#   USERLAND  full: dash as /bin/sh, coreutils and procps, busybox for the rest
#             busybox: busybox alone
#   ARMHF_BUILD  the cross build directory (upgrader/fwinstall, validator/treecheck)
#   TREE      also leaves the same files in this directory (replaced), the
#             board's root filesystem that emuboard/make-nand-root.sh puts on NAND
#
# Both userlands hold busybox, the kernel modules the board loads, the MTD
# tools, the libraries every program needs (those of treecheck too, which
# fwinstall unpacks at run time, but never SQLite: fwinstall installs it),
# the guest's /init and the stand-ins for systemctl and the service manager.
set -euo pipefail
cache=$1 kernel_package=$2 userland=$3 armhf_build=$4 out=$5 tree=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
triplet=arm-linux-gnueabihf
unpacked=$cache/unpacked

# Loaded by the guest's /init; their dependencies come along. UBI and UBIFS
# hold the root filesystem on NAND; UBIFS needs each compressor it knows
# (zstd, deflate) loaded before itself.
modules=(nandsim imx2_wdt gpio-mxc sdhci-esdhc-imx ubi ubifs zstd deflate)
# The library that only the upgrade package brings.
not_on_board=libsqlite3.so.0

case "$userland" in full|busybox) ;; *) echo "make-initramfs.sh: USERLAND is full or busybox" >&2; exit 2 ;; esac

root=$(mktemp -d "${TMPDIR:-/tmp}/emuboard-initramfs-XXXXXX")
trap 'rm -rf "$root"' EXIT

make_skeleton() {
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib,lib,etc,dev,proc,sys,run,root,var/log,tmp/ramdisk,results,newroot}
  chmod 1777 "$root/tmp"
}

# Every busybox applet as a link at its usual place, unless a real program
# already lies at that name somewhere on PATH.
install_busybox() {
  cp "$unpacked/busybox-static/bin/busybox" "$root/bin/busybox"
  local applet name
  while IFS= read -r applet; do
    name=$(basename "$applet")
    if [ -e "$root/bin/$name" ] || [ -e "$root/sbin/$name" ] ||
       [ -e "$root/usr/bin/$name" ] || [ -e "$root/usr/sbin/$name" ]; then
      continue
    fi
    ln -s /bin/busybox "$root/$applet"
  done < <(qemu-arm "$root/bin/busybox" --list-full)
}

# The programs of a package (its bin and sbin directories), as Debian lays them out.
install_programs_of() {
  local package=$1 dir
  for dir in bin sbin usr/bin usr/sbin; do
    [ -d "$unpacked/$package/$dir" ] || continue
    cp -a "$unpacked/$package/$dir/." "$root/$dir/"
  done
}

install_full_userland() {
  install_programs_of dash        # ships /bin/sh -> dash
  install_programs_of coreutils
  install_programs_of procps
}

library_dirs() {
  local package
  for package in "$unpacked"/*/; do
    for dir in lib/$triplet usr/lib/$triplet; do
      [ -d "$package$dir" ] && echo "$package$dir"
    done
  done
}

needed_libraries() {
  "$triplet-readelf" -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p'
}

# Copies the libraries that the ELF files under the board's root need,
# recursively, each under its soname at its Debian place.
install_libraries() {
  local -a dirs queue
  mapfile -t dirs < <(library_dirs)
  mapfile -t queue < <(find "$root" "$@" -type f)
  local file soname dir found
  declare -A done_names=()
  while [ "${#queue[@]}" -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while IFS= read -r soname; do
      [ -n "${done_names[$soname]:-}" ] && continue
      done_names[$soname]=1
      [ "$soname" = "$not_on_board" ] && continue
      found=
      for dir in "${dirs[@]}"; do
        if [ -e "$dir/$soname" ]; then found=$dir/$soname; break; fi
      done
      if [ -z "$found" ]; then
        echo "make-initramfs.sh: no package in $unpacked has $soname (needed by $file)" >&2
        exit 1
      fi
      local place=${found#"$unpacked"/*/}
      mkdir -p "$root/$(dirname "$place")"
      cp -L "$found" "$root/$place"
      queue+=("$root/$place")
    done < <(needed_libraries "$file")
  done
  ln -s "$triplet/ld-linux-armhf.so.3" "$root/lib/ld-linux-armhf.so.3"
}

# The modules and, recursively, what they depend on, with a modules.dep for
# busybox modprobe. As in depmod's, a module's line lists every module it
# needs, directly or not, so that loading them from the last to the first
# loads each one after what it needs.
declare -A module_path=() module_depends=()

copy_module() {
  local name=$1 from=$2 to=$3 file
  [ -n "${module_path[$name]:-}" ] && return 0
  file=$(cd "$from" && find kernel -name "$name.ko" -o -name "${name//-/_}.ko" | head -n 1)
  [ -n "$file" ] || { echo "make-initramfs.sh: no module $name in $kernel_package" >&2; exit 1; }
  module_path[$name]=$file
  module_depends[$name]=$("$triplet-readelf" -p .modinfo "$from/$file" | sed -n 's/.*depends=//p')
  mkdir -p "$to/$(dirname "$file")"
  cp "$from/$file" "$to/$file"
  local dependency
  for dependency in ${module_depends[$name]//,/ }; do copy_module "$dependency" "$from" "$to"; done
}

# The modules that `name` needs, each after those it needs itself.
load_order() {
  local dependency
  for dependency in ${module_depends[$1]//,/ }; do
    load_order "$dependency"
    echo "$dependency"
  done
}

install_modules() {
  local version=${kernel_package#linux-image-}
  local from="$unpacked/$kernel_package/lib/modules/$version"
  local to="$root/lib/modules/$version"
  local name
  for name in "${modules[@]}"; do copy_module "$name" "$from" "$to"; done
  for name in "${!module_path[@]}"; do
    local line="${module_path[$name]}:" needed
    # Reversed and without repeats: the first to load comes last.
    while IFS= read -r needed; do
      line+=" ${module_path[$needed]}"
    done < <(load_order "$name" | awk '!seen[$0]++' | tac)
    echo "$line"
  done | LC_ALL=C sort > "$to/modules.dep"
}

install_guest_files() {
  install -m 0755 "$here/guest/init" "$root/init"
  install -D -m 0644 "$here/guest/nand-root.sh" "$root/lib/emuboard/nand-root.sh"
  install -D -m 0644 "$here/guest/power-cut.sh" "$root/lib/emuboard/power-cut.sh"
  install -m 0755 "$here/guest/systemctl" "$root/usr/bin/systemctl"
  install -m 0755 "$here/guest/service-manager" "$root/usr/sbin/service-manager"
  install -m 0755 "$here/guest/wdog" "$root/tmp/wdog"
  install -m 0755 "$armhf_build/upgrader/fwinstall" "$root/usr/bin/fwinstall"
  install_programs_of mtd-utils
  echo "$userland" > "$root/etc/emuboard-userland"
}

make_skeleton
[ "$userland" = full ] && install_full_userland
install_guest_files
install_busybox
install_modules
install_libraries "$armhf_build/validator/treecheck"
mkdir -p "$(dirname "$out")"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$out.part"
mv "$out.part" "$out"
if [ -n "$tree" ]; then
  rm -rf "$tree" && mkdir -p "$(dirname "$tree")"
  cp -a "$root" "$tree"
fi
