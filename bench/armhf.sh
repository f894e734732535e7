#!/usr/bin/env bash
# Prepares the benchmarks' armhf side (BENCH_ARCH=armhf, bench/arch.sh): the
# board's build of fwpkg, treecheck and the bench helpers, and a sysroot of
# Debian's armhf packages (coreutils, tar, xz-utils and the libraries both
# they and the product load), so that qemu-arm runs the product and the
# reference tools with the same libraries. Prints the two settings as shell
# assignments for eval.
# Usage: bench/armhf.sh [BUILD_DIR]   (default: build-bench-armhf/ in the tree)
# Needs the cross toolchain of scripts/cross-build.sh (run it once as root)
# and apt-get for the packages of the sysroot.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench-armhf"}
sysroot="$build/sysroot"

# The packages whose programs are measured, and what they and the product
# load; the versions are whatever Debian's armhf archive has.
packages=(libc6 libgcc-s1 libstdc++6 libacl1 libattr1 libgmp10 libpcre2-8-0 libselinux1
          libsqlite3-0 libssl3 liblzma5 coreutils tar xz-utils findutils time)

command -v arm-linux-gnueabihf-g++ >/dev/null ||
  { echo "armhf.sh: no cross compiler; run scripts/cross-build.sh once (as root)" >&2; exit 1; }
command -v qemu-arm >/dev/null || { echo "armhf.sh: qemu-arm missing (package qemu-user)" >&2; exit 1; }

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
  -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j 8 --target fwpkg treecheck reader_pass pmu_count hash_files >/dev/null

# Checked by time, the last program the list gained, so that a sysroot
# made without it is made anew.
if [ ! -x "$sysroot/usr/bin/time" ]; then
  debs="$build/sysroot-debs"
  mkdir -p "$debs"
  (cd "$debs" && apt-get download "${packages[@]/%/:armhf}" >/dev/null 2>&1) ||
    { echo "armhf.sh: apt-get download of the armhf packages failed" >&2; exit 1; }
  rm -rf "$sysroot.new"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot.new"; done
  rm -rf "$sysroot"
  mv "$sysroot.new" "$sysroot"
fi
printf 'BENCH_ARMHF_BUILD=%q\nBENCH_ARMHF_SYSROOT=%q\n' "$build" "$sysroot"
