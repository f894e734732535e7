#!/usr/bin/env bash
# Downloads the Debian armhf packages of the emulated board with
# 'apt-get download' and unpacks each with 'dpkg-deb -x' into
# CACHE/unpacked/NAME. Nothing is installed on the host. A package already in
# CACHE/debs/NAME/ is not downloaded again; the kernel package's name follows
# Debian's linux-image-armmp, so a new kernel release is fetched when it comes.
#
# Usage: emuboard/fetch-debian.sh CACHE
# Prints the name of the kernel package (linux-image-VERSION-armmp).
set -euo pipefail
cache=${1:?usage: fetch-debian.sh CACHE}

# What the board's initramfs takes from Debian: busybox, the MTD tools, the
# libraries of the programs, and the full userland (dash, coreutils, procps)
# with theirs. libsqlite3-0 goes into the upgrade package, not the board.
packages=(
  busybox-static mtd-utils
  libc6 libgcc-s1 libstdc++6 libssl3 liblzma5 libsqlite3-0
  zlib1g liblzo2-2 libuuid1 libzstd1 libselinux1 libpcre2-8-0 libiniparser1
  dash coreutils libacl1 libattr1 libgmp10
  procps libproc2-0 libncursesw6 libtinfo6
  libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1
)

apt_lists_updated=0
update_lists_once() {
  [ "$apt_lists_updated" -eq 0 ] || return 1
  apt_lists_updated=1
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  apt-get update >&2
}

# The versioned kernel package that Debian's meta-package names.
kernel_package() {
  local name
  while :; do
    name=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null \
      | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n 1)
    if [ -n "$name" ]; then echo "$name"; return 0; fi
    update_lists_once || { echo "fetch-debian.sh: no linux-image-armmp for armhf" >&2; return 1; }
  done
}

# Downloads the packages whose directory is missing, in one call of apt.
download_missing() {
  local name missing=() part="$cache/debs/.part" deb
  for name in "$@"; do
    compgen -G "$cache/debs/$name/*.deb" > /dev/null || missing+=("$name:armhf")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  rm -rf "$part" && mkdir -p "$part"
  # apt drops its privileges to _apt, which must be able to write there.
  chown _apt "$part" 2>/dev/null || true
  until (cd "$part" && apt-get download -q "${missing[@]}" >&2); do
    update_lists_once || { echo "fetch-debian.sh: cannot download ${missing[*]}" >&2; return 1; }
  done
  for deb in "$part"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    rm -rf "$cache/debs/$name" && mkdir -p "$cache/debs/$name" && mv "$deb" "$cache/debs/$name/"
  done
  rm -rf "$part"
}

unpack() {
  local name=$1 target="$cache/unpacked/$1"
  [ -d "$target" ] && return 0
  rm -rf "$target.part"
  dpkg-deb -x "$cache/debs/$name"/*.deb "$target.part"
  mv "$target.part" "$target"
}

mkdir -p "$cache/debs" "$cache/unpacked"
kernel=$(kernel_package)
download_missing "$kernel" "${packages[@]}"
for name in "$kernel" "${packages[@]}"; do
  unpack "$name"
done
echo "$kernel"
