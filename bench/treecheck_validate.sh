#!/usr/bin/env bash
# Validation of an already correct tree of about 6,200 files and 212 MB:
# treecheck's whole run (on a correct tree the repair passes find nothing to
# do) against sha1sum over the same files (one sha1sum for all of them),
# both inside the board simulator, in rounds (bench/rounds.sh); prints the
# ratio (bar <= 0.8).
# Usage: bench/treecheck_validate.sh BUILD_DIR   (BENCH_ARCH=armhf: bench/arch.sh)
set -euo pipefail
build=${1:?usage: treecheck_validate.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tree="$TC_WORK/tree"
tc_main_tree "$tree"
echo "tree: $(tc_describe "$tree")"
# Stored under the tree's own path, which the board sees read-only (--bind).
tc_fsdb "$tree" "$TC_WORK/fs.db" "$tree"
find "$tree" -type f -print0 >"$TC_WORK/files"
board=(--bind "$TC_WORK" --copy "$TC_WORK/fs.db:/tmp/fs.db" --copy "$TC_WORK/kernel:/tmp/kernel")

# The tree must be correct: the run prints nothing and ends with 0.
tc_board "$TC_WORK/check" "${board[@]}" -- $TC_TREECHECK /tmp/kernel /tmp/fs.db
grep -qx 'exit	0' "$TC_WORK/check/status" || tc_fail "treecheck did not end with 0 on the correct tree"
[ ! -s "$TC_WORK/check/stdout" ] || tc_fail "treecheck found differences: $(head -3 "$TC_WORK/check/stdout")"

runs=(--warmup 2 --runs 5)
[ "$BENCH_ARCH" != armhf ] || runs=(--warmup 1 --runs 2)
tc_board_rounds "$TC_WORK/board" "${board[@]}" -- "${runs[@]}" \
  "$TC_TREECHECK /tmp/kernel /tmp/fs.db" \
  "xargs -0 -s 2000000 -a $TC_WORK/files $(bench_reference sha1sum)"
bench_ratio "treecheck validation of a correct tree / sha1sum of its files, $(bench_label)" 0.8 \
  'm[1] / m[2]' "$TC_WORK/board/collected/tmp/rounds"
