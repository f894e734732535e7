#!/usr/bin/env bash
# The cost of the signature check: `fwpkg verify --key` on a signed 64 MiB
# package (the board's check with a key: MD5 and SHA-256 of every entry in
# one pass, then the signature) against `fwpkg verify` of the same package
# without a key (MD5 only), in one hyperfine run; prints the ratio of the
# medians. Usage: bench/signature_check.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/bench_package.sh"
reader_bench_setup "${1:?usage: signature_check.sh BUILD_DIR}"
fwpkg="$BUILD/fwpkg/fwpkg"
bench_package "$fwpkg" "$WORK/ud-bench.pkg"
"$fwpkg" keygen "$WORK/release" >/dev/null
"$fwpkg" sign -k "$WORK/release.key" "$WORK/ud-bench.pkg" >/dev/null
"$fwpkg" verify -k "$WORK/release.pub" "$WORK/ud-bench.pkg" >/dev/null

hyperfine -N --warmup 5 --runs 30 --export-json "$WORK/result.json" \
  "$fwpkg verify --key $WORK/release.pub $WORK/ud-bench.pkg" \
  "$fwpkg verify $WORK/ud-bench.pkg"

medians=($(grep -o '"median": *[0-9.eE+-]*' "$WORK/result.json" | sed 's/.*: *//'))
awk -v keyed="${medians[0]}" -v plain="${medians[1]}" 'BEGIN {
  printf "fwpkg verify --key / fwpkg verify on 64 MiB, median: %.1f ms / %.1f ms = ratio %.3f\n",
         keyed * 1000, plain * 1000, keyed / plain
}'
