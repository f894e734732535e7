#!/usr/bin/env bash
# Repair on a real Debian armhf tree: trixie as the first stage of
# debootstrap --foreign lays it out (about 4,000 files and 176 MB,
# tc_debian_tree), from an fwpkg fsdb database, repaired from nothing and
# from the bookworm tree laid out the same way, against tar -xJf of trixie
# (xz -6) into an empty directory followed by sync. Twice, each in one
# board, in rounds (bench/rounds.sh): durable (--durable, bar <= 1.1) and
# on a tmpfs (--root-size, bar <= 1.05). Then treecheck's peak memory over
# three repairs from nothing (/usr/bin/time -v), against 30 MiB.
# The first run downloads both suites' packages once (debootstrap, about
# 60 MB) into BUILD_DIR/bench-cache/.
# Usage: bench/treecheck_real_tree.sh BUILD_DIR   (BENCH_ARCH=armhf: bench/arch.sh)
set -euo pipefail
build=${1:?usage: treecheck_real_tree.sh BUILD_DIR}
source "$(dirname "$0")/treecheck_common.sh"
tc_setup "$build"

tc_debian_tree trixie "$TC_WORK/trixie"
tc_debian_tree bookworm "$TC_WORK/bookworm"
echo "trixie: $(tc_describe "$TC_WORK/trixie"); bookworm: $(tc_describe "$TC_WORK/bookworm")"
tc_fsdb "$TC_WORK/trixie" "$TC_WORK/trixie.db" /opt/real
tar -C "$TC_WORK/trixie" -cf - . | xz -T0 -6 >"$TC_WORK/trixie.tar.xz"
inputs=(--copy "$TC_WORK/kernel:/tmp/kernel" --copy "$TC_WORK/trixie.db:/tmp/trixie.db"
        --copy "$TC_WORK/trixie.tar.xz:/tmp/trixie.tar.xz" --copy "$TC_WORK/bookworm:/tmp/bookworm")
empty="dash -c 'rm -rf /opt/real /opt/tarx && mkdir -p /opt/real /opt/tarx && sync'"
bookworm="dash -c 'rm -rf /opt/real /opt/tarx && cp -a /tmp/bookworm /opt/real && mkdir /opt/tarx && sync'"

# One repair from each starting point first: no file fails to be written.
# From empty the run ends with 0; from bookworm it may leave links
# unrepaired where bookworm has a file at the link's path, and says so.
for start in empty bookworm; do
  results="$TC_WORK/check-$start"
  tc_board "$results" "${inputs[@]}" -- bash -c "${!start} && $TC_TREECHECK /tmp/kernel /tmp/trixie.db"
  ! grep -q '^Failed\|^Unable' "$results/stdout" ||
    tc_fail "treecheck failed to write files (from $start): $(grep -m3 '^Failed\|^Unable' "$results/stdout")"
  [ "$start" = bookworm ] || grep -qx 'exit	0' "$results/status" || tc_fail "treecheck did not end with 0 (from empty)"
  echo "from $start: $(grep -c ' requires ' "$results/stdout" || true) items repaired," \
    "$(grep -o '[0-9]* links were not updated' "$results/syslog" || echo 'every link updated')"
done

runs=(--warmup 1 --runs 2)
[ "$BENCH_ARCH" != armhf ] || runs=(--warmup 0 --runs 1)
# real_rounds STORAGE BAR BOARD_OPTIONS...: the rounds on one kind of
# storage and their two ratios.
real_rounds() {
  local storage=$1 bar=$2
  shift 2
  # --ignore-failure: the repair from bookworm ends with 1 for the links it
  # leaves (checked above).
  tc_board_rounds "$TC_WORK/board-$storage" "$@" "${inputs[@]}" -- "${runs[@]}" --ignore-failure \
    --prepare "$empty" --prepare "$bookworm" --prepare "$empty" \
    "$TC_TREECHECK /tmp/kernel /tmp/trixie.db" \
    "$TC_TREECHECK /tmp/kernel /tmp/trixie.db" \
    "dash -c '$(bench_untar /tmp/trixie.tar.xz /opt/tarx) && sync'"
  local rounds="$TC_WORK/board-$storage/collected/tmp/rounds" label="$storage, $(bench_label)"
  bench_ratio "treecheck repair of Debian trixie armhf from empty / tar -xJf + sync, $label" "$bar" \
    'm[1] / m[3]' "$rounds" "1 3"
  bench_ratio "treecheck repair of Debian bookworm armhf to trixie / tar -xJf + sync, $label" "$bar" \
    'm[2] / m[3]' "$rounds" "2 3"
}
real_rounds durable 1.1 --durable
real_rounds tmpfs 1.05 --root-size 2G

emulator_kib=0
if [ "$BENCH_ARCH" = armhf ]; then
  emulator_kib=$(for run in 1 2 3; do
    /usr/bin/time -f %M $(bench_reference true) 2>&1 >/dev/null | tail -1
  done | sort -n | head -1)
fi
peaks=()
for run in 1 2 3; do
  tc_board "$TC_WORK/memory-$run" "${inputs[@]}" --mkdir /opt/real -- \
    /usr/bin/time -v $TC_TREECHECK /tmp/kernel /tmp/trixie.db
  peaks+=("$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$TC_WORK/memory-$run/stderr")")
  [ -n "${peaks[-1]}" ] || tc_fail "no peak memory reported"
done
peak=$(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) - emulator_kib))
awk -v peak="$peak" -v label="$(bench_label)" 'BEGIN {
  r = peak / (30 * 1024)
  printf "treecheck peak memory, repair of Debian trixie armhf from empty: %.1f MiB / 30 MiB = ratio %.3f, %s, bar <= 1.0: %s\n",
         peak / 1024, r, label, r <= 1.0 ? "met" : "NOT MET"
}'
