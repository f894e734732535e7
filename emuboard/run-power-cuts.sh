#!/usr/bin/env bash
# Power cuts during the upgrade on the emulated board: draws CUTS cut points
# from SEED, boots boards that each take PER_BOOT of them one after the
# other (guest/power-cut.sh), JOBS boards at a time, and checks and reports
# what they brought back (power-cut-report).
#
# Usage: emuboard/run-power-cuts.sh HOST_BUILD WORK CUTS SEED [JOBS [PER_BOOT]]
#   WORK  prepared by emuboard/prepare.sh; the boots' records go to
#         WORK/power-cuts/boot-K/
# A cut point N is the N-th write of a UBI header (an erase counter after an
# erase, a volume header when a block is mapped) after fwinstall starts; a
# whole upgrade from the old firmware makes about 36 of them. The points are
# drawn from 2 to MAX_WRITE (default 38), so that a few fall after the end.
# Exit status 0 when every cut passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_build=$1 work=$2 cuts=$3 seed=$4
jobs=${5:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
per_boot=${6:-10}
max_write=${MAX_WRITE:-38}
runs=$work/power-cuts

# The same points for the same seed, wherever it runs.
RANDOM=$seed
points=()
for ((i = 0; i < cuts; ++i)); do points+=($((2 + RANDOM % (max_write - 1)))); done

rm -rf "$runs" && mkdir -p "$runs"
boots=$(((cuts + per_boot - 1) / per_boot))
echo "== $cuts power cuts (seed $seed) in $boots boots of at most $per_boot, $jobs at a time"
started=$(date +%s)
# About 15 s for each cut on an idle machine, more on a loaded one.
timeout_seconds=$((120 + 45 * per_boot))
boot() {
  local k=$1 list=$2
  "$here/run-upgrade.sh" "$work" "$runs/boot-$k" 30 full \
    --nand-root "$work/nand-root-powercut.ubifs" --package "$work/ud-norv-cuts.pkg" \
    --cuts "$list" --timeout "$timeout_seconds" \
    > "$runs/boot-$k.log" 2>&1 || echo "boot $k did not write all its results (its records: $runs/boot-$k)"
  grep -a '^emuboard: cut ' "$runs/boot-$k.log" | sed "s/^emuboard:/boot $k:/" || true
}
for ((k = 1; k <= boots; ++k)); do
  list=${points[*]:$(((k - 1) * per_boot)):$per_boot}
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  boot "$k" "$list" &
done
wait
echo "== The boots took $(($(date +%s) - started)) s; the report:"
dirs=()
for ((k = 1; k <= boots; ++k)); do dirs+=("$runs/boot-$k"); done
"$host_build/emuboard/power-cut-report" "$work" "${dirs[@]}" | tee "$runs/report"
