#!/usr/bin/env bash
# The Debian packages on fresh Debian 12 roots, as a firmware team would use
# them. Needs the Debian mirror, so it is no part of the default test run.
#
#   1. makes both packages: the host tools (this machine's build) and the
#      board programs (the armhf build of scripts/cross-build.sh);
#   2. installs the host package into a fresh Debian root (debootstrap
#      bookworm) with "apt-get install ./PACKAGE.deb" inside a chroot, and
#      runs fwpkg --help, boardsim --help and a build and verify of the
#      sample firmware there;
#   3. unpacks the board package into a Debian armhf root (debootstrap
#      --foreign --arch=armhf, with the libraries it depends on), checks that
#      the root holds every package it depends on, and has the fwpkg
#      installed in step 2 build a package of that root: treecheck and the
#      SQLite library must come from the root itself.
#
# Usage: sudo scripts/package-test.sh
# Directories: BUILD_DIR (the host build, default build-package/),
# ARMHF_BUILD_DIR (default build-armhf/), PACKAGE_TEST_DIR (the Debian roots,
# downloaded once, and the runs; default build-package-test/). Each run
# works on fresh copies (overlays) of the downloaded roots.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
top=$(cd "$(dirname "$0")/.." && pwd)
mirror=http://deb.debian.org/debian
build=${BUILD_DIR:-"$top/build-package"}
armhf_build=${ARMHF_BUILD_DIR:-"$top/build-armhf"}
work=${PACKAGE_TEST_DIR:-"$top/build-package-test"}
# What the armhf root gets besides its base: the board package's libraries.
board_libraries=libsqlite3-0,libssl3,liblzma5,libstdc++6

step() { printf '\n== %s\n' "$1"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

make_packages() {
  step "The packages"
  "$top/scripts/deps.sh" package-test
  cmake -S "$top" -B "$build" -G Ninja -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_BENCHMARKS=OFF > /dev/null
  cmake --build "$build" > /dev/null
  "$top/scripts/cross-build.sh" "$armhf_build" > /dev/null
  cmake --build "$armhf_build" --target fwinstall-man treecheck-man > /dev/null
  rm -rf "$work/debs"
  mkdir -p "$work"
  (cd "$build" && cpack -G DEB -B "$work/debs" > "$work/cpack.log" 2>&1) || fail "cpack: see $work/cpack.log"
  (cd "$armhf_build" && cpack -G DEB -B "$work/debs" >> "$work/cpack.log" 2>&1) || fail "cpack: see $work/cpack.log"
  host_deb=$(ls "$work"/debs/norv-host-tools_*_amd64.deb)
  board_deb=$(ls "$work"/debs/norv-board-programs_*_armhf.deb)
  ls -l "$host_deb" "$board_deb" | awk '{ print "    " $NF ": " $5 " bytes" }'
}

# A Debian root, downloaded once into $1; the other arguments go to
# debootstrap. A --foreign root's first stage unpacks only the required
# packages: the packages named in $include are unpacked too (what its
# second stage would do, without running the root's programs).
debian_root() {
  local root=$1 include=$2 name path
  shift 2
  [ -e "$root.done" ] && return 0
  rm -rf "$root"
  debootstrap --variant=minbase ${include:+--include="$include"} "$@" bookworm "$root" "$mirror" \
    > "$root.log" 2>&1 || fail "debootstrap $*: see $root.log"
  if [ -e "$root/debootstrap/debpaths" ]; then
    for name in ${include//,/ }; do
      path=$(awk -v name="$name" '$1 == name { print $2 }' "$root/debootstrap/debpaths")
      [ -n "$path" ] || fail "debootstrap did not fetch $name"
      dpkg-deb -x "$root$path" "$root"
    done
  fi
  touch "$root.done"
}

make_roots() {
  step "The Debian roots (downloaded once into $work/roots)"
  mkdir -p "$work/roots"
  debian_root "$work/roots/bookworm-amd64" ""
  debian_root "$work/roots/bookworm-armhf" "$board_libraries" --foreign --arch=armhf
  echo "    $work/roots/bookworm-amd64, $work/roots/bookworm-armhf"
}

# The rest runs in a private mount namespace: the overlays and the chroot's
# /proc and /dev are gone with it.
in_namespace() {
  local run=$work/run
  rm -rf "$run"
  mkdir -p "$run"/{host,board}/{upper,work,root}
  mount -t overlay overlay -o "lowerdir=$work/roots/bookworm-amd64,upperdir=$run/host/upper,workdir=$run/host/work" \
    "$run/host/root"
  mount -t overlay overlay -o "lowerdir=$work/roots/bookworm-armhf,upperdir=$run/board/upper,workdir=$run/board/work" \
    "$run/board/root"
  host_root=$run/host/root
  board_root=$run/board/root
  mount -t proc proc "$host_root/proc"
  mount --rbind /dev "$host_root/dev"
  cp /etc/resolv.conf "$host_root/etc/resolv.conf"
  install_host_package
  build_in_host_root
  install_board_package
  build_from_board_root
}

in_root() { chroot "$host_root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

install_host_package() {
  step "apt-get install ./$(basename "$host_deb") in a fresh Debian 12 root"
  cp "$host_deb" "$host_root/tmp/"
  in_root apt-get update > "$work/run/apt.log" 2>&1 || fail "apt-get update: see $work/run/apt.log"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "./tmp/$(basename "$host_deb")" >> "$work/run/apt.log" 2>&1 ||
    fail "apt-get install: see $work/run/apt.log"
  grep -E '^(Setting up|Unpacking) ' "$work/run/apt.log" | sed 's/^/    /'
  in_root fwpkg --help | head -n 2 | sed 's/^/    fwpkg --help: /'
  in_root boardsim --help | head -n 1 | sed 's/^/    boardsim --help: /'
  in_root sh -c 'ls /usr/share/man/man1/fwpkg.1.gz /usr/share/man/man1/boardsim.1.gz' | sed 's/^/    /'
}

# The sample firmware with the armhf treecheck and SQLite library of the
# Debian armhf root, built, verified and compared with itself by the
# installed fwpkg.
build_in_host_root() {
  step "fwpkg build in that root"
  mkdir -p "$host_root/tmp/firmware"
  "$build/e2e/upgrade/sample-firmware" "$host_root/tmp/firmware" > /dev/null
  dpkg-deb --fsys-tarfile "$board_deb" | tar -xO ./usr/sbin/treecheck > "$host_root/tmp/treecheck"
  cp "$work/roots/bookworm-armhf/usr/lib/arm-linux-gnueabihf/libsqlite3.so.0.8.6" "$host_root/tmp/"
  in_root fwpkg build -o /tmp/ud-sample --rootfs /tmp/firmware/rootfs --kernel /tmp/firmware/kernel_image \
    --dtb-a /tmp/firmware/kestraA.dtb --dtb-b /tmp/firmware/kestraB.dtb \
    --treecheck /tmp/treecheck --sqlite /tmp/libsqlite3.so.0.8.6 | sed 's/^/    /'
  in_root fwpkg verify /tmp/ud-sample | sed 's/^/    /'
  in_root fwpkg plan /tmp/firmware/rootfs /tmp/ud-sample | tail -n 1 | sed 's/^/    fwpkg plan in the chroot: /'
}

install_board_package() {
  step "dpkg-deb -x $(basename "$board_deb") into the Debian armhf root"
  dpkg-deb -x "$board_deb" "$board_root"
  local depends name
  depends=$(dpkg-deb -f "$board_deb" Depends)
  for name in $(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
    grep -q "^$name " "$board_root/debootstrap/debpaths" ||
      fail "the armhf root lacks $name, which the board package depends on"
  done
  echo "    Depends: $depends: all in the root"
  ls -l "$board_root/usr/sbin/fwinstall" "$board_root/usr/sbin/treecheck" | awk '{ print "    " $NF ": " $5 " bytes" }'
}

# The installed fwpkg packs the armhf root, without --treecheck or --sqlite.
build_from_board_root() {
  step "fwpkg build --rootfs of the armhf root, without --treecheck and --sqlite"
  mkdir -p "$host_root/srv/board-root"
  mount --bind "$board_root" "$host_root/srv/board-root"
  in_root fwpkg build -o /tmp/ud-board --rootfs /srv/board-root --kernel /tmp/firmware/kernel_image \
    --dtb-a /tmp/firmware/kestraA.dtb --dtb-b /tmp/firmware/kestraB.dtb 2> "$work/run/board-build.log" |
    sed 's/^/    /'
  echo "    (its $(wc -l < "$work/run/board-build.log") notes on what the database does not hold as it is, such as the"
  echo "    root's device files and set-id bits: $work/run/board-build.log)"
  in_root fwpkg extract /tmp/ud-board 2 /tmp/entry-2 > /dev/null
  in_root fwpkg extract /tmp/ud-board 3 /tmp/entry-3 > /dev/null
  cmp "$host_root/tmp/entry-2" "$board_root/usr/sbin/treecheck" ||
    fail "entry 2 is not the root's /usr/sbin/treecheck"
  cmp "$host_root/tmp/entry-3" "$board_root/usr/lib/arm-linux-gnueabihf/libsqlite3.so.0.8.6" ||
    fail "entry 3 is not the root's libsqlite3.so.0.8.6"
  echo "    entry 2 is the root's /usr/sbin/treecheck, entry 3 its libsqlite3.so.0.8.6"
  in_root fwpkg verify /tmp/ud-board | sed 's/^/    /'
}

if [ "${1:-}" = --in-namespace ]; then
  host_deb=$2 board_deb=$3
  in_namespace
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh must run as root (debootstrap, chroot, mounts)" >&2; exit 1; }
make_packages
make_roots
unshare --mount --propagation private -- "$self" --in-namespace "$host_deb" "$board_deb"
echo
echo "ok: both packages work on fresh Debian 12 roots"
