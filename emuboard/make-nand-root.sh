#!/usr/bin/env bash
# Builds the UBIFS image of the emulated board's root filesystem on NAND: the
# board's userland (a tree that make-initramfs.sh left) with the old
# firmware's root filesystem over it, made with the host's mkfs.ubifs for the
# UBI volume that the guest's /init makes on /dev/mtd2.
#
# Usage: emuboard/make-nand-root.sh USERLAND_TREE OLD_ROOTFS OUT [OLD_SQLITE]
#   OLD_SQLITE  a SQLite library that an earlier upgrade left: installed as
#               /usr/lib/libsqlite3.so.0.8.6 with the links fwinstall makes
# Also writes OUT.tree, the tree the image holds (the host compares the
# board's tree with it).
set -euo pipefail
userland=$1 old_rootfs=$2 out=$3 old_sqlite=${4:-}

# The geometry of UBI on nandsim's chip (2 KiB pages, 512-byte sub-pages,
# 128 KiB erase blocks): a logical erase block is the physical one less the
# 2 KiB that the erase-counter and volume headers take. The guest checks it.
min_io=2048
leb_size=129024
max_lebs=2048

tree=$out.tree
rm -rf "$tree" "$out.part"
cp -a "$userland" "$tree"
chmod 0755 "$tree"
cp -a "$old_rootfs/." "$tree/"
if [ -n "$old_sqlite" ]; then
  mkdir -p "$tree/usr/lib"
  cp "$old_sqlite" "$tree/usr/lib/libsqlite3.so.0.8.6"
  ln -sfn libsqlite3.so.0.8.6 "$tree/usr/lib/libsqlite3.so"
  ln -sfn libsqlite3.so.0.8.6 "$tree/usr/lib/libsqlite3.so.0"
fi
# -F: UBI writes the image's free space too, so UBIFS fixes it up at the
# first mount; -U: everything belongs to root, as on the board.
mkfs.ubifs -r "$tree" -m "$min_io" -e "$leb_size" -c "$max_lebs" -F -U -o "$out.part"
mv "$out.part" "$out"
