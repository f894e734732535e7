#!/usr/bin/env bash
# Peak resident memory of treecheck repairing a tree from nothing, measured
# with /usr/bin/time -v inside the board simulator, three runs each:
# - on the tree of about 6,200 files and 212 MB, from the database fwpkg
#   fsdb writes and from one of single xz streams at preset 3 (4 MiB
#   dictionaries), each against its limit, 16 MiB + the largest stored
#   content + 8 MiB: the ratio is peak / limit (bar <= 1.0);
# - on a tree of about 2,500 files and on the same tree twice over, with
#   the database as fwpkg writes it and without its indexes on path: the
#   ratio is the peak with twice the files / the peak with once (bar <= 2.1).
# The figure of a configuration is the highest peak of its runs. Under
# qemu-arm the emulator's own memory is not treecheck's: the peak of
# qemu-arm running the armhf `true` (the lowest of three runs) is taken off
# every figure.
# Usage: bench/treecheck_memory.sh BUILD_DIR   (BENCH_ARCH=armhf: bench/arch.sh)
set -euo pipefail
build=${1:?usage: treecheck_memory.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"
runs=3
emulator_kib=0
if [ "$BENCH_ARCH" = armhf ]; then
  emulator_kib=$(for run in 1 2 3; do
    /usr/bin/time -f %M $(bench_reference true) 2>&1 >/dev/null | tail -1
  done | sort -n | head -1)
  echo "qemu-arm running the armhf true: peak $emulator_kib KiB, taken off every peak below"
fi

# peak_kib DB: the highest peak (KiB) of treecheck's runs from DB.
peak_kib() {
  local db=$1 name results peaks=()
  name=$(basename "$db" .db)
  for run in $(seq "$runs"); do
    results="$TC_WORK/board-$name-$run"
    tc_board "$results" --copy "$db:/tmp/fs.db" --copy "$TC_WORK/kernel:/tmp/kernel" \
      --mkdir /opt/memory -- /usr/bin/time -v $TC_TREECHECK /tmp/kernel /tmp/fs.db
    grep -qx 'exit	0' "$results/status" || tc_fail "treecheck did not end with 0 ($name)"
    peaks+=("$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$results/stderr")")
    [ -n "${peaks[-1]}" ] || tc_fail "no peak memory reported ($name)"
  done
  echo $(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) - emulator_kib))
}

label=$(bench_label)
tc_main_tree "$TC_WORK/main"
echo "main tree: $(tc_describe "$TC_WORK/main")"
tc_fsdb "$TC_WORK/main" "$TC_WORK/fsdb.db" /opt/memory
cp "$TC_WORK/fsdb.db" "$TC_WORK/preset3.db"
"$TC_BUILD/bench/xz_preset3_db" "$TC_WORK/preset3.db" >/dev/null
for db in fsdb preset3; do
  blob=$(tc_largest_blob "$TC_WORK/$db.db")
  peak=$(peak_kib "$TC_WORK/$db.db")
  awk -v name="$db" -v peak="$((peak * 1024))" -v limit="$(((16 << 20) + blob + (8 << 20)))" \
    -v blob="$blob" -v label="$label" 'BEGIN {
    r = peak / limit
    printf "treecheck peak memory, %s database: %.1f MiB / %.1f MiB (largest content %.1f MiB) = ratio %.3f, %s, bar <= 1.0: %s\n",
           name, peak / 1048576, limit / 1048576, blob / 1048576, r, label, r <= 1.0 ? "met" : "NOT MET"
  }'
done

tc_doc_tree "$TC_WORK/single/a" 2500
mkdir -p "$TC_WORK/double"
cp -a "$TC_WORK/single/a" "$TC_WORK/double/a"
cp -a "$TC_WORK/single/a" "$TC_WORK/double/b"
echo "single: $(tc_describe "$TC_WORK/single"); double: $(tc_describe "$TC_WORK/double")"
for size in single double; do
  tc_fsdb "$TC_WORK/$size" "$TC_WORK/$size.db" /opt/memory
  cp "$TC_WORK/$size.db" "$TC_WORK/$size-noindex.db"
  tc_drop_index "$TC_WORK/$size-noindex.db"
done
for index in "" -noindex; do
  once=$(peak_kib "$TC_WORK/single$index.db")
  twice=$(peak_kib "$TC_WORK/double$index.db")
  awk -v once="$once" -v twice="$twice" -v label="$label" \
    -v what="$([ -z "$index" ] && echo "index on path" || echo "no index")" 'BEGIN {
    r = twice / once
    printf "treecheck peak memory, twice the files / once, %s: %.1f MiB / %.1f MiB = ratio %.3f, %s, bar <= 2.1: %s\n",
           what, twice / 1024, once / 1024, r, label, r <= 2.1 ? "met" : "NOT MET"
  }'
done
