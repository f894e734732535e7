#!/usr/bin/env bash
# Shared by the treecheck benchmarks (sourced, not run): the programs, the
# host trees they work on, and runs on the board simulator. treecheck only
# ever runs inside the simulator.

tc_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Installs hyperfine, GNU time and the sqlite3 shell when missing.
tc_need_tools() {
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/deps.sh" hyperfine time sqlite3 >/dev/null
}

# tc_setup BUILD_DIR: checks root, the tools and the built programs; sets
# TC_TREECHECK, TC_FWPKG, TC_BOARDSIM and TC_WORK (a scratch directory that
# is removed at exit, unless TC_KEEP is set).
tc_setup() {
  local build
  build=$(cd "$1" && pwd) || tc_fail "no build directory $1"
  [ "$(id -u)" -eq 0 ] || tc_fail "must run as root: the board simulator needs namespaces and mounts"
  tc_need_tools
  TC_TREECHECK="$build/validator/treecheck"
  TC_FWPKG="$build/fwpkg/fwpkg"
  TC_BOARDSIM="$build/boardsim/boardsim"
  for program in "$TC_TREECHECK" "$TC_FWPKG" "$TC_BOARDSIM"; do
    [ -x "$program" ] || tc_fail "$program not built"
  done
  TC_WORK=$(mktemp -d "${TMPDIR:-/tmp}/treecheck-bench-XXXXXX")
  [ -n "${TC_KEEP:-}" ] || trap 'rm -rf "$TC_WORK"' EXIT
  head -c $((1 << 20)) /dev/urandom >"$TC_WORK/kernel"
}

# tc_main_tree DIR: about 5,000 files and 200 MB from the host: all of
# /usr/share/doc and, in name order, libraries of /usr/lib/x86_64-linux-gnu
# (or the host's multiarch directory) of 1 to 9 MB until 200 MB.
tc_main_tree() {
  local dest=$1 target=200000000
  mkdir -p "$dest/lib"
  cp -a /usr/share/doc "$dest/doc"
  local bytes
  bytes=$(find "$dest" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  local libdir
  libdir=/usr/lib/$(gcc -dumpmachine 2>/dev/null || echo x86_64-linux-gnu)
  [ -d "$libdir" ] || libdir=/usr/lib
  while IFS= read -r file; do
    [ "$bytes" -ge "$target" ] && break
    cp -a "$file" "$dest/lib/"
    bytes=$((bytes + $(stat -c %s "$file")))
  done < <(find "$libdir" -maxdepth 1 -type f -size +1M -size -10M | sort)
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

# tc_medians JSON: the median times (seconds) of a hyperfine export, one a line.
tc_medians() {
  [ -s "$1" ] || tc_fail "no hyperfine results in $1 (a benchmarked command failed?)"
  grep -o '"median": *[0-9.eE+-]*' "$1" | sed 's/.*: *//'
}

# tc_ratio NAME OURS REFERENCE GOAL: prints "NAME: a s / b s = ratio r (goal)".
tc_ratio() {
  awk -v name="$1" -v ours="$2" -v ref="$3" -v goal="$4" 'BEGIN {
    printf "%s: %.3f s / %.3f s = ratio %.3f (%s)\n", name, ours, ref, ours / ref, goal
  }'
}
