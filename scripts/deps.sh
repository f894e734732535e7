#!/usr/bin/env bash
# Installs the Debian packages that one use of the tree needs, only when some
# are missing.
#
# Usage: scripts/deps.sh USE... [PACKAGE...]
#   build           build the programs: compiler, CMake, Ninja, SQLite,
#                   OpenSSL and liblzma headers
#   test            build and run every test (scripts/test.sh): build, and
#                   GoogleTest, Google Benchmark (the bench programs are built
#                   too), SoftHSM and the PKCS#11 engine (signing on a token),
#                   dpkg-dev and groff (the Debian package and its manual pages
#                   are checked) and the tools the tests start (xz, pkill,
#                   unshare, the zoneinfo tree)
#   demo            build the demo's programs and run them on the board
#                   simulator (scripts/demo.sh), whose board runs this
#                   machine's touch, ln, rm and pkill
#   emulated-board  build the emulated board's test and run it
#                   (scripts/emulated-board.sh, scripts/power-cut.sh): build,
#                   GoogleTest, QEMU's system emulator, cpio, mtd-utils (its
#                   mkfs.ubifs makes the board's root filesystem); the cross
#                   toolchain comes through scripts/cross-build.sh
#   package         make the Debian packages with cpack (dpkg-dev)
#   package-test    install them into fresh Debian roots
#                   (scripts/package-test.sh): package, debootstrap
# Further arguments are Debian package names, installed as well.
set -euo pipefail

build=(g++ cmake ninja-build libsqlite3-dev libssl-dev liblzma-dev)

packages=()
add_use() {
  case "$1" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" libgtest-dev libgmock-dev libbenchmark-dev
                     softhsm2 libengine-pkcs11-openssl dpkg-dev file groff-base
                     xz-utils procps util-linux coreutils tzdata) ;;
    demo) packages+=("${build[@]}" procps coreutils) ;;
    emulated-board) packages+=("${build[@]}" libgtest-dev libgmock-dev qemu-system-arm cpio
                               mtd-utils) ;;
    package) packages+=("${build[@]}" dpkg-dev file) ;;
    package-test) packages+=("${build[@]}" dpkg-dev file debootstrap) ;;
    *) packages+=("$1") ;;
  esac
}

if [ $# -eq 0 ]; then
  sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
for use in "$@"; do add_use "$use"; done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
mapfile -t missing < <(printf '%s\n' "${missing[@]+"${missing[@]}"}" | awk 'NF && !seen[$0]++')

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
