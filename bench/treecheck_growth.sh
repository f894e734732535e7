#!/usr/bin/env bash
# Growth of the repair from nothing: a tree of about 2,500 files from
# /usr/share/doc against the same tree twice over (twice the files and
# bytes), each with its database as fwpkg writes it and without the indexes
# on path. All four runs inside the board simulator in one hyperfine run;
# prints the two ratios of the medians (goal <= 2.3 each).
# Usage: bench/treecheck_growth.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: treecheck_growth.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tc_doc_tree "$TC_WORK/single/a" 2500
mkdir -p "$TC_WORK/double"
cp -a "$TC_WORK/single/a" "$TC_WORK/double/a"
cp -a "$TC_WORK/single/a" "$TC_WORK/double/b"
echo "single: $(tc_describe "$TC_WORK/single")"
echo "double: $(tc_describe "$TC_WORK/double")"
board=(--copy "$TC_WORK/kernel:/tmp/kernel")
for size in single double; do
  tc_fsdb "$TC_WORK/$size" "$TC_WORK/$size.db" /opt/growth
  cp "$TC_WORK/$size.db" "$TC_WORK/$size-noindex.db"
  tc_drop_index "$TC_WORK/$size-noindex.db"
  board+=(--copy "$TC_WORK/$size.db:/tmp/$size.db" --copy "$TC_WORK/$size-noindex.db:/tmp/$size-noindex.db")
done

fresh="dash -c 'rm -rf /opt/growth && mkdir /opt/growth'"
tc_board "$TC_WORK/board" "${board[@]}" --collect /tmp/result.json -- \
  hyperfine -N --style basic --warmup 1 --runs 5 --export-json /tmp/result.json --prepare "$fresh" \
  "$TC_TREECHECK /tmp/kernel /tmp/single.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/double.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/single-noindex.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/double-noindex.db"
cat "$TC_WORK/board/stdout"
medians=($(tc_medians "$TC_WORK/board/collected/tmp/result.json"))
tc_ratio "treecheck repair, twice the files / once, index on path, median" "${medians[1]}" "${medians[0]}" "goal <= 2.3"
tc_ratio "treecheck repair, twice the files / once, no index, median" "${medians[3]}" "${medians[2]}" "goal <= 2.3"
