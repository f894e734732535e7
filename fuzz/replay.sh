#!/usr/bin/env bash
# The regression test of one fuzz target: its seeds and every input that
# once found a fault, each run once through the target.
# Usage: fuzz/replay.sh REPLAY_BINARY SEEDS_SCRIPT REGRESSIONS_DIR BUILD_DIR
set -euo pipefail
replay=$1 seeds_script=$2 regressions=$3 build=$4
seeds=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-seeds.XXXXXX")
trap 'rm -rf "$seeds"' EXIT
if [ -x "$seeds_script" ]; then
  "$seeds_script" "$seeds" "$build"
fi
inputs=("$seeds")
[ -d "$regressions" ] && inputs+=("$regressions")
count=$(find "${inputs[@]}" -type f ! -name '.*' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "no inputs: neither seeds nor regressions" >&2
  exit 1
fi
"$replay" "${inputs[@]}"
