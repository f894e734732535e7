#!/usr/bin/env bash
# The main job: a firmware upgrade of a board that runs an older firmware.
#
# Writes version 1 and version 2 of a sample firmware, packs version 2 with
# 'fwpkg build', shows with 'fwpkg plan' what the upgrade will change on a
# board that runs version 1, runs 'fwinstall /tmp/wdog' with the package in
# /tmp/ramdisk/ on a simulated board that runs version 1, and tells what
# changed and why. The host is never changed.
#
# Usage: scripts/demo.sh [--board 30|32]   (as root: sudo scripts/demo.sh, or
#                                          scripts/demo.sh in a root shell)
#   --board 30|32   the board type: 30 kestraA (the default) or 32 kestraB;
#                   "scripts/demo.sh 32" says the same
#   --emulated-board  the upgrade on the emulated board (QEMU, real kernel
#                   and NAND) instead, told in the same way
#                   (scripts/demo-emulated-board.sh)
#   -h, --help      show this help and exit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/demo-common.sh"
board=30
emulated_board=false

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }

parse_arguments() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --board) [ $# -ge 2 ] || { echo "demo.sh: --board needs 30 or 32" >&2; exit 2; }
               board=$2; shift 2 ;;
      30|32) board=$1; shift ;;
      --emulated-board) emulated_board=true; shift ;;
      -h|--help) usage; exit 0 ;;
      *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
    esac
  done
  case "$board" in 30|32) ;; *) echo "demo.sh: the board type is 30 or 32" >&2; exit 2 ;; esac
}

# Only the programs the demo runs, without the tests.
build_programs() {
  "$top/scripts/deps.sh" demo
  build=${BUILD_DIR:-"$top/build-demo"}
  echo "Building into $build ..."
  cmake -S "$top" -B "$build" -G Ninja -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" --target sample-firmware fwpkg fwinstall treecheck boardsim >/dev/null
  fwpkg=$build/fwpkg/fwpkg
}

# The sample's paths that the host lacks, outermost first (copied onto the
# board and back), and the sample's directories the host has (the board
# gets them with the sample's mode, 0755).
sample_paths() {
  roots=()
  shared=()
  local path board_path root covered
  while IFS= read -r -d '' path; do
    board_path=${path#"$v2/rootfs"}
    [ -n "$board_path" ] || continue
    covered=false
    for root in "${roots[@]}"; do
      case "$board_path" in "$root"/*) covered=true ;; esac
    done
    $covered && continue
    if [ ! -e "$board_path" ] && [ ! -L "$board_path" ]; then
      roots+=("$board_path")
    elif [ -d "$path" ] && [ -d "$board_path" ]; then
      shared+=("$board_path")
    fi
  done < <(find "$v2/rootfs" -print0 | sort -z)
}

make_firmware() {
  phase "1. Two versions of a sample firmware"
  echo "The board runs version 1; version 2 is the upgrade: some files are newer, most stay the"
  echo "same, one file gets other permissions, one link leads to a new library, one directory is new."
  "$build/e2e/upgrade/sample-firmware" --version 1 "$v1"
  "$build/e2e/upgrade/sample-firmware" --version 2 "$v2"
  echo "    version 1: $v1/rootfs"
  echo "    version 2: $v2/rootfs"
  sample_paths
}

make_package() {
  phase "2. The upgrade package"
  echo "fwpkg build packs version 2 with treecheck and the SQLite library into $package_name;"
  echo "--any-arch lets it pack this machine's programs, which the simulated board runs."
  local sqlite
  sqlite=$(realpath "$(ldd "$build/validator/treecheck" | awk '$1 ~ /^libsqlite3/ { print $3 }')")
  "$fwpkg" build -o "$work/$package_name" --rootfs "$v2/rootfs" --kernel "$v2/kernel_image" \
    --dtb-a "$v2/kestraA.dtb" --dtb-b "$v2/kestraB.dtb" \
    --any-arch --treecheck "$build/validator/treecheck" --sqlite "$sqlite" 2>&1 | indent
}

show_plan() {
  phase "3. The plan"
  echo "fwpkg plan runs treecheck's own comparison on version 1 and tells what the upgrade will do"
  echo "to a board that runs it; it changes nothing."
  "$fwpkg" plan "$v1/rootfs" "$work/$package_name" | indent
  "$fwpkg" plan --json "$v1/rootfs" "$work/$package_name" > "$work/plan.json" || true
}

# The paths the plan lists as changes, one a line, sorted.
planned_paths() {
  awk '/"(directories_to_create|files_to_rewrite|modes_to_correct|links_to_replace)": \[/ { on = 1; next }
       /^  \]/ { on = 0 } on' "$work/plan.json" | sed -n 's/^ *{"path": "\([^"]*\)".*/\1/p' | LC_ALL=C sort -u
}

# The changed paths below the sample's own paths, as show_changes named
# them, sorted.
changed_sample_paths() {
  local path root
  while IFS=$'\t' read -r path _; do
    for root in "${roots[@]}"; do
      case "$path" in "$root"|"$root"/*) echo "$path"; break ;; esac
    done
  done < "$work/changes.named" | LC_ALL=C sort -u
}

# The system-log records and the commands of a boardsim summary.
timeline() {
  awk '/^-- system log and commands/ { on = 1; next } /^-- / { on = 0 } on' "$1"
}

run_upgrade_on_simulated_board() {
  local name=kestraA
  [ "$board" = 32 ] && name=kestraB
  phase "4. The upgrade"
  echo "fwinstall installs the package on a simulated $name board (type $board) that runs version 1;"
  echo "here is every system-log record (priority, program, text) and every command, in time order."
  # A board on which nothing runs: its flash as every simulated board's
  # starts, for the comparison afterwards.
  "$build/boardsim/boardsim" --result-dir "$work/fresh-board" -- /bin/true >/dev/null
  local setup=() root directory
  for directory in "${shared[@]}"; do setup+=(--mkdir "$directory"); done
  for root in "${roots[@]}"; do
    setup+=(--copy "$v1/rootfs$root:$root" --collect "$root")
  done
  status=0
  "$build/boardsim/boardsim" --summary --board-text "$board"$'\n' --result-dir "$results" \
    "${setup[@]}" \
    --copy "$build/upgrader/fwinstall:/usr/bin/fwinstall" \
    --copy "$work/$package_name:/tmp/ramdisk/$package_name" \
    --watchdog-program /tmp/wdog \
    -- /usr/bin/fwinstall /tmp/wdog >"$work/summary" || status=$?
  timeline "$work/summary"
  echo
  echo "fwinstall ended with exit status $status. For fwinstall, 1 means that the run went through"
  echo "to its end, and 0 that it stopped early (no package found, a package that does not verify,"
  echo "the wrong board)."
  echo "The priorities are part of the messages: 3 (err) marks fwinstall's own progress lines as"
  echo "well as its errors, 6 (info) treecheck's steps, 7 (debug) fwinstall's last line,"
  echo "\"Successfully upgraded firmware\". None of the lines above reports a fault."
  echo
  explain_systemctl "On the simulated board a stand-in systemctl records both calls and changes nothing."
}

# The path of the entry that describe_tree names $2 ("./" or "./a/b") in $1.
entry_path() {
  local below=${2#./}
  printf '%s' "$1${below:+/$below}"
}

# One line for $1 and each entry below it: path below $1 (from "./"), type,
# mode, link target and SHA-1.
describe_tree() {
  find "$1" -printf './%P\t%y\t%m\t%l\n' | sort | while IFS=$'\t' read -r p y m l; do
    hash=
    [ "$y" = f ] && hash=$(sha1sum <"$(entry_path "$1" "$p")" | cut -d' ' -f1)
    printf '%s %s %s %s %s\n' "$p" "$y" "$m" "$l" "$hash"
  done
}

# What the board should hold below $1: version 2, and what version 1 had
# there that version 2 does not list (treecheck leaves it).
expected_tree() {
  { describe_tree "$v2/rootfs$1"
    describe_tree "$v1/rootfs$1" | while read -r p rest; do
      local kept
      kept=$(entry_path "$v2/rootfs$1" "$p")
      [ -e "$kept" ] || [ -L "$kept" ] || echo "$p $rest"
    done
  } | sort
}

# The sample's paths by the names the board's list gives them: the board's
# root is this machine's, where /lib may be a link into /usr, so the list
# names /lib/modules/... as /usr/lib/modules/... . The first such link is
# kept in $renaming_link.
declare -A firmware_name
renaming_link=
name_by_firmware() {
  local path board_path resolved prefix component
  while IFS= read -r -d '' path; do
    board_path=${path#"$v2/rootfs"}
    [ -n "$board_path" ] || continue
    resolved="$(realpath -m -- "$(dirname "$board_path")")/$(basename "$board_path")"
    [ "$resolved" = "$board_path" ] && continue
    firmware_name[$resolved]=$board_path
    [ -n "$renaming_link" ] && continue
    prefix=
    for component in $(dirname "$board_path" | tr '/' ' '); do
      prefix=$prefix/$component
      if [ -L "$prefix" ]; then renaming_link="$prefix -> $(readlink "$prefix")"; break; fi
    done
  done < <(find "$v2/rootfs" -print0)
}

show_changes() {
  phase "5. What changed"
  echo "The board's own list of what the run changed, each file named as the package names it;"
  echo "below the sample's directories it is what the plan listed."
  name_by_firmware
  local kind path word
  while IFS=$'\t' read -r kind path; do
    printf '%s\t%s\n' "${firmware_name[$path]:-$path}" "$kind"
  done <"$results/changes" | LC_ALL=C sort > "$work/changes.named"
  while IFS=$'\t' read -r path kind; do
    case "$kind" in A) word=added ;; M) word=changed ;; D) word=deleted ;; *) word=$kind ;; esac
    printf '    %-8s %s\n' "$word" "$path"
  done < "$work/changes.named"
  if [ -n "$renaming_link" ]; then
    echo "(The simulated board's root is this machine's, on which ${renaming_link% -> *} is a link to"
    echo "${renaming_link#* -> }: the board's own list names those files by the path behind the link.)"
  fi
  echo
  echo "One of the files that changed, the release file:"
  show_file_before_after /etc/norv-release "$v1/rootfs/etc/norv-release" "$results/collected/etc/norv-release"
  echo
  echo "The flash before and after: every simulated board's NAND starts with a stand-in for an"
  echo "older firmware; treecheck erased /dev/mtd0 and wrote the kernel image, fwinstall erased"
  echo "/dev/mtd1 and wrote the board's device tree."
  local dtb=$v2/kestraA.dtb
  [ "$board" = 32 ] && dtb=$v2/kestraB.dtb
  show_flash /dev/mtd0 "$work/fresh-board/mtd0" "$results/mtd0" "$v2/kernel_image" "version 2's kernel image"
  show_flash /dev/mtd1 "$work/fresh-board/mtd1" "$results/mtd1" "$dtb" "$(basename "$dtb")"
  echo
  echo "In /tmp, fwinstall deleted the package and the watchdog program /tmp/wdog, and leaves what"
  echo "it unpacked: /tmp/treecheck, /tmp/kernel_image, /tmp/filesystem.db and both device trees,"
  echo "/tmp/kestraA_dtb_image and /tmp/kestraB_dtb_image, although it flashed only the board's own."
  echo "/tmp/ramdisk/pelo-wait-during-startup is its start-up wait file; /usr/lib/libsqlite3.so*"
  echo "are the SQLite library it unpacked for treecheck and its two links. /tmp is a RAM disk on"
  echo "the board, so all of it is gone after the next start."
}

check_result() {
  phase "6. Checks"
  echo "The board now holds version 2 and the flash its kernel and device tree."
  failures=0
  check() {
    if "$@"; then echo "    ok    $label"; else echo "    FAIL  $label"; failures=$((failures + 1)); fi
  }
  label="fwinstall ended with exit status 1 (the run went through to its end), got $status"
  check [ "$status" -eq 1 ]
  local root
  for root in "${roots[@]}"; do
    label="the board's $root is version 2's, with what version 2 does not list kept"
    check [ "$(expected_tree "$root")" = "$(describe_tree "$results/collected$root")" ]
  done
  label="below the sample's directories the board changed what the plan listed, by the same paths"
  check [ "$(changed_sample_paths)" = "$(planned_paths)" ]
  label="/dev/mtd0 holds version 2's kernel image"
  check cmp -s -n "$(stat -c %s "$v2/kernel_image")" "$v2/kernel_image" "$results/mtd0"
  local dtb=$v2/kestraA.dtb
  [ "$board" = 32 ] && dtb=$v2/kestraB.dtb
  label="/dev/mtd1 holds $(basename "$dtb")"
  check cmp -s -n "$(stat -c %s "$dtb")" "$dtb" "$results/mtd1"
  echo
  echo "The simulator's records (system log, commands, standard output, flash images, the board's"
  echo "copies of the sample's directories) are in $results; boardsim/README.md describes them."
}

parse_arguments "$@"
if $emulated_board; then exec "$top/scripts/demo-emulated-board.sh" --board "$board"; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh must run as root (sudo scripts/demo.sh): the board simulator needs namespaces and mounts" >&2
  exit 1
fi
build_programs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$(mktemp -d "${TMPDIR:-/tmp}/upgrade-demo-XXXXXX")
v1=$work/version-1
v2=$work/version-2
package_name=ud-norv-2.1.0

make_firmware
make_package
show_plan
run_upgrade_on_simulated_board
show_changes
check_result
[ "$failures" -eq 0 ]
