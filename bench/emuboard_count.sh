#!/usr/bin/env bash
# Instructions, not time, on the emulated board: QEMU's mcimx6ul-evk
# (docs/emulated-board.md) boots with -icount shift=0,sleep=off, where the
# Cortex-A7 PMU's counter of retired instructions counts exactly, and its
# /init (emuboard/guest/count) counts each command with pmu_count: the
# command and its children, user and kernel mode. A warm-up round, then
# BENCH_COUNT_ROUNDS counted rounds (default 2), each printed with its
# ratios:
#   fwpkg verify of a 64 MiB package / md5sum of it (bar <= 1.01), also
#     less each program's start-up (fwpkg --help, md5sum /dev/null);
#   for each tree, from an fwpkg fsdb database: treecheck's validation of
#     the correct tree / sha1sum of its files (<= 0.62), and treecheck's
#     repair from nothing / tar -xJf + sync (<= 1.03), both on the board's
#     RAM root; and, without a bar, xz -dc of the database's contents (its
#     streams one after the other) / xz -dc of the tarball, what the two
#     formats alone cost to decode;
#   the repair of the Debian tree once more on a root of UBIFS on nandsim
#     NAND (<= 1.03), where the kernel's share shows what the durable
#     rewrite costs, also counted as all that CPU 0 retires meanwhile,
#     writeback by the kernel's threads included (BENCH_COUNT_UBIFS=0
#     leaves it out);
#   without a bar, FileHash alone over the tree's files (bench/hash_files)
#     / sha1sum: the floor of the validation;
#   treecheck's peak memory in the warm-up round's repairs (GNU time), against
#     16 MiB + the largest content + 8 MiB, and 30 MiB on Debian trixie.
# The trees (BENCH_COUNT_TREES, default "main trixie"): main, the
# benchmarks' tree of about 6,200 files and 212 MB (tc_main_tree), and
# trixie, Debian trixie armhf (tc_debian_tree).
# The programs are the board's build (bench/armhf.sh, which also gives
# Debian's armhf coreutils, tar, xz and findutils); busybox, the UBI tools
# and the kernel are the emulated board's (emuboard/fetch-debian.sh, cached
# in EMUBOARD_DIR, default build-emuboard/). The kernel flash that treecheck
# runs goes to stand-ins that do nothing.
# Usage: bench/emuboard_count.sh BUILD_DIR   (as root; about 15 minutes)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: emuboard_count.sh BUILD_DIR}
source "$top/bench/treecheck_common.sh"
source "$top/bench/bench_package.sh"
rounds=${BENCH_COUNT_ROUNDS:-2}
ubifs=${BENCH_COUNT_UBIFS:-1}
trees=${BENCH_COUNT_TREES:-main trixie}
cache=${EMUBOARD_DIR:-"$top/build-emuboard"}/cache
pmu=armv7_cortex_a7

[ "$(id -u)" -eq 0 ] || tc_fail "must run as root (packages, device nodes of the board's root)"
tc_need_tools
"$top/scripts/deps.sh" qemu-system-arm cpio >/dev/null
TC_BUILD=$(cd "$build" && pwd)
TC_FWPKG="$TC_BUILD/fwpkg/fwpkg"
[ -x "$TC_FWPKG" ] || tc_fail "$TC_FWPKG not built"
eval "$("$top/bench/armhf.sh")"
kernel_package=$("$top/emuboard/fetch-debian.sh" "$cache")
unpacked=$cache/unpacked
version=${kernel_package#linux-image-}
work=$(mktemp -d "${TMPDIR:-/tmp}/emuboard-count-XXXXXX")
[ -n "${TC_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# The inputs, in the board's /bench: for each tree its database, its
# tarball and the database's contents as one file of concatenated streams.
root="$work/root"
mkdir -p "$root/bench"
declare -A largest_blob=()
for tree in $trees; do
  case "$tree" in
    main) tc_main_tree "$work/$tree" ;;
    trixie) tc_debian_tree trixie "$work/$tree" ;;
    *) tc_fail "BENCH_COUNT_TREES names main and trixie, not $tree" ;;
  esac
  echo "$tree: $(tc_describe "$work/$tree")"
  tc_fsdb "$work/$tree" "$root/bench/$tree.db" /opt/real
  largest_blob[$tree]=$(tc_largest_blob "$root/bench/$tree.db")
  tar -C "$work/$tree" -cf - . | xz -T0 -6 >"$root/bench/$tree.tar.xz"
  rm -rf "$work/$tree" "$work/streams" && mkdir "$work/streams"
  sqlite3 "$root/bench/$tree.db" \
    "SELECT writefile('$work/streams/' || printf('%09d', rowid), file) FROM files;" >/dev/null
  find "$work/streams" -type f | LC_ALL=C sort | xargs cat >"$root/bench/$tree.streams.xz"
  rm -rf "$work/streams"
done
bench_package "$TC_FWPKG" "$root/bench/ud-bench.pkg"
head -c 4096 /dev/urandom >"$root/bench/kernel"

# The board's root: Debian's armhf userland of bench/armhf.sh, busybox for
# the rest, the board's programs and the counting /init.
cp -a "$BENCH_ARMHF_SYSROOT/." "$root/"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,opt,emuboard,lib/modules/count}
chmod 1777 "$root/tmp"
cp "$unpacked/busybox-static/bin/busybox" "$root/bin/busybox"
while IFS= read -r applet; do
  [ -e "$root/$applet" ] || [ -L "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done < <(qemu-arm "$root/bin/busybox" --list-full)
ln -sf busybox "$root/bin/sh"
for program in validator/treecheck fwpkg/fwpkg bench/pmu_count bench/hash_files; do
  install -m 0755 "$BENCH_ARMHF_BUILD/$program" "$root/usr/bin/$(basename "$program")"
done
# Stand-ins that do nothing for the flash tools treecheck runs; busybox has
# applets of both names, which would really write to NAND.
for tool in ubiattach ubimkvol; do
  install -m 0755 "$unpacked/mtd-utils/usr/sbin/$tool" "$root/usr/sbin/$tool"
done
for tool in flash_eraseall nandwrite; do
  rm -f "$root/usr/sbin/$tool" "$root/usr/bin/$tool" "$root/bin/$tool" "$root/sbin/$tool"
  printf '#!/bin/sh\nexit 0\n' >"$root/usr/sbin/$tool"
  chmod 0755 "$root/usr/sbin/$tool"
done
install -m 0755 "$top/emuboard/guest/count" "$root/init"

# nandsim, UBI and UBIFS with what they need, in the order to load them;
# UBIFS asks the crypto layer for its compressors, which no module
# dependency names.
modules="$unpacked/$kernel_package/lib/modules/$version"
module_order() {
  local name=$1 file dependency
  file=$(cd "$modules" && find kernel -name "$name.ko" | head -n 1)
  [ -n "$file" ] || tc_fail "no module $name in $kernel_package"
  for dependency in $(arm-linux-gnueabihf-readelf -p .modinfo "$modules/$file" |
                      sed -n 's/.*depends=//p' | tr ',' ' '); do
    module_order "$dependency"
  done
  echo "$file"
}
for file in $(for name in nandsim deflate zstd ubifs; do module_order "$name"; done | awk '!seen[$0]++'); do
  cp "$modules/$file" "$root/lib/modules/count/"
  options=
  # A 256 MiB chip of 2 KiB pages and 128 KiB erase blocks, as the board's.
  [ "$(basename "$file")" != nandsim.ko ] || options="id_bytes=0xec,0xda,0x10,0x95"
  echo "$(basename "$file") $options"
done >"$root/lib/modules/count/order"
ubifs_tree=
[ "$ubifs" = 0 ] || [[ " $trees " != *" trixie "* ]] || ubifs_tree=trixie
cat >"$root/emuboard/count.conf" <<EOF
CLOCK=$(date +%s)
ROUNDS=$rounds
PMU=$pmu
TREES="$trees"
UBIFS_TREE=$ubifs_tree
EOF
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) >"$work/initrd.cpio"
[ -n "${TC_KEEP:-}" ] || rm -rf "$root"

# 2 GiB: the inputs, the trees and the NAND of nandsim all live in RAM.
echo "booting the board with -icount shift=0,sleep=off (console: $work/console.log)"
status=0
timeout --kill-after=10 "${BENCH_COUNT_TIMEOUT:-3600}" qemu-system-arm \
  -machine mcimx6ul-evk -m 2G -icount shift=0,sleep=off \
  -display none -monitor none -serial stdio -no-reboot \
  -kernel "$unpacked/$kernel_package/boot/vmlinuz-$version" \
  -dtb "$unpacked/$kernel_package/usr/lib/$kernel_package/imx6ull-14x14-evk.dtb" \
  -initrd "$work/initrd.cpio" -append "console=ttymxc0,115200 rdinit=/init panic=1" \
  </dev/null >"$work/console.log" 2>&1 || status=$?
tr -d '\r' <"$work/console.log" | grep -a '^emuboard-count: ' | sed 's/^emuboard-count: //' >"$work/counts"
sed 's/^/  /' "$work/counts"
grep -qx done "$work/counts" || tc_fail "the board did not finish (QEMU status $status): $(tail -5 "$work/console.log")"
! grep -q ' failed: ' "$work/counts" || tc_fail "a command failed on the board"

! grep -q '^no UBIFS root' "$work/counts" || tc_fail "the board could not make its UBIFS root"

# treecheck's peak memory on the board in the warm-up round: the real
# tree's bar is 30 MiB, the other's 16 MiB + its largest content + 8 MiB.
for tree in $trees; do
  for place in "$tree" "$tree-ubifs"; do
    kib=$(sed -n "s/^peak-$place \([0-9]*\) KiB$/\1/p" "$work/counts")
    [ -n "$kib" ] || continue
    limit=$(((16 << 20) + ${largest_blob[$tree]} + (8 << 20)))
    [ "$tree" != trixie ] || limit=$((30 << 20))
    awk -v kib="$kib" -v limit="$limit" -v place="$place" 'BEGIN {
      r = kib * 1024 / limit
      printf "emulated board, treecheck peak memory, repair of the %s tree: %.1f MiB / %.1f MiB = ratio %.3f, bar <= 1.0: %s\n",
             place, kib / 1024, limit / 1048576, r, r <= 1.0 ? "met" : "NOT MET"
    }'
  done
done

# The ratios of each counted round, from the counts of the command in user
# plus kernel mode; for UBIFS also from CPU 0's, with the kernel's threads.
awk -v rounds="$rounds" -v trees="$trees" '
  NF == 6 && $1 != "warmup" { count[$1, $2] = $3 + $4; kernel[$1, $2] = $4; cpu[$1, $2] = $5 }
  function ratio(name, bar, value, detail) {
    printf "emulated board instructions, %s: ratio %.4f (%s), %s\n", name, value, detail,
           bar == "" ? "no bar" : "bar <= " bar ": " (value <= bar ? "met" : "NOT MET")
  }
  function share(round, label) {
    return sprintf("%s %.4g, kernel %.1f%%", label, count[round, label], 100 * kernel[round, label] / count[round, label])
  }
  function pair(round, name, bar, a, b) {
    if ((round, a) in count && (round, b) in count)
      ratio("round " round ", " name, bar, count[round, a] / count[round, b], share(round, a) "; " share(round, b))
  }
  function cpu_pair(round, name, bar, a, b) {
    if ((round, a) in cpu && (round, b) in cpu)
      ratio("round " round ", " name, bar, cpu[round, a] / cpu[round, b],
            sprintf("CPU 0 %.4g and %.4g, of which the kernel threads %.4g and %.4g", cpu[round, a], cpu[round, b],
                    cpu[round, a] - count[round, a], cpu[round, b] - count[round, b]))
  }
  END {
    n = split(trees, tree, " ")
    for (r = 1; r <= rounds; ++r) {
      pair(r, "fwpkg verify / md5sum, 64 MiB package", 1.01, "verify", "md5sum")
      ratio("round " r ", fwpkg verify / md5sum, less start-up", 1.01,
            (count[r, "verify"] - count[r, "verify-startup"]) / (count[r, "md5sum"] - count[r, "md5sum-startup"]),
            "start-up " count[r, "verify-startup"] " and " count[r, "md5sum-startup"])
      for (t = 1; t <= n; ++t) {
        name = tree[t]
        pair(r, "treecheck validation / sha1sum, " name " tree, RAM root", 0.62, "validation-" name, "sha1sum-" name)
        pair(r, "treecheck hashing alone / sha1sum, " name " tree", "", "hashing-" name, "sha1sum-" name)
        pair(r, "treecheck repair from empty / tar -xJf + sync, " name " tree, RAM root", 1.03, "repair-" name, "tar-" name)
        pair(r, "xz -dc of the database contents / xz -dc of the tarball, " name " tree", "",
             "xz-streams-" name, "xz-tarball-" name)
        pair(r, "treecheck repair from empty / tar -xJf + sync, " name " tree, UBIFS on NAND", 1.03,
             "repair-" name "-ubifs", "tar-" name "-ubifs")
        cpu_pair(r, "treecheck repair from empty / tar -xJf + sync, " name " tree, UBIFS on NAND, all of CPU 0", 1.03,
                 "repair-" name "-ubifs", "tar-" name "-ubifs")
      }
    }
  }' "$work/counts"
