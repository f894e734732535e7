#!/usr/bin/env bash
# Growth of the repair from nothing: a tree of about 2,500 files from
# /usr/share/doc against the same tree twice over (twice the files and
# bytes), each with its database as fwpkg writes it and without the indexes
# on path. All four in one board, in rounds (bench/rounds.sh); prints the
# two ratios of the times, twice the files / once (bar <= 2.1 each).
# Usage: bench/treecheck_growth.sh BUILD_DIR   (BENCH_ARCH=armhf: bench/arch.sh)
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

runs=(--warmup 1 --runs 3)
[ "$BENCH_ARCH" != armhf ] || runs=(--warmup 0 --runs 1)
fresh="dash -c 'rm -rf /opt/growth && mkdir /opt/growth'"
tc_board_rounds "$TC_WORK/board" "${board[@]}" -- "${runs[@]}" --prepare "$fresh" \
  "$TC_TREECHECK /tmp/kernel /tmp/single.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/double.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/single-noindex.db" \
  "$TC_TREECHECK /tmp/kernel /tmp/double-noindex.db"
rounds="$TC_WORK/board/collected/tmp/rounds"
label=$(bench_label)
bench_ratio "treecheck repair time, twice the files / once, index on path, $label" 2.1 \
  'm[2] / m[1]' "$rounds" "2 1"
bench_ratio "treecheck repair time, twice the files / once, no index, $label" 2.1 \
  'm[4] / m[3]' "$rounds" "4 3"
