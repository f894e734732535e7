#!/usr/bin/env bash
# fwpkg sign with an ECDSA P-256 key that lives on a PKCS#11 token (SoftHSM),
# reached by a "pkcs11:" URI through OpenSSL's pkcs11 engine; the signed
# package verifies under the token key's public half, and a wrong PIN
# signs nothing. The private key is made here and removed once the token
# holds it.
# Usage: fwpkg/pkcs11_sign_test.sh FWPKG
set -euo pipefail
fwpkg=$1
module=/usr/lib/softhsm/libsofthsm2.so
work=$(mktemp -d "${TMPDIR:-/tmp}/pkcs11-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "pkcs11_sign_test: $*" >&2; exit 1; }

mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" \
  >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf PKCS11_MODULE_PATH=$module
softhsm2-util --init-token --free --label release --pin 1234 --so-pin 5678 >/dev/null
"$fwpkg" keygen -t ecdsa-p256 "$work/token" >/dev/null
softhsm2-util --import "$work/token.key" --token release --label signing --id 01 --pin 1234 >/dev/null
rm "$work/token.key"

printf 'first entry' >"$work/a"
head -c 5000 /dev/zero >"$work/b"
"$fwpkg" create -o "$work/ud.pkg" "$work/a" "$work/b" >/dev/null
uri='pkcs11:token=release;object=signing;type=private'
"$fwpkg" sign -k "$uri?pin-value=1234" "$work/ud.pkg" >"$work/out" 2>&1 || fail "sign: $(cat "$work/out")"
grep -q '(ecdsa-p256), 2 entries and the signature entry' "$work/out" || fail "sign said: $(cat "$work/out")"
"$fwpkg" verify -k "$work/token.pub" "$work/ud.pkg" >"$work/out" 2>&1 || fail "verify: $(cat "$work/out")"

cp "$work/ud.pkg" "$work/before"
if "$fwpkg" sign -k "$uri?pin-value=0000" "$work/ud.pkg" </dev/null >"$work/out" 2>&1; then
  fail "signed with a wrong PIN"
fi
grep -q 'cannot load the private key' "$work/out" || fail "wrong PIN: $(cat "$work/out")"
cmp -s "$work/before" "$work/ud.pkg" || fail "a failed signing changed the package"
echo "pkcs11_sign_test: ok"
