#!/usr/bin/env bash
# Shared by the treecheck benchmarks (sourced, not run): the programs, the
# host trees they work on, and runs on the board simulator. treecheck only
# ever runs inside the simulator.

source "$(dirname "${BASH_SOURCE[0]}")/arch.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rounds.sh"

tc_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Installs hyperfine, GNU time and the sqlite3 shell when missing.
tc_need_tools() {
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/deps.sh" hyperfine time sqlite3 >/dev/null
}

# tc_setup BUILD_DIR: checks root, the tools and the built programs; sets
# TC_TREECHECK (the command words that run treecheck, see bench/arch.sh),
# TC_FWPKG, TC_BOARDSIM, TC_BUILD and TC_WORK (a scratch directory that is
# removed at exit, unless TC_KEEP is set).
tc_setup() {
  local build
  build=$(cd "$1" && pwd) || tc_fail "no build directory $1"
  [ "$(id -u)" -eq 0 ] || tc_fail "must run as root: the board simulator needs namespaces and mounts"
  tc_need_tools
  TC_BUILD=$build
  TC_FWPKG="$build/fwpkg/fwpkg"
  TC_BOARDSIM="$build/boardsim/boardsim"
  for program in "$build/validator/treecheck" "$TC_FWPKG" "$TC_BOARDSIM"; do
    [ -x "$program" ] || tc_fail "$program not built"
  done
  TC_TREECHECK=$(bench_product "$build" validator/treecheck)
  TC_WORK=$(mktemp -d "${TMPDIR:-/tmp}/treecheck-bench-XXXXXX")
  [ -n "${TC_KEEP:-}" ] || trap 'rm -rf "$TC_WORK"' EXIT
  head -c $((1 << 20)) /dev/urandom >"$TC_WORK/kernel"
}

# tc_main_tree DIR: about 6,200 files and 212 MB of real files from the
# host: all of /usr/share/doc, then files of /usr/share/perl in name order
# up to 6,180 files, then, in name order, libraries of 1 to 9 MB from the
# host's multiarch directory until 212 MB; without links whose target is
# longer than 64 bytes.
tc_main_tree() {
  local dest=$1 want_files=6180 want_bytes=212000000
  mkdir -p "$dest/lib" "$dest/perl"
  cp -a /usr/share/doc "$dest/doc"
  local files
  files=$(find "$dest" -type f | wc -l)
  if [ "$files" -lt "$want_files" ]; then
    (cd /usr/share/perl && find . -type f | LC_ALL=C sort | head -n $((want_files - files)) |
      xargs -d '\n' cp -a --parents -t "$dest/perl")
  fi
  local bytes
  bytes=$(find "$dest" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  local libdir
  libdir=/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
  [ -d "$libdir" ] || libdir=/usr/lib
  while IFS= read -r file; do
    [ "$bytes" -ge "$want_bytes" ] && break
    cp -a "$file" "$dest/lib/"
    bytes=$((bytes + $(stat -c %s "$file")))
  done < <(find "$libdir" -maxdepth 1 -type f -size +1M -size -10M | LC_ALL=C sort)
  # treecheck reads at most 64 bytes of a link's target, so a link with a
  # longer one never verifies: a correct tree has none.
  find "$dest" -type l -printf '%l\t%p\n' | awk -F'\t' 'length($1) > 64 { print $2 }' |
    xargs -r -d '\n' rm -f
}

# tc_doc_tree DIR FILES: whole package directories of /usr/share/doc, in
# name order, until the tree holds at least FILES files.
tc_doc_tree() {
  local dest=$1 want=$2 count=0
  mkdir -p "$dest"
  while IFS= read -r dir; do
    [ "$count" -ge "$want" ] && break
    cp -a "$dir" "$dest/"
    count=$((count + $(find "$dir" -type f | wc -l)))
  done < <(find /usr/share/doc -mindepth 1 -maxdepth 1 -type d | sort)
}

# tc_debian_tree SUITE DIR: a real Debian armhf tree, as the first stage of
# debootstrap --foreign --arch=armhf --variant=minbase lays SUITE out
# (nothing of it runs), without debootstrap's own directory, the downloaded
# packages and the device nodes; links whose target is longer than 64
# bytes go, as in tc_main_tree. The first stage is kept in
# TC_BUILD/bench-cache/debian-SUITE-armhf and runs only once.
tc_debian_tree() {
  local suite=$1 dest=$2
  local cache="$TC_BUILD/bench-cache/debian-$suite-armhf"
  if [ ! -e "$cache/.complete" ]; then
    "$(dirname "${BASH_SOURCE[0]}")/../scripts/deps.sh" debootstrap cpio >/dev/null
    rm -rf "$cache" && mkdir -p "$(dirname "$cache")"
    debootstrap --foreign --arch=armhf --variant=minbase "$suite" "$cache" \
      http://deb.debian.org/debian >"$cache.log" 2>&1 ||
      tc_fail "debootstrap of $suite failed: $(tail -3 "$cache.log")"
    touch "$cache/.complete"
  fi
  mkdir -p "$dest"
  (cd "$cache" && find . -mindepth 1 \( -path ./debootstrap -o -path ./.complete \
      -o -path './var/cache/apt/archives/*.deb' \) -prune -o \( -type f -o -type d -o -type l \) -print |
    cpio --quiet -pdm "$dest")
  find "$dest" -type l -printf '%l\t%p\n' | awk -F'\t' 'length($1) > 64 { print $2 }' |
    xargs -r -d '\n' rm -f
}

# tc_describe DIR: "N files, M MB, D directories, L links".
tc_describe() {
  local files dirs links bytes
  files=$(find "$1" -type f | wc -l)
  dirs=$(find "$1" -type d | wc -l)
  links=$(find "$1" -type l | wc -l)
  bytes=$(find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  echo "$files files, $((bytes / 1000000)) MB, $dirs directories, $links links"
}

# tc_fsdb TREE DB PREFIX: the filesystem database of TREE under PREFIX.
tc_fsdb() {
  "$TC_FWPKG" fsdb "$1" -o "$2" --prefix "$3" >/dev/null 2>&1 || tc_fail "fwpkg fsdb $1 failed"
}

# tc_drop_index DB: the same database without its indexes on path.
tc_drop_index() {
  local index
  for index in $(sqlite3 "$1" "SELECT name FROM sqlite_master WHERE type = 'index';"); do
    sqlite3 "$1" "DROP INDEX \"$index\";"
  done
  sqlite3 "$1" "VACUUM;"
  [ -z "$(sqlite3 "$1" "SELECT name FROM sqlite_master WHERE type = 'index';")" ] ||
    tc_fail "indexes left in $1"
}

# tc_board RESULT_DIR [BOARDSIM OPTIONS] -- COMMAND...: one board run with
# the results in RESULT_DIR; fails when the simulator itself failed.
tc_board() {
  local results=$1
  shift
  local status=0
  "$TC_BOARDSIM" --result-dir "$results" --timeout 0 --tmp-size 2G "$@" || status=$?
  [ "$status" -ne 125 ] || tc_fail "the board simulator failed: $(cat "$results/error" 2>/dev/null)"
  [ -f "$results/status" ] || tc_fail "no results in $results"
  return 0
}

# tc_board_rounds RESULT_DIR [BOARDSIM OPTIONS] -- HYPERFINE_ARGUMENTS...:
# the rounds of bench/rounds.sh inside one board; their results end up in
# RESULT_DIR/collected/tmp/rounds.
tc_board_rounds() {
  local results=$1 options=()
  shift
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  bench_rounds_script "$TC_WORK/rounds.sh" /tmp/rounds "$@"
  tc_board "$results" "${options[@]}" --copy "$TC_WORK/rounds.sh:/tmp/rounds.sh" \
    --collect /tmp/rounds -- bash /tmp/rounds.sh
  grep -v '^ *$' "$results/stdout" || true
  grep -qx 'exit	0' "$results/status" || tc_fail "the rounds failed: $(tail -3 "$results/stderr")"
}

# tc_largest_blob DB: the length of the largest stored content.
tc_largest_blob() {
  sqlite3 "$1" "SELECT max(length(file)) FROM files;"
}
