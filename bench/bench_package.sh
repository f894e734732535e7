# Sourced by the benchmarks of the package reader.

source "$(dirname "${BASH_SOURCE[0]}")/arch.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rounds.sh"

# reader_bench_setup BUILD_DIR: installs hyperfine when missing; sets BUILD
# (absolute) and WORK, a scratch directory removed at exit.
reader_bench_setup() {
  BUILD=$(cd "$1" && pwd)
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/deps.sh" hyperfine >/dev/null
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
}

# bench_package FWPKG OUT: a 64 MiB package of eight 8 MiB entries of random
# bytes at OUT, shaped like a real upgrade file.
bench_package() {
  local fwpkg=$1 out=$2 inputs=() i
  for i in 0 1 2 3 4 5 6 7; do
    head -c $((8 << 20)) /dev/urandom >"$out.entry$i"
    inputs+=("$out.entry$i")
  done
  "$fwpkg" create --unchecked -o "$out" "${inputs[@]}" >/dev/null
  rm -f "${inputs[@]}"
}
