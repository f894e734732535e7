#!/usr/bin/env bash
# The main job: a complete firmware upgrade on the simulated board.
#
# Writes a sample firmware (root filesystem, kernel image, two device trees),
# packs it with 'fwpkg build' (with the real treecheck and SQLite library
# inside), puts the package into the board's /tmp/ramdisk/ and runs
# 'fwinstall /tmp/wdog' there. Shows every system-log record and command in
# order, what changed on the board and what the flash holds, and checks that
# the board's tree now equals the sample root filesystem.
#
# Usage: sudo scripts/demo.sh [30|32]   (board type: 30 kestraA, the default, or 32 kestraB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
board=${1:-30}
case "$board" in 30|32) ;; *) echo "demo.sh: the board type is 30 or 32" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh must run as root: the board simulator needs namespaces and mounts" >&2
  exit 1
fi

"$top/scripts/deps.sh"
build=${BUILD_DIR:-"$top/build"}
echo "== Building into $build"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sample-firmware fwpkg fwinstall treecheck boardsim >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$(mktemp -d "${TMPDIR:-/tmp}/upgrade-demo-XXXXXX")
firmware=$work/firmware

echo "== Sample firmware and its upgrade package"
"$build/e2e/upgrade/sample-firmware" "$firmware"
# The simulated board runs this machine's treecheck and SQLite library.
sqlite=$(realpath "$(ldd "$build/validator/treecheck" | awk '$1 ~ /^libsqlite3/ { print $3 }')")
"$build/fwpkg/fwpkg" build -o "$work/ud-norv.pkg" --rootfs "$firmware/rootfs" \
  --kernel "$firmware/kernel_image" --dtb-a "$firmware/kestraA.dtb" --dtb-b "$firmware/kestraB.dtb" \
  --any-arch --treecheck "$build/validator/treecheck" --sqlite "$sqlite"
"$build/fwpkg/fwpkg" info "$work/ud-norv.pkg"

# The sample's own trees (the paths the host does not have), to be copied
# back from the board and compared after the run.
roots=()
while IFS= read -r -d '' path; do
  board_path=${path#"$firmware/rootfs"}
  [ -n "$board_path" ] || continue
  covered=false
  for root in "${roots[@]}"; do
    case "$board_path" in "$root"/*) covered=true ;; esac
  done
  if ! $covered && [ ! -e "$board_path" ] && [ ! -L "$board_path" ]; then roots+=("$board_path"); fi
done < <(find "$firmware/rootfs" -print0 | sort -z)
collect=()
for root in "${roots[@]}"; do collect+=(--collect "$root"); done

echo
echo "== fwinstall on a simulated board of type $board"
status=0
"$build/boardsim/boardsim" --summary --board-text "$board"$'\n' --result-dir "$results" \
  --copy "$build/upgrader/fwinstall:/usr/bin/fwinstall" \
  --copy "$work/ud-norv.pkg:/tmp/ramdisk/ud-norv-2.1.0" \
  --watchdog-program /tmp/wdog "${collect[@]}" \
  -- /usr/bin/fwinstall /tmp/wdog || status=$?

echo
echo "== Checks"
failures=0
check() {
  if "$@"; then echo "  ok    $label"; else echo "  FAIL  $label"; failures=$((failures + 1)); fi
}
label="fwinstall ended with exit status 1 (the run went through to its end), got $status"
check [ "$status" -eq 1 ]

listing() {  # type, mode and link target of $1 and of every path under it
  find "$1" -printf '%P %y %m %l\n' | sort
}
for root in "${roots[@]}"; do
  label="the board's $root has the sample's contents"
  check diff -r --no-dereference "$firmware/rootfs$root" "$results/collected$root"
  label="the board's $root has the sample's types, modes and link targets"
  check [ "$(listing "$firmware/rootfs$root")" = "$(listing "$results/collected$root")" ]
done

kernel_size=$(stat -c %s "$firmware/kernel_image")
label="/dev/mtd0 holds the kernel image"
check cmp -s -n "$kernel_size" "$firmware/kernel_image" "$results/mtd0"
dtb=$firmware/kestraA.dtb
[ "$board" = 32 ] && dtb=$firmware/kestraB.dtb
label="/dev/mtd1 holds $(basename "$dtb")"
check cmp -s -n "$(stat -c %s "$dtb")" "$dtb" "$results/mtd1"

echo
echo "The simulator's records (system log, commands, final flash images, collected"
echo "files) are in $results; boardsim/README.md describes them."
[ "$failures" -eq 0 ]
