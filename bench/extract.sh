#!/usr/bin/env bash
# Extraction of a 64 MiB entry, its digest checked while it is copied,
# against md5sum of the entry plus cp of it. The extraction is the reader's
# parse and ExtractFile (bench/reader_pass.cpp) less the parse alone; the
# reference is md5sum of the entry plus cp of it to the same directory,
# each less its start-up (md5sum of an empty file, cp of one). All in one
# hyperfine run per round (bench/rounds.sh); prints the ratio (bar <= 1.1).
# Usage: bench/extract.sh BUILD_DIR   (BENCH_ARCH=armhf: see bench/arch.sh)
set -euo pipefail
source "$(dirname "$0")/bench_package.sh"
reader_bench_setup "${1:?usage: extract.sh BUILD_DIR}"
entry="$WORK/entry"
package="$WORK/ud-extract.pkg"
head -c $((64 << 20)) /dev/urandom >"$entry"
"$BUILD/fwpkg/fwpkg" create --unchecked -o "$package" "$entry" >/dev/null 2>&1
: >"$WORK/empty"
reader=$(bench_product "$BUILD" bench/reader_pass)
md5sum=$(bench_reference md5sum)
cp=$(bench_reference cp)
$reader "$package" 0 "$WORK/extracted" >/dev/null
cmp -s "$entry" "$WORK/extracted" || { echo "extract.sh: the extracted entry differs" >&2; exit 1; }

bench_rounds "$WORK/rounds" --warmup 2 --runs 5 \
  "$reader $package" "$reader $package 0 $WORK/extracted" \
  "$md5sum $entry" "$cp $entry $WORK/copied" \
  "$md5sum $WORK/empty" "$cp $WORK/empty $WORK/copied-empty" 2>&1 | grep -v '^ *$'
bench_ratio "ExtractFile of 64 MiB / md5sum + cp of it, $(bench_label)" 1.1 \
  '(m[2] - m[1]) / ((m[3] - m[5]) + (m[4] - m[6]))' "$WORK/rounds"
