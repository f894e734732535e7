#!/usr/bin/env bash
# Verification of a 64 MiB package against md5sum of it: `fwpkg verify` and
# fwinstall's parse (the reader's one pass, bench/reader_pass.cpp), side by
# side with md5sum in rounds (bench/rounds.sh). Prints both ratios, as whole
# commands and without each program's start-up (fwpkg --help, reader_pass
# with nothing to do, md5sum of an empty file), against the bar 1.05.
# Usage: bench/verify.sh BUILD_DIR   (BENCH_ARCH=armhf: see bench/arch.sh)
set -euo pipefail
source "$(dirname "$0")/bench_package.sh"
reader_bench_setup "${1:?usage: verify.sh BUILD_DIR}"
package="$WORK/ud-bench.pkg"
bench_package "$BUILD/fwpkg/fwpkg" "$package"
verify=$(bench_product "$BUILD" fwpkg/fwpkg)
parse=$(bench_product "$BUILD" bench/reader_pass)
md5sum=$(bench_reference md5sum)
$verify verify "$package" >/dev/null
$parse "$package" >/dev/null

bench_rounds "$WORK/rounds" --warmup 2 --runs 5 \
  "$verify verify $package" "$parse $package" "$md5sum $package" \
  "$verify --help" "$parse" "$md5sum /dev/null" 2>&1 | grep -v '^ *$'
label=$(bench_label)
bench_ratio "fwpkg verify / md5sum, 64 MiB package, $label" 1.05 'm[1] / m[3]' "$WORK/rounds" "1 3"
bench_ratio "fwinstall's parse / md5sum, 64 MiB package, $label" 1.05 'm[2] / m[3]' "$WORK/rounds" "2 3"
bench_ratio "fwpkg verify / md5sum, less start-up, $label" 1.05 \
  '(m[1] - m[4]) / (m[3] - m[6])' "$WORK/rounds" "4 6"
bench_ratio "fwinstall's parse / md5sum, less start-up, $label" 1.05 \
  '(m[2] - m[5]) / (m[3] - m[6])' "$WORK/rounds" "5 6"
