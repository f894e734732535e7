#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (everything instrumented
# with ASan and UBSan) and runs each for a fixed time on its corpus: the
# seeds its seeds.sh makes, what earlier runs found, and the inputs that once
# found a fault (fuzz/regressions/NAME/). An input that makes a target fail
# is copied there, so that it becomes a regression test of every build.
#
# Usage: scripts/fuzz.sh [--seconds N] [TARGET...]   (all targets when none)
# Needs root: targets that touch files confine themselves in a namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

"$top/scripts/deps.sh" build clang libclang-rt-14-dev
dir=${FUZZ_BUILD_DIR:-"$top/build-fuzz"}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_FUZZ=ON -DNORV_BUILD_TESTS=OFF \
  -DNORV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

if [ ${#targets[@]} -eq 0 ]; then
  while IFS= read -r binary; do
    targets+=("$(basename "$binary" _fuzzer)")
  done < <(find "$dir/fuzz" -name '*_fuzzer' -type f -perm -u+x | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

failed=()
for name in "${targets[@]}"; do
  binary=$(find "$dir/fuzz" -name "${name}_fuzzer" -type f | head -n 1)
  if [ -z "$binary" ]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
  work="$dir/fuzzing/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -rf "$work/seeds" && mkdir -p "$work/seeds"
  seeds_script=$(find "$top/fuzz" -path "*/$name/seeds.sh" | head -n 1)
  [ -n "$seeds_script" ] && "$seeds_script" "$work/seeds" "$dir"
  regressions="$top/fuzz/regressions/$name"
  inputs=("$work/corpus" "$work/seeds")
  [ -d "$regressions" ] && inputs+=("$regressions")
  echo "== $name: $seconds s"
  # The target confines itself to the working directory, so every path
  # libFuzzer writes to lies below it.
  status=0
  (cd "$work" && "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix=artifacts/ "${inputs[@]}") >"$work/log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$work/log" | tail -n 2 || true
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$work/log" || true
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    mkdir -p "$regressions"
    for finding in "$work"/artifacts/*; do
      [ -f "$finding" ] || continue
      cp "$finding" "$regressions/"
      echo "finding kept as fuzz/regressions/$name/$(basename "$finding")"
    done
    tail -n 40 "$work/log"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
