#!/usr/bin/env bash
# Validation of an already correct tree of about 5,000 files and 200 MB:
# treecheck's whole run (on a correct tree the repair passes find nothing to
# do) against sha1sum over the same files, both inside the board simulator in
# one hyperfine run, and prints the ratio of the medians (goal <= 1.0).
# Usage: bench/treecheck_validate.sh BUILD_DIR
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
tc_board "$TC_WORK/check" "${board[@]}" -- "$TC_TREECHECK" /tmp/kernel /tmp/fs.db
grep -qx 'exit	0' "$TC_WORK/check/status" || tc_fail "treecheck did not end with 0 on the correct tree"
[ ! -s "$TC_WORK/check/stdout" ] || tc_fail "treecheck found differences: $(head -3 "$TC_WORK/check/stdout")"

tc_board "$TC_WORK/board" "${board[@]}" --collect /tmp/result.json -- \
  hyperfine -N --style basic --warmup 2 --runs 10 --export-json /tmp/result.json \
  "$TC_TREECHECK /tmp/kernel /tmp/fs.db" \
  "xargs -0 -a $TC_WORK/files sha1sum"
cat "$TC_WORK/board/stdout"
medians=($(tc_medians "$TC_WORK/board/collected/tmp/result.json"))
tc_ratio "treecheck validation / sha1sum, correct tree, median" "${medians[0]}" "${medians[1]}" "goal <= 1.0"
