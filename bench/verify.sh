#!/usr/bin/env bash
# Times `fwpkg verify` against `md5sum` on the same 64 MiB package in one
# hyperfine run and prints the ratio of the medians (target <= 1.2).
# Usage: bench/verify.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: verify.sh BUILD_DIR}
fwpkg="$build/fwpkg/fwpkg"
[ -x "$fwpkg" ] || { echo "verify.sh: $fwpkg not built" >&2; exit 1; }
"$(dirname "$0")/../scripts/deps.sh" hyperfine >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/bench_package.sh"
bench_package "$fwpkg" "$work/ud-bench.pkg"
"$fwpkg" verify "$work/ud-bench.pkg" >/dev/null

hyperfine -N --warmup 5 --runs 40 --export-json "$work/result.json" \
  "$fwpkg verify $work/ud-bench.pkg" \
  "md5sum $work/ud-bench.pkg"

medians=($(grep -o '"median": *[0-9.eE+-]*' "$work/result.json" | sed 's/.*: *//'))
awk -v ours="${medians[0]}" -v ref="${medians[1]}" 'BEGIN {
  printf "fwpkg verify / md5sum on 64 MiB, median: %.1f ms / %.1f ms = ratio %.3f (target <= 1.2)\n",
         ours * 1000, ref * 1000, ours / ref
}'
