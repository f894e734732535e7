#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. The end-to-end tests
# start the programs on the board simulator, which needs root (namespaces,
# mounts); the host itself is never changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh must run as root: the board simulator needs namespaces and mounts" >&2
  exit 1
fi
"$top/scripts/deps.sh" test
dir=${BUILD_DIR:-"$top/build"}
# Every test and the bench programs, also in a build tree that another
# script configured without them; options given here come last and win.
"$top/scripts/build.sh" "$dir" -DNORV_BUILD_TESTS=ON -DNORV_BUILD_BENCHMARKS=ON "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
