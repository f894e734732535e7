#!/usr/bin/env bash
# Seeds of treecheck_decode: one case byte (bit 0: a wrong digest, bit 1: an
# old file in the way) and an xz blob: the contents of `fwpkg fsdb`'s
# presets, concatenated streams, an empty content, other integrity checks, a
# dictionary too large for the decoder's memory, and data that is not xz.
# Usage: seeds.sh OUTDIR BUILDDIR
set -euo pipefail
out=$1
seed() {  # NAME CASE, blob on standard input
  { printf "\\x$2"; cat; } >"$out/$1"
}
text=$(seq 1 400)
printf '%s' "$text" | xz -0 -c | seed preset0 00
printf '%s' "$text" | xz -6 -c | seed preset6-old-file 02
printf '%s' "$text" | xz -6 -c | seed preset6-wrong-digest 01
{ printf 'first\n' | xz -c; printf 'second\n' | xz -c; } | seed concatenated 00
printf '' | xz -c | seed empty-content 02
printf '%s' "$text" | xz --check=sha256 -c | seed sha256-check 00
printf '%s' "$text" | xz --check=none -c | seed no-check 03
printf 'x' | xz --lzma2=dict=64MiB -c | seed dictionary-too-large 00
printf 'plainly not xz data' | seed not-xz 02
# Contents of several 8192-byte output buffers, one an exact multiple, and a
# blob of more than one 8192-byte input chunk.
head -c 24576 /dev/zero | tr '\0' 'a' | xz -c | seed three-buffers 00
seq 1 30000 | xz -0 -c | seed many-buffers 02
seq 1 9000 | xz --format=xz --lzma2=preset=0,mf=hc3,nice=5 --block-size=4096 -c | seed blocks 00
