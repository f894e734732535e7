#!/usr/bin/env bash
# Repair of a tree of about 5,000 files and 200 MB from nothing, durable on
# disk: treecheck's whole run (its own syncs included) against tar -xJf of
# the same tree followed by sync. Both run inside the board simulator with
# the root's upper layer on the host disk and syncs reaching it (--durable),
# their inputs in the board's RAM /tmp, in one hyperfine run; prints the
# ratio of the medians (goal <= 1.5).
# Usage: bench/treecheck_repair.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: treecheck_repair.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tree="$TC_WORK/tree"
tc_main_tree "$tree"
echo "tree: $(tc_describe "$tree")"
tc_fsdb "$tree" "$TC_WORK/fs.db" /opt/bench
tar -C "$tree" -cf - . | xz -T0 -6 >"$TC_WORK/tree.tar.xz"
echo "database: $(stat -c %s "$TC_WORK/fs.db") bytes, tar.xz: $(stat -c %s "$TC_WORK/tree.tar.xz") bytes"
board=(--durable --copy "$TC_WORK/fs.db:/tmp/fs.db" --copy "$TC_WORK/tree.tar.xz:/tmp/tree.tar.xz"
       --copy "$TC_WORK/kernel:/tmp/kernel" --mkdir /opt/bench)
files=$(find "$tree" -type f | wc -l)

# One repair first: every file is written and nothing fails.
tc_board "$TC_WORK/check" "${board[@]}" -- "$TC_TREECHECK" /tmp/kernel /tmp/fs.db
grep -qx 'exit	0' "$TC_WORK/check/status" || tc_fail "treecheck did not end with 0"
[ "$(grep -c ' requires ' "$TC_WORK/check/stdout")" -eq "$files" ] || tc_fail "not every file was missing"
! grep -q '^Failed\|^Unable' "$TC_WORK/check/stdout" || tc_fail "treecheck failed to write files"

fresh="dash -c 'rm -rf /opt/bench /opt/tarx && mkdir /opt/bench /opt/tarx && sync'"
tc_board "$TC_WORK/board" "${board[@]}" --collect /tmp/result.json -- \
  hyperfine -N --style basic --warmup 1 --runs 5 --export-json /tmp/result.json --prepare "$fresh" \
  "$TC_TREECHECK /tmp/kernel /tmp/fs.db" \
  "dash -c 'tar -xJf /tmp/tree.tar.xz -C /opt/tarx && sync'"
cat "$TC_WORK/board/stdout"
medians=($(tc_medians "$TC_WORK/board/collected/tmp/result.json"))
tc_ratio "treecheck repair from empty / tar -xJf + sync, durable, median" "${medians[0]}" "${medians[1]}" "goal <= 1.5"
