#!/usr/bin/env bash
# The whole upgrade, once, on the board simulator: writes the sample firmware,
# packs it with 'fwpkg build' (the real treecheck and SQLite library inside),
# and lets fwinstall install it from /tmp/ramdisk/ on a simulated board. The
# simulator's summary shows every log record and command in order, what
# changed on the board and what the flash holds.
# Usage: e2e/upgrade/upgrade_demo.sh [BUILD_DIR] [BOARD_TYPE]   (as root;
# BOARD_TYPE 30 for kestraA, the default, or 32 for kestraB). The simulator's
# result directory (records, final flash images) is kept and named at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$top/build"}
board=${2:-30}
if [ "$(id -u)" -ne 0 ]; then
  echo "upgrade_demo.sh must run as root: the board simulator needs namespaces and mounts" >&2
  exit 1
fi
case "$board" in 30|32) ;; *) echo "upgrade_demo.sh: board type must be 30 or 32" >&2; exit 2 ;; esac

cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sample-firmware fwpkg fwinstall treecheck boardsim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$(mktemp -d "${TMPDIR:-/tmp}/upgrade-demo-XXXXXX")
"$build/e2e/upgrade/sample-firmware" "$work/firmware"
"$build/fwpkg/fwpkg" build -o "$work/ud-norv.pkg" --rootfs "$work/firmware/rootfs" \
  --kernel "$work/firmware/kernel_image" \
  --dtb-a "$work/firmware/kestraA.dtb" --dtb-b "$work/firmware/kestraB.dtb"

status=0
"$build/boardsim/boardsim" --summary --board-text "$board"$'\n' \
  --result-dir "$results" \
  --copy "$build/upgrader/fwinstall:/usr/bin/fwinstall" \
  --copy "$work/ud-norv.pkg:/tmp/ramdisk/ud-norv-2.1.0" \
  --watchdog-program /tmp/wdog \
  -- /usr/bin/fwinstall /tmp/wdog || status=$?
# fwinstall ends a run that went through to its end with status 1.
echo "fwinstall exit status: $status (1: the run went through to its end)"
[ "$status" -eq 1 ]
