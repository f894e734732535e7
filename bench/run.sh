#!/usr/bin/env bash
# Builds the benchmarks and runs each of them; every one prints its ratios
# against the reference tool with the bar each must meet. Usage:
#   bench/run.sh [BUILD_DIR]
# BENCH_ARCH=native or armhf runs one side only; unset, the native build and
# then the armhf build under qemu-arm (bench/armhf.sh prepares it) run, and
# the ratios of both are printed at the end. BENCH_ROUNDS (default 7) and
# BENCH_CPUS (a taskset list) are those of bench/rounds.sh. The treecheck
# benchmarks need root (the board simulator). Then the instructions counted
# on the emulated board (bench/emuboard_count.sh; BENCH_COUNT=0 leaves them
# out).
# To add a benchmark, add one line to the lists at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}
arches=${BENCH_ARCH:-native armhf}

# The programs as normally built (the project's default build type), without
# sanitizers or tests.
targets=(md5_bench reader_pass xz_preset3_db fwpkg treecheck boardsim)
cmake -S "$top" -B "$build" -G Ninja -DNORV_SANITIZE=OFF -DNORV_BUILD_TESTS=OFF \
  -DNORV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j 8 --target "${targets[@]}" >/dev/null

summary=()
run() {
  echo "== $*"
  local out
  # The full output goes to our own standard error as it comes (through the
  # inherited descriptor: reopening /dev/stderr would truncate a log file).
  # A benchmark that fails says so among the ratios instead of leaving a gap.
  local status=0
  out=$(set -o pipefail; "$@" 2>&1 | tee >(cat >&2) | { grep 'ratio [0-9]' || true; }) || status=$?
  [ "$status" -eq 0 ] || out+="${out:+$'\n'}$(basename "$1") ($BENCH_ARCH): FAILED with exit status $status"
  summary+=("$out")
}

for arch in $arches; do
  export BENCH_ARCH=$arch
  case "$arch" in
    native)
      run "$build/bench/md5_bench"
      run "$top/bench/signature_check.sh" "$build"
      run "$top/bench/fsdb.sh" "$build"
      ;;
    armhf)
      eval "$("$top/bench/armhf.sh")"
      export BENCH_ARMHF_BUILD BENCH_ARMHF_SYSROOT
      ;;
    *) echo "run.sh: BENCH_ARCH is native or armhf, not $arch" >&2; exit 2 ;;
  esac
  run "$top/bench/verify.sh" "$build"
  run "$top/bench/extract.sh" "$build"
  run "$top/bench/treecheck_validate.sh" "$build"
  run "$top/bench/treecheck_repair.sh" "$build"
  run "$top/bench/treecheck_real_tree.sh" "$build"
  run "$top/bench/treecheck_growth.sh" "$build"
  run "$top/bench/treecheck_memory.sh" "$build"
done

if [ "${BENCH_COUNT:-1}" != 0 ]; then
  export BENCH_ARCH=armhf
  run "$top/bench/emuboard_count.sh" "$build"
fi

echo
echo "== Ratios"
printf '%s\n' "${summary[@]}"
