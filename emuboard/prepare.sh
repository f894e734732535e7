#!/usr/bin/env bash
# Prepares everything the emulated board's runs take, in WORK:
#   cache/                    the Debian armhf packages, downloaded and unpacked
#   zImage                    Debian's armhf multi-platform kernel
#   board-30.dtb, board-32.dtb  the device trees of the two board types from
#                             that kernel package (imx6ull-14x14-evk for
#                             kestraA, imx6ul-14x14-evk for kestraB)
#   initramfs-full.cpio, initramfs-busybox.cpio  the two userlands
#   firmware/rootfs           the sample root filesystem (version 2)
#   firmware-old/rootfs       version 1, the old firmware the board runs
#   old-filesystem.db         its filesystem database
#   nand-root-full.ubifs, nand-root-busybox.ubifs  the board's root
#                             filesystem on NAND: a userland and version 1
#   nand-root-powercut.ubifs  the full one with the SQLite library and links
#                             that an earlier upgrade left (old-sqlite.so)
#   *.ubifs.tree              the tree each image holds
#   ud-norv-cuts.pkg, powercut-filesystem.db  the power cuts' package
#                             and its database: version 2 with 1000 new
#                             directories more (firmware-powercut/rootfs)
#   ud-norv.pkg               its upgrade package: the armhf treecheck,
#                             Debian's armhf SQLite library, the kernel, both
#                             device trees and the filesystem database
#   filesystem.db             entry 7 of the package
#   package-sqlite.so         entry 3 of the package, the SQLite library
#
# Usage: emuboard/prepare.sh HOST_BUILD ARMHF_BUILD WORK
#   HOST_BUILD  a host build with fwpkg and sample-firmware
#   ARMHF_BUILD a cross build with fwinstall and treecheck
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_build=$(realpath "$1") armhf_build=$(realpath "$2") work=$3
mkdir -p "$work"
work=$(realpath "$work")

kernel_package=$("$here/fetch-debian.sh" "$work/cache")
version=${kernel_package#linux-image-}
kernel_files=$work/cache/unpacked/$kernel_package
ln -sfn "$kernel_files/boot/vmlinuz-$version" "$work/zImage"
ln -sfn "$kernel_files/usr/lib/$kernel_package/imx6ull-14x14-evk.dtb" "$work/board-30.dtb"
ln -sfn "$kernel_files/usr/lib/$kernel_package/imx6ul-14x14-evk.dtb" "$work/board-32.dtb"

for userland in full busybox; do
  "$here/make-initramfs.sh" "$work/cache" "$kernel_package" "$userland" "$armhf_build" \
    "$work/initramfs-$userland.cpio" "$work/userland-$userland"
done

rm -rf "$work/firmware" "$work/firmware-old"
"$host_build/e2e/upgrade/sample-firmware" "$work/firmware"
"$host_build/e2e/upgrade/sample-firmware" --version 1 "$work/firmware-old"
"$host_build/fwpkg/fwpkg" fsdb "$work/firmware-old/rootfs" -o "$work/old-filesystem.db" > /dev/null
sqlite=$work/cache/unpacked/libsqlite3-0/usr/lib/arm-linux-gnueabihf/libsqlite3.so.0.8.6
# The library an earlier upgrade installed: the loader ignores bytes past the
# end of the file's sections, so it still loads, but its digest is its own.
{ cat "$sqlite"; printf 'the SQLite library of the old firmware\n'; } > "$work/old-sqlite.so"
for userland in full busybox; do
  "$here/make-nand-root.sh" "$work/userland-$userland" "$work/firmware-old/rootfs" \
    "$work/nand-root-$userland.ubifs"
done
"$here/make-nand-root.sh" "$work/userland-full" "$work/firmware-old/rootfs" \
  "$work/nand-root-powercut.ubifs" "$work/old-sqlite.so"
"$host_build/fwpkg/fwpkg" build -o "$work/ud-norv.pkg" --rootfs "$work/firmware/rootfs" \
  --kernel "$work/zImage" --dtb-a "$work/board-30.dtb" --dtb-b "$work/board-32.dtb" \
  --treecheck "$armhf_build/validator/treecheck" \
  --sqlite "$sqlite"
"$host_build/fwpkg/fwpkg" extract "$work/ud-norv.pkg" 7 "$work/filesystem.db"
"$host_build/fwpkg/fwpkg" extract "$work/ud-norv.pkg" 3 "$work/package-sqlite.so"

# The power cuts' firmware creates 1000 directories more: UBIFS then takes
# new erase blocks while treecheck makes directories too, and UBI's
# power-cut emulation can cut there.
rm -rf "$work/firmware-powercut"
cp -a "$work/firmware" "$work/firmware-powercut"
(cd "$work/firmware-powercut/rootfs/usr/share/norv" &&
  for i in $(seq -w 0 999); do echo "pages/${i:0:1}/p$i"; done | xargs mkdir -p)
"$host_build/fwpkg/fwpkg" build -o "$work/ud-norv-cuts.pkg" \
  --rootfs "$work/firmware-powercut/rootfs" --kernel "$work/zImage" --dtb-a "$work/board-30.dtb" \
  --dtb-b "$work/board-32.dtb" --treecheck "$armhf_build/validator/treecheck" --sqlite "$sqlite" \
  > /dev/null
"$host_build/fwpkg/fwpkg" extract "$work/ud-norv-cuts.pkg" 7 "$work/powercut-filesystem.db"
echo "The emulated board is prepared in $work ($kernel_package)."
