#!/usr/bin/env bash
# Peak resident memory of treecheck repairing a tree from nothing, measured
# with /usr/bin/time -v inside the board simulator, on a small database
# (about 100 files) and on a large one (about 5,000 files, 200 MB), each
# against its limit: 16 MiB + the largest compressed blob + 8 MiB. Prints
# peak / limit as the ratio (goal <= 1.0).
# Usage: bench/treecheck_memory.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: treecheck_memory.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tc_doc_tree "$TC_WORK/small" 100
tc_main_tree "$TC_WORK/large"
for size in small large; do
  echo "$size: $(tc_describe "$TC_WORK/$size")"
  tc_fsdb "$TC_WORK/$size" "$TC_WORK/$size.db" /opt/memory
  blob=$(sqlite3 "$TC_WORK/$size.db" "SELECT max(length(file)) FROM files;")
  limit=$(( (16 << 20) + blob + (8 << 20) ))
  tc_board "$TC_WORK/board-$size" --copy "$TC_WORK/$size.db:/tmp/fs.db" \
    --copy "$TC_WORK/kernel:/tmp/kernel" --mkdir /opt/memory -- \
    /usr/bin/time -v "$TC_TREECHECK" /tmp/kernel /tmp/fs.db
  grep -qx 'exit	0' "$TC_WORK/board-$size/status" || tc_fail "treecheck did not end with 0 ($size)"
  peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$TC_WORK/board-$size/stderr")
  [ -n "$peak_kib" ] || tc_fail "no peak memory reported ($size)"
  awk -v name="$size" -v peak="$((peak_kib * 1024))" -v limit="$limit" -v blob="$blob" 'BEGIN {
    printf "treecheck peak memory, %s database: %.1f MiB / %.1f MiB (largest blob %.1f MiB) = ratio %.3f (goal <= 1.0)\n",
           name, peak / 1048576, limit / 1048576, blob / 1048576, peak / limit
  }'
done
