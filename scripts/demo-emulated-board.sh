#!/usr/bin/env bash
# The upgrade of scripts/demo.sh on the emulated board, told in the same
# phases: QEMU's i.MX6UL machine boots Debian's armhf kernel with NAND from
# nandsim, the real MTD tools and the cross-built fwinstall, which installs
# the sample firmware's package; then what the board wrote is read back and
# the kernel and device tree in NAND boot a fresh board. The emulated
# board's test (emuboard_test, as scripts/emulated-board.sh --board N runs
# it) does the run and the checks; this script tells what it did.
#
# Usage: scripts/demo-emulated-board.sh [--board 30|32]   (as root; also
#        scripts/demo.sh --emulated-board [--board 30|32])
# Directories: BUILD_DIR (host build, default build/), ARMHF_BUILD_DIR
# (default build-armhf/), EMUBOARD_DIR (the board and its runs, default
# build-emuboard/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/demo-common.sh"
board=30
case "${1:-}" in
  "") ;;
  --board) board=${2:-} ;;
  -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo-emulated-board.sh: unknown argument '$1'" >&2; exit 2 ;;
esac
case "$board" in 30|32) ;; *) echo "demo-emulated-board.sh: the board type is 30 or 32" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "demo-emulated-board.sh must run as root: it installs packages and builds the board's files as root" >&2
  exit 1
fi

build=${BUILD_DIR:-"$top/build"}
armhf_build=${ARMHF_BUILD_DIR:-"$top/build-armhf"}
work=${EMUBOARD_DIR:-"$top/build-emuboard"}
mkdir -p "$work"
log=$work/demo.log
: > "$log"
run=$work/runs/full-$board

# Runs a step with its output in the log; on failure shows its end.
quietly() {
  if ! "$@" >> "$log" 2>&1; then
    echo "FAILED: $*; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

build_programs() {
  phase "1. The programs"
  echo "fwinstall and treecheck are built for the board's processor (32-bit ARM, armhf), fwpkg,"
  echo "the sample firmware and the test that reads back what the board wrote for this machine:"
  echo "    $armhf_build"
  echo "    $build"
  echo "The tools' output goes to $log."
  quietly "$top/scripts/deps.sh" emulated-board
  quietly "$top/scripts/cross-build.sh" "$armhf_build"
  quietly cmake -S "$top" -B "$build" -G Ninja -DNORV_BUILD_TESTS=ON -DNORV_BUILD_BENCHMARKS=OFF
  quietly cmake --build "$build" --target fwpkg sample-firmware emuboard_test
}

prepare_board() {
  phase "2. The board"
  echo "QEMU's mcimx6ul-evk machine (an i.MX6UL, emulated in software) boots Debian's armhf kernel"
  echo "with an initramfs of busybox, the MTD tools and the cross-built fwinstall. The kernel's"
  echo "nandsim is its NAND: /dev/mtd0 (8 MiB) for the kernel, /dev/mtd1 (1 MiB) for the device"
  echo "tree, /dev/mtd2 for the root filesystem (UBIFS on UBI, version 1 of the firmware on it)."
  echo "Debian's packages are downloaded once into $work/cache/ and never installed."
  quietly "$top/emuboard/prepare.sh" "$build" "$armhf_build" "$work"
  tail -n 1 "$log" | indent
}

show_package() {
  phase "3. The upgrade package"
  echo "fwpkg build packed the sample firmware with the armhf treecheck, Debian's armhf SQLite"
  echo "library, Debian's kernel and the EVK device trees; its first entry tells what it holds:"
  "$build/fwpkg/fwpkg" extract "$work/ud-norv.pkg" 0 "$work/manifest.txt" > /dev/null
  indent < "$work/manifest.txt"
}

run_upgrade() {
  phase "4. The upgrade"
  echo "The board boots with the package in /tmp/ramdisk/. Its /init fills both partitions with old"
  echo "contents, runs \"fwinstall /tmp/wdog\", runs on for 6 s on the watchdog daemon that fwinstall"
  echo "started, writes the flash and the tree onto its SD card and reboots; then the kernel and"
  echo "device tree read back from NAND boot a fresh board. About half a minute; on a terminal a"
  echo "line shows what the board is doing."
  if [ -t 2 ]; then export EMUBOARD_PROGRESS; EMUBOARD_PROGRESS=$(readlink /proc/self/fd/2); fi
  test_status=0
  NORV_EMUBOARD_WORK=$work "$build/emuboard/emuboard_test" --gtest_filter="*FullBoard*/type$board" \
    > "$work/demo-test.log" 2>&1 || test_status=$?
  if [ ! -s "$run/board/results/syslog" ]; then
    echo "The board wrote no results; the test's output:" >&2
    tail -n 40 "$work/demo-test.log" >&2
    exit 1
  fi
  echo
  echo "The board's system log, as busybox syslogd keeps it (without the messages' line ends):"
  indent < "$run/board/results/syslog"
  echo
  echo "fwinstall ended with exit status $(cat "$run/board/results/fwinstall.status") (1: the run went through to its end). The real"
  echo "nandwrite and flash_erase print their progress into fwinstall's standard output:"
  echo "    $run/board/results/fwinstall.stdout"
  echo
  explain_systemctl "Here a stand-in systemctl records the calls: $(paste -sd, "$run/board/results/records/systemctl" | sed 's/,/, /g')."
}

show_changes() {
  phase "5. What changed"
  echo "The release file the board holds now:"
  indent < "$run/board/etc/norv-release"
  echo
  echo "The flash before and after, as nanddump read it on the board: /init filled each partition"
  echo "with a line of old contents; treecheck erased /dev/mtd0 and wrote the kernel, fwinstall"
  echo "erased /dev/mtd1 and wrote the device tree of board type $board."
  show_flash /dev/mtd0 "$run/board/results/mtd0.before" "$run/board/results/mtd0.after" \
    "$work/zImage" "Debian's kernel (zImage)"
  show_flash /dev/mtd1 "$run/board/results/mtd1.before" "$run/board/results/mtd1.after" \
    "$work/board-$board.dtb" "the device tree of type $board"
}

check_result() {
  phase "6. Checks"
  echo "emuboard_test compared what the board brought back: fwinstall's exit status, the system-log"
  echo "lines of a complete upgrade in order, the tree against every row of the filesystem database,"
  echo "both partitions byte for byte, the marker removed, the systemctl calls, the service manager"
  echo "stopped, the watchdog daemon running; and the kernel and device tree in NAND booted a shell."
  grep -E '^times of |booted to a shell' "$work/demo-test.log" | indent || true
  if [ "$test_status" -eq 0 ]; then
    echo "    ok    every check held"
  else
    echo "    FAIL  the test's failures:"
    grep -A 6 'Failure' "$work/demo-test.log" | indent
  fi
  echo
  echo "The run's records (console, system log, flash dumps, the board's tree) are in $run;"
  echo "docs/emulated-board.md describes them. The test's output: $work/demo-test.log."
}

build_programs
prepare_board
show_package
run_upgrade
show_changes
check_result
[ "$test_status" -eq 0 ]
