#!/usr/bin/env bash
# Seeds of the signature fuzz target: the data of real signature entries
# (Ed25519 and ECDSA P-256, manifests without and with a firmware version
# and the downgrade flag) for the parser, and a few changes to the signed
# package the target makes, including none and one in its version.
# Usage: fuzz/signature/seeds.sh OUTDIR BUILDDIR
set -euo pipefail
out=$1
fwpkg=$2/fwpkg/fwpkg
work=$(mktemp -d "${TMPDIR:-/tmp}/signature-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

printf 'first entry' >"$work/a"
printf 'kernel image\n' >"$work/b"
# A small package of two entries, on purpose: its warnings are not for it.
"$fwpkg" create -o "$work/unsigned" "$work/a" "$work/b" >/dev/null 2>&1
for type in ed25519 ecdsa-p256; do
  "$fwpkg" keygen -t "$type" "$work/$type" >/dev/null
  for terms in "" "--version 18446744073709551615" "--version 7 --allow-downgrade"; do
    name=$type${terms:+-${terms//[ -]/}}
    # shellcheck disable=SC2086 # the terms are separate options
    "$fwpkg" sign -k "$work/$type.key" $terms -o "$work/signed-$name" "$work/unsigned" >/dev/null
    # The signature entry's data follows the unsigned package and its header.
    { printf '\0'; tail -c +$(($(stat -c %s "$work/unsigned") + 129)) "$work/signed-$name"; } >"$out/entry-$name"
  done
done
printf '\1' >"$out/unchanged"
printf '\1\0\12\1' >"$out/outer-header-text"
printf '\1\1\20\4\2\2\2' >"$out/two-changes"
# The low bytes of the firmware version and of the flags in the signed
# manifest, at 2174 and 2178 of the target's package.
printf '\1\10\176\1' >"$out/firmware-version"
printf '\1\10\202\1' >"$out/downgrade-flag"
# The signed package unchanged under every other form of the key directory
# (the first byte's higher bits choose it).
for form in 1 2 3 4 5 6 7 8; do
  printf "\\$(printf '%03o' $((form * 2 + 1)))" >"$out/key-directory-$form"
done
