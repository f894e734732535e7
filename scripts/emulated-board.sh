#!/usr/bin/env bash
# The whole upgrade on an emulated i.MX6ULL board: QEMU's mcimx6ul-evk
# machine (software emulation) with Debian's armhf kernel, NAND from
# nandsim, the real MTD tools and busybox, and the cross-built fwinstall. It
# installs the package of the sample firmware (with the armhf treecheck,
# Debian's armhf SQLite library, Debian's kernel and the EVK device trees);
# the test then reads back the system log, the root filesystem and both NAND
# partitions, and boots the kernel and device tree read back from NAND in a
# fresh board. The board's root filesystem is UBIFS on its NAND.
# docs/emulated-board.md tells the details.
#
# Usage: sudo scripts/emulated-board.sh [--board 30|32 | --power-cuts N [--seed S] [--jobs J]]
#   without an option: every case (board types 30 and 32 on the full
#     userland, each with a boot of what it wrote; a bad NAND block; the
#     busybox-only board, which must end as a failed upgrade)
#   --board 30|32: only the upgrade of that board type on the full userland
#     and the boot of what it wrote
#   --power-cuts N: N power cuts at points drawn from seed S (default 1),
#     each followed by the upgrade delivered again, J boards at a time
#     (default: half the CPUs), and the report (scripts/power-cut.sh)
# Installs what it needs from Debian (as root); the board's own packages are
# downloaded into the board's directory, never installed. Directories:
# BUILD_DIR (host build, default build/), ARMHF_BUILD_DIR (default
# build-armhf/), EMUBOARD_DIR (the board and its runs, default build-emuboard/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
filter= cuts= seed=1 jobs=
while [ $# -gt 0 ]; do
  case "$1" in
    --board)
      case "${2:-}" in 30|32) filter="--gtest_filter=*FullBoard*/type$2" ;;
        *) echo "emulated-board.sh: the board type is 30 or 32" >&2; exit 2 ;; esac
      shift 2 ;;
    --power-cuts|--seed|--jobs)
      case "${2:-}" in ''|*[!0-9]*) echo "emulated-board.sh: $1 takes a number" >&2; exit 2 ;; esac
      case "$1" in --power-cuts) cuts=$2 ;; --seed) seed=$2 ;; --jobs) jobs=$2 ;; esac
      shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "emulated-board.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "emulated-board.sh must run as root: it installs packages and builds the board's files as root" >&2
  exit 1
fi

build=${BUILD_DIR:-"$top/build"}
armhf_build=${ARMHF_BUILD_DIR:-"$top/build-armhf"}
work=${EMUBOARD_DIR:-"$top/build-emuboard"}

"$top/scripts/deps.sh" emulated-board
echo "== Building fwinstall and treecheck for armhf into $armhf_build"
"$top/scripts/cross-build.sh" "$armhf_build"
echo "== Building fwpkg, the sample firmware and the test into $build"
cmake -S "$top" -B "$build" -G Ninja -DNORV_BUILD_TESTS=ON -DNORV_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" --target fwpkg sample-firmware emuboard_test power-cut-report > /dev/null
echo "== Preparing the board in $work"
"$top/emuboard/prepare.sh" "$build" "$armhf_build" "$work"
if [ -n "$cuts" ]; then
  exec "$top/emuboard/run-power-cuts.sh" "$build" "$work" "$cuts" "$seed" $jobs
fi
echo "== Runs on the emulated board (their records: $work/runs/)"
NORV_EMUBOARD_WORK=$work "$build/emuboard/emuboard_test" $filter
