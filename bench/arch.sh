# Sourced by the benchmarks: which build of the product and which reference
# tools they run.
#
# BENCH_ARCH=native (the default): the product from the build directory
# given to the benchmark, the host's own md5sum, sha1sum, cp, tar and xz.
# BENCH_ARCH=armhf: the board's build (BENCH_ARMHF_BUILD) and Debian's armhf
# reference tools, both under qemu-arm with the same sysroot of Debian's
# armhf packages (BENCH_ARMHF_SYSROOT); bench/armhf.sh prepares both. Under
# emulation only the ratios mean anything, never the times.
BENCH_ARCH=${BENCH_ARCH:-native}
# The emulated processor is the board's. qemu-arm's default offers the
# ARMv8 SHA and AES instructions, which a Cortex-A7 lacks: libcrypto would
# take code paths that the board never runs.
BENCH_QEMU_CPU=${BENCH_QEMU_CPU:-cortex-a7}

# bench_product BUILD_DIR PROGRAM: the command words that run PROGRAM (a
# path inside the build directory, such as fwpkg/fwpkg).
bench_product() {
  if [ "$BENCH_ARCH" = armhf ]; then
    echo "qemu-arm -cpu $BENCH_QEMU_CPU -L $BENCH_ARMHF_SYSROOT $BENCH_ARMHF_BUILD/$2"
  else
    echo "$1/$2"
  fi
}

# bench_reference TOOL: the command words that run the reference TOOL.
bench_reference() {
  if [ "$BENCH_ARCH" = armhf ]; then
    local tool=$BENCH_ARMHF_SYSROOT/usr/bin/$1
    [ -x "$tool" ] || tool=$BENCH_ARMHF_SYSROOT/bin/$1
    echo "qemu-arm -cpu $BENCH_QEMU_CPU -L $BENCH_ARMHF_SYSROOT $tool"
  else
    command -v "$1"
  fi
}

# bench_untar ARCHIVE DIR: the reference extraction of an xz-compressed tar
# archive. Natively tar -xJf; under emulation the same tar -x with the armhf
# xz as its decompressor (-I is what -J means, with another program: a
# child that tar starts by name would be the host's xz).
bench_untar() {
  if [ "$BENCH_ARCH" = armhf ]; then
    echo "$(bench_reference tar) -I \"$(bench_reference xz)\" -xf $1 -C $2"
  else
    echo "tar -xJf $1 -C $2"
  fi
}

# bench_label: "native" or "armhf under qemu-arm -cpu CPU", and the CPUs
# the commands were pinned to (BENCH_CPUS, bench/rounds.sh), for the ratio lines.
bench_label() {
  local pinned=${BENCH_CPUS:+, pinned to CPU $BENCH_CPUS}
  if [ "$BENCH_ARCH" = armhf ]; then echo "armhf under qemu-arm -cpu $BENCH_QEMU_CPU$pinned"; else echo "native$pinned"; fi
}
