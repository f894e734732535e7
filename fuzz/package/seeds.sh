#!/usr/bin/env bash
# Seeds of the package fuzz target: small packages that fwpkg builds, of the
# shapes the installer meets (eight entries), empty entries, entries that
# span several reads, header texts, and trailing bytes.
# Usage: fuzz/package/seeds.sh OUTDIR BUILDDIR
set -euo pipefail
out=$1
fwpkg=$2/fwpkg/fwpkg
work=$(mktemp -d "${TMPDIR:-/tmp}/package-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

bytes() {  # bytes COUNT SEED: COUNT bytes of a repeating pattern
  awk -v n="$1" -v s="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%c", 33 + (i * 7 + s * 13) % 90 }'
}

: >"$work/empty"
printf 'release notes\n' >"$work/notes"
printf '#!/bin/sh\nexit 0\n' >"$work/treecheck"
bytes 300 3 >"$work/library"
bytes 1500 4 >"$work/kernel"
bytes 200 5 >"$work/dtbA"
bytes 100 6 >"$work/dtbB"
bytes 80 7 >"$work/database"

"$fwpkg" create --unchecked -o "$out/installable" "$work/empty" "$work/notes" "$work/treecheck" "$work/library" \
  "$work/kernel" "$work/dtbA" "$work/dtbB" "$work/database"
"$fwpkg" create -o "$out/one-empty-entry" "$work/empty"
"$fwpkg" create -o "$out/texts" --short-value 3 --value-a 7 --value-b 0x1e --text-a kestra --text-b board \
  --text-c c --text-d d --text-e e "$work/notes" "$work/empty" "$work/library"
"$fwpkg" create -o "$out/two-reads" "$work/kernel" "$work/dtbA"
cat "$out/two-reads" "$work/notes" >"$out/trailing-bytes"
