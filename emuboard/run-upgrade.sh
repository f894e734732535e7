#!/usr/bin/env bash
# One upgrade on the emulated board: boots it with the old firmware's root
# filesystem on NAND and the upgrade package in /tmp/ramdisk/, lets its
# /init run fwinstall, and unpacks what the board
# wrote onto its SD card into RESULT/board/ (results/ with the system log,
# the programs' output, the records of the stand-ins, the NAND dumps before
# and after, the timings; and every path of COLLECT that the board has).
#
# Usage: emuboard/run-upgrade.sh WORK RESULT BOARD_TYPE USERLAND [OPTION]...
#   WORK      prepared by emuboard/prepare.sh
#   USERLAND  full or busybox
#   --bad-block N   nandsim marks erase block N bad (block 0 is mtd0's first)
#   --collect FILE  board paths to bring back, one a line
#   --timeout S     bound of the boot (default 300)
#   --nand-root IMAGE  the root filesystem on NAND (default:
#                   WORK/nand-root-USERLAND.ubifs)
#   --package FILE  the upgrade package (default: WORK/ud-norv.pkg)
#   --cuts "N..."   power cuts instead of one upgrade: one upgrade for each
#                   N, cut at the N-th write of a UBI header (guest/power-cut.sh)
# Exit status 0 when the board wrote all its results (a board that reset on
# the way leaves a cut archive); the console is in RESULT/console.log either way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/boot-progress.sh"
work=$1 result=$2 board_type=$3 userland=$4
shift 4
bad_block= collect= timeout_seconds=300 nand_root= cuts= package=
while [ $# -gt 0 ]; do
  case "$1" in
    --bad-block) bad_block=$2; shift 2 ;;
    --collect) collect=$2; shift 2 ;;
    --timeout) timeout_seconds=$2; shift 2 ;;
    --nand-root) nand_root=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --package) package=$2; shift 2 ;;
    *) echo "run-upgrade.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
nand_root=${nand_root:-$work/nand-root-$userland.ubifs}
package=${package:-$work/ud-norv.pkg}
mode=upgrade
[ -n "$cuts" ] && mode=powercut

rm -rf "$result" && mkdir -p "$result/input/emuboard"
[ -n "$cuts" ] && echo "$cuts" > "$result/points"
cat > "$result/input/emuboard/run.conf" <<EOF
MODE=$mode
BOARD_TYPE=$board_type
BAD_BLOCKS=$bad_block
CLOCK=$(date +%s)
CUTS="$cuts"
EOF
if [ -n "$collect" ]; then cp "$collect" "$result/input/emuboard/collect"; else : > "$result/input/emuboard/collect"; fi
# /init puts the package into the board's /tmp/ramdisk/ and the image on NAND.
ln -s "$(realpath "$package")" "$result/input/emuboard/package"
ln -s "$(realpath "$nand_root")" "$result/input/emuboard/nand-root.ubifs"

# The board's initramfs with this run's files appended: the kernel unpacks
# concatenated archives one after the other.
{
  cat "$work/initramfs-$userland.cpio"
  (cd "$result/input" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -L -R 0:0)
} > "$result/initrd.cpio"
# The SD card in memory where the host has /dev/shm: QEMU writes each of its
# blocks synchronously while the emulated CPU waits, and the board's
# watchdog does not wait for a slow disk.
sd_dir=$result
[ -d /dev/shm ] && [ -w /dev/shm ] && sd_dir=/dev/shm
sd_image=$(mktemp "$sd_dir/emuboard-sd-XXXXXX")
trap 'rm -f "$sd_image"' EXIT
truncate -s 64M "$sd_image"

started=$(date +%s.%N)
status=0
: > "$result/console.log"
start_boot_progress "emulated board, type $board_type" "$result/console.log"
"$here/qemu-boot.sh" "$timeout_seconds" "$work/zImage" "$work/board-$board_type.dtb" \
  "$result/initrd.cpio" "$result/console.log" "$sd_image" || status=$?
stop_boot_progress
echo "$started $(date +%s.%N)" > "$result/qemu.time"
rm -rf "$result/input" "$result/initrd.cpio"

mkdir -p "$result/board"
unpacked=0
(cd "$result/board" && cpio --quiet -idm --no-absolute-filenames < "$sd_image" &&
  if compgen -G 'results/mtd*.gz' > /dev/null; then gunzip -f results/mtd*.gz; fi) \
  2> "$result/unpack.log" || unpacked=$?
grep -a '^emuboard: ' "$result/console.log" | tr -d '\r' || true
if [ -e "$result/board/results/syslog" ]; then
  echo "The board's system log:"
  sed 's/^/  /' "$result/board/results/syslog"
fi
if [ "$status" -ne 0 ]; then
  echo "run-upgrade.sh: QEMU ended with status $status (124: the boot timed out)" >&2
fi
[ "$unpacked" -eq 0 ] && grep -aq '^emuboard: results written' "$result/console.log"
