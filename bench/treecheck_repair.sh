#!/usr/bin/env bash
# Repair of a tree of about 6,200 files and 212 MB from nothing: treecheck's
# whole run (its own syncs included) from two databases of the same tree,
# one written by fwpkg fsdb and one whose every file is a single xz stream
# at preset 3 (4 MiB dictionary, bench/xz_preset3_db.cpp), against tar -xJf
# of the same tree (xz -6) followed by sync. Twice, each in one board, in
# rounds (bench/rounds.sh): durable, with the root's upper layer on the host
# disk and syncs reaching it (--durable, bar <= 1.1), and with the root's
# changes on a tmpfs (--root-size, bar <= 1.05). The inputs lie in the
# board's RAM /tmp. Prints the four ratios.
# Usage: bench/treecheck_repair.sh BUILD_DIR   (BENCH_ARCH=armhf: bench/arch.sh)
set -euo pipefail
build=${1:?usage: treecheck_repair.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tree="$TC_WORK/tree"
tc_main_tree "$tree"
echo "tree: $(tc_describe "$tree")"
tc_fsdb "$tree" "$TC_WORK/fsdb.db" /opt/bench
cp "$TC_WORK/fsdb.db" "$TC_WORK/preset3.db"
"$TC_BUILD/bench/xz_preset3_db" "$TC_WORK/preset3.db" >/dev/null
tar -C "$tree" -cf - . | xz -T0 -6 >"$TC_WORK/tree.tar.xz"
echo "databases: $(stat -c %s "$TC_WORK/fsdb.db") and $(stat -c %s "$TC_WORK/preset3.db") bytes, tar.xz: $(stat -c %s "$TC_WORK/tree.tar.xz") bytes"
inputs=(--copy "$TC_WORK/kernel:/tmp/kernel" --copy "$TC_WORK/tree.tar.xz:/tmp/tree.tar.xz"
        --copy "$TC_WORK/fsdb.db:/tmp/fsdb.db" --copy "$TC_WORK/preset3.db:/tmp/preset3.db")
files=$(find "$tree" -type f | wc -l)

# One repair from each database first: every file is written and nothing fails.
for db in fsdb preset3; do
  tc_board "$TC_WORK/check-$db" "${inputs[@]}" --mkdir /opt/bench -- $TC_TREECHECK /tmp/kernel "/tmp/$db.db"
  grep -qx 'exit	0' "$TC_WORK/check-$db/status" || tc_fail "treecheck did not end with 0 ($db)"
  [ "$(grep -c ' requires ' "$TC_WORK/check-$db/stdout")" -eq "$files" ] || tc_fail "not every file was missing ($db)"
  ! grep -q '^Failed\|^Unable' "$TC_WORK/check-$db/stdout" || tc_fail "treecheck failed to write files ($db)"
done

runs=(--warmup 1 --runs 2)
[ "$BENCH_ARCH" != armhf ] || runs=(--warmup 0 --runs 1)
fresh="dash -c 'rm -rf /opt/bench /opt/tarx && mkdir /opt/bench /opt/tarx && sync'"
# repair_rounds STORAGE BAR BOARD_OPTIONS...: the rounds on one kind of
# storage and their two ratios.
repair_rounds() {
  local storage=$1 bar=$2
  shift 2
  tc_board_rounds "$TC_WORK/board-$storage" "$@" "${inputs[@]}" -- "${runs[@]}" --prepare "$fresh" \
    "$TC_TREECHECK /tmp/kernel /tmp/fsdb.db" \
    "$TC_TREECHECK /tmp/kernel /tmp/preset3.db" \
    "dash -c '$(bench_untar /tmp/tree.tar.xz /opt/tarx) && sync'"
  local rounds="$TC_WORK/board-$storage/collected/tmp/rounds" label="$storage, $(bench_label)"
  bench_ratio "treecheck repair from empty, fwpkg fsdb database / tar -xJf + sync, $label" "$bar" \
    'm[1] / m[3]' "$rounds" "1 3"
  bench_ratio "treecheck repair from empty, xz preset 3 database / tar -xJf + sync, $label" "$bar" \
    'm[2] / m[3]' "$rounds" "2 3"
}
repair_rounds durable 1.1 --durable
repair_rounds tmpfs 1.05 --root-size 2G
