# Sourced by the benchmarks of the package reader.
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
