#!/usr/bin/env bash
# Times `fwpkg fsdb TREE -o DB` against `tar -cf - TREE | xz -T0 -6` on the
# same tree of about 5,000 files and 200 MB copied from the host's
# /usr/share and /usr/lib, in one hyperfine run, and prints the ratio of
# the means (target <= 1.2). Both use every core of the machine.
# Usage: bench/fsdb.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: fsdb.sh BUILD_DIR}
fwpkg="$build/fwpkg/fwpkg"
[ -x "$fwpkg" ] || { echo "fsdb.sh: $fwpkg not built" >&2; exit 1; }
"$(dirname "$0")/../scripts/deps.sh" hyperfine >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

# A fixed sample of the host's files (the same host gives the same tree):
# 4,900 files under 1 MiB, then larger ones up to 32 MiB until 200 MB.
target_bytes=$((200 * 1000 * 1000))
find /usr/share /usr/lib -xdev -type f -readable -size -32M -printf '%s\t%p\n' 2>/dev/null |
  sort -t$'\t' -k2 >"$work/candidates"
awk -F'\t' '$1 < 1048576' "$work/candidates" |
  shuf -n 4900 --random-source=<(yes) >"$work/small"
awk -F'\t' '$1 >= 1048576' "$work/candidates" | shuf --random-source=<(yes) |
  awk -F'\t' -v have="$(awk -F'\t' '{ s += $1 } END { print s + 0 }' "$work/small")" \
    -v want="$target_bytes" 'have < want { print; have += $1 }' >"$work/large"
cut -f2 "$work/small" "$work/large" >"$work/list"
mkdir "$work/tree"
tar -cf - --files-from="$work/list" 2>/dev/null | tar -xf - -C "$work/tree"
files=$(find "$work/tree" -type f | wc -l)
bytes=$(du -sb --apparent-size "$work/tree" | cut -f1)
cores=$(nproc)
echo "tree: $files files, $((bytes / 1000000)) MB; $cores cores"

"$fwpkg" fsdb "$work/tree" -o "$work/tree.db" >/dev/null
hyperfine --warmup 1 --runs 5 --export-json "$work/result.json" \
  --command-name "fwpkg fsdb" "$fwpkg fsdb $work/tree -o $work/tree.db" \
  --command-name "tar | xz -T0 -6" "tar -cf - -C $work tree | xz -T0 -6 >/dev/null"

means=($(grep -o '"mean": *[0-9.eE+-]*' "$work/result.json" | sed 's/.*: *//'))
awk -v ours="${means[0]}" -v ref="${means[1]}" -v files="$files" -v mb="$((bytes / 1000000))" \
  -v cores="$cores" 'BEGIN {
  printf "fwpkg fsdb / tar|xz -T0 -6 on %d files, %d MB, %d cores, mean: %.2f s / %.2f s = ratio %.3f (target <= 1.2)\n",
         files, mb, cores, ours, ref, ours / ref
}'
