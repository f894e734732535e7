#!/usr/bin/env bash
# Builds the benchmarks and runs each of them; every one prints its ratio
# against the reference tool. Usage: bench/run.sh [BUILD_DIR]
# To add a benchmark, add one line to the list at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build-bench"}

# The programs as normally built (the project's default build type), without
# sanitizers or tests.
targets=(md5_bench fwpkg treecheck boardsim)
cmake -S "$top" -B "$build" -G Ninja -DNORV_SANITIZE=OFF -DNORV_BUILD_TESTS=OFF \
  -DNORV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

summary=()
run() {
  echo "== $*"
  local out
  # The full output goes to our own standard error as it comes (through the
  # inherited descriptor: reopening /dev/stderr would truncate a log file).
  out=$("$@" 2>&1 | tee >(cat >&2) | grep 'ratio [0-9]') || true
  summary+=("$out")
}

run "$build/bench/md5_bench"
run "$top/bench/verify.sh" "$build"
run "$top/bench/signature_check.sh" "$build"
run "$top/bench/fsdb.sh" "$build"
run "$top/bench/treecheck_validate.sh" "$build"
run "$top/bench/treecheck_repair.sh" "$build"
run "$top/bench/treecheck_growth.sh" "$build"
run "$top/bench/treecheck_memory.sh" "$build"

echo
echo "== Ratios"
printf '%s\n' "${summary[@]}"
