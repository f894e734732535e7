#!/usr/bin/env bash
# Seeds of treecheck_repair: filesystem databases that `fwpkg fsdb` writes
# for two small root filesystems, one of every kind of entry (modes, empty
# and multi-block files, a kernel module, links of every kind).
# Usage: seeds.sh OUTDIR BUILDDIR
set -euo pipefail
out=$1 build=$2
fwpkg="$build/fwpkg/fwpkg"
work=$(mktemp -d "${TMPDIR:-/tmp}/treecheck-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT

tree() {
  local root=$1 variant=$2
  mkdir -p "$root/etc/init.d" "$root/lib/modules/6.1/kernel" "$root/usr/bin" "$root/var/tmp" \
           "$root/opt/private"
  chmod 0777 "$root/var/tmp"
  chmod 0700 "$root/opt/private"
  printf 'hostname=board%s\n' "$variant" >"$root/etc/hostname"
  : >"$root/etc/empty"
  printf '#!/bin/sh\necho start %s\n' "$variant" >"$root/etc/init.d/service"
  chmod 0755 "$root/etc/init.d/service"
  head -c $((20000 + variant * 7000)) /dev/zero | tr '\0' "m" >"$root/lib/modules/6.1/kernel/a.ko"
  seq 1 $((3000 + variant * 500)) >"$root/usr/bin/tool"
  chmod 0755 "$root/usr/bin/tool"
  printf 'key %s\n' "$variant" >"$root/opt/private/key"
  chmod 0600 "$root/opt/private/key"
  ln -s hostname "$root/etc/name"
  ln -s /usr/bin/tool "$root/usr/bin/alias"
  ln -s ../lib/modules "$root/etc/modules"
  ln -s no/such/file "$root/etc/dangling"
}

for variant in 1 2; do
  tree "$work/rootfs$variant" "$variant"
  "$fwpkg" fsdb "$work/rootfs$variant" -o "$out/fsdb-$variant.db" -0 -j 1 >/dev/null
done
