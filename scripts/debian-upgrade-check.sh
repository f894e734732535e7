#!/usr/bin/env bash
# The upgrade of a real root filesystem, on data nobody here wrote: two
# Debian armhf minimal trees made with debootstrap --foreign (bookworm, the
# old release, and trixie, the new one), the database and the package built
# from the new one by fwpkg build, and a simulated board that holds the old
# tree at /opt/debian upgraded by a whole fwinstall run (the programs run on
# the simulator as this machine's, packed with --any-arch). Then:
#   - every path the database lists has the new tree's type, content, full
#     mode (set-id and sticky bits included), owner and link target;
#   - fwinstall logged "Successfully upgraded firmware" (so treecheck ended
#     with 0);
#   - a second treecheck on the upgraded tree changes nothing and ends with 0;
#   - `fwpkg plan`, made on the old tree beforehand, named exactly the
#     changes the board made below /opt/debian;
#   - timing (unless --no-timing): treecheck's repair of the old tree against
#     tar -xJf of the new tree followed by sync, on one durable board, in
#     rounds (bench/rounds.sh; BENCH_ROUNDS, default 3), as a ratio.
# It prints the figures and ends with 0 only when every check holds.
#
# Usage: scripts/debian-upgrade-check.sh [--no-timing]   (as root)
# It needs the Debian mirror (DEBIAN_MIRROR, default http://deb.debian.org/debian)
# the first time; the trees are kept in DEBIAN_CHECK_DIR (default
# build-debian/) and made again only when missing. The programs are built
# there too, without the tests (BUILD_DIR: another build directory, taken
# as it is configured).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
timing=true
case "${1:-}" in
  "") ;;
  --no-timing) timing=false ;;
  -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "debian-upgrade-check.sh: unknown option $1" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "debian-upgrade-check.sh must run as root: debootstrap and the board simulator need it" >&2
  exit 1
fi

work=${DEBIAN_CHECK_DIR:-"$top/build-debian"}
build=${BUILD_DIR:-"$work/build"}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
prefix=/opt/debian
package_name=ud-debian-trixie
old_root=$work/old-root   # the old tree lies at $old_root$prefix, as on the board
new=$work/trixie
runs=$work/runs
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

"$top/scripts/deps.sh" demo debootstrap jq hyperfine sqlite3 xz-utils >/dev/null
echo "== Building into $build"
if [ -n "${BUILD_DIR:-}" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
else
  cmake -S "$top" -B "$build" -G Ninja -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target sample-firmware fwpkg fwinstall treecheck boardsim >/dev/null
fwpkg=$build/fwpkg/fwpkg
boardsim=$build/boardsim/boardsim
mkdir -p "$work"

# make_tree RELEASE DIR: a minimal armhf tree of RELEASE, first stage only
# (nothing of it runs here), without what debootstrap keeps for its second
# stage (its scripts and the packages), which no board holds.
make_tree() {
  local release=$1 dir=$2
  [ -f "$dir.done" ] && return 0
  echo "== debootstrap --foreign --arch=armhf --variant=minbase $release (log: $work/$release.log)"
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  debootstrap --foreign --arch=armhf --variant=minbase "$release" "$dir" "$mirror" \
    >"$work/$release.log" 2>&1 || { tail -5 "$work/$release.log" >&2; exit 1; }
  rm -rf "$dir/debootstrap"
  find "$dir/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -delete
  touch "$dir.done"
}
make_tree bookworm "$old_root$prefix"
make_tree trixie "$new"

# listing ROOT FILE: one line per directory, file and link below ROOT:
# path, type, mode (%m: with set-id and sticky bits), owner, link target and
# a file's SHA-1, sorted by path.
listing() {
  local root=$1 out=$2
  (cd "$root" && find . -mindepth 1 \( -type d -o -type f -o -type l \) -printf '%P\t%y\t%m\t%U:%G\t%l\n') |
    LC_ALL=C sort -t $'\t' -k1,1 >"$out.meta"
  (cd "$root" && find . -mindepth 1 -type f -printf '%P\0' | xargs -0 -r sha1sum --) |
    awk '{ sum = $1; sub(/^[0-9a-f]+  /, ""); print $0 "\t" sum }' |
    LC_ALL=C sort -t $'\t' -k1,1 >"$out.sums"
  LC_ALL=C join -t $'\t' -a 1 "$out.meta" "$out.sums" >"$out"
  rm -f "$out.meta" "$out.sums"
}

# The board's changes ("A path", "M path", "D path") at and below $prefix.
board_changes() {
  awk -F'\t' -v p="$prefix" '$2 == p || index($2, p "/") == 1 { print $1 " " $2 }' "$1/changes" |
    LC_ALL=C sort
}

# What the plan foretells, in the same form.
foretold_changes() {
  jq -r '(.directories_to_create[] | "A " + .path),
         (.files_to_rewrite[] | (if .now == "missing" then "A " else "M " end) + .path),
         (.modes_to_correct[], (.owners_to_correct // [])[] | "M " + .path),
         (.links_to_replace[] | select(.replaced != false) |
            (if .now == "missing" then "A " else "M " end) + .path)' "$1" | LC_ALL=C sort -u
}

echo "== The package of trixie (fwpkg build --prefix $prefix --any-arch)"
firmware=$work/firmware
rm -rf "$firmware"
"$build/e2e/upgrade/sample-firmware" --version 2 "$firmware" >/dev/null
sqlite=$(realpath "$(ldd "$build/validator/treecheck" | awk '$1 ~ /^libsqlite3/ { print $3 }')")
"$fwpkg" build -o "$work/$package_name" --rootfs "$new" --prefix "$prefix" \
  --kernel "$firmware/kernel_image" --dtb-a "$firmware/kestraA.dtb" --dtb-b "$firmware/kestraB.dtb" \
  --any-arch --treecheck "$build/validator/treecheck" --sqlite "$sqlite" 2>&1 | sed 's/^/    /'
"$fwpkg" extract "$work/$package_name" 7 "$work/filesystem.db" >/dev/null
"$fwpkg" extract "$work/$package_name" 4 "$work/kernel_image" >/dev/null

echo "== fwpkg plan of the bookworm tree"
plan_status=0
"$fwpkg" plan --json "$old_root" "$work/$package_name" >"$work/plan.json" || plan_status=$?
[ "$plan_status" -eq 0 ] || fail "fwpkg plan ended with $plan_status"
jq -r '"    \(.updates_required) of \(.items_checked) listed paths to change: \(.directories_to_create | length) directories to create, \(.files_to_rewrite | length) files to rewrite, \(.modes_to_correct | length) modes and \(.owners_to_correct | length) owners to correct, \(.links_to_replace | length) links to replace"' "$work/plan.json"

mkdir -p "$runs"
echo "== fwinstall on a simulated board that holds bookworm at $prefix"
start=$(date +%s.%N)
"$boardsim" --result-dir "$runs/upgrade" --timeout 1800 --tmp-size 2G \
  --copy "$old_root$prefix:$prefix" --collect "$prefix" \
  --copy "$build/upgrader/fwinstall:/usr/bin/fwinstall" \
  --copy "$work/$package_name:/tmp/ramdisk/$package_name" \
  --watchdog-program /tmp/wdog -- /usr/bin/fwinstall /tmp/wdog >/dev/null || true
echo "    $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f s", e - s }') on the board"
[ -f "$runs/upgrade/status" ] || { echo "the board simulator failed: $(cat "$runs/upgrade/error" 2>/dev/null)" >&2; exit 1; }
# A record's text is its sixth field, a line end written as \n.
logged() {
  TAG=$2 TEXT=$3 awk -F'\t' '$4 == ENVIRON["TAG"] && $6 == ENVIRON["TEXT"] { found = 1 } END { exit !found }' "$1"
}
logged "$runs/upgrade/syslog" fwinstall 'Successfully upgraded firmware\n' &&
  echo "    fwinstall logged \"Successfully upgraded firmware\"" ||
  fail "fwinstall did not log \"Successfully upgraded firmware\""
logged "$runs/upgrade/syslog" treecheck 'Updated system\n' || fail "treecheck did not end its run"
awk -F'\t' '$2 == 3 && $4 == "treecheck" { print "    treecheck logged: " $6 }' "$runs/upgrade/syslog"

echo "== Every listed path against the trixie tree"
listing "$new" "$work/trixie.list"
listing "$runs/upgrade/collected$prefix" "$work/board.list"
awk -F'\t' 'NR == FNR { listed[$1]; next } $1 in listed' "$work/trixie.list" "$work/board.list" \
  >"$work/board.listed"
rows=$(sqlite3 "$work/filesystem.db" \
  "SELECT (SELECT count(*) FROM dirs) + (SELECT count(*) FROM files) + (SELECT count(*) FROM links);")
paths=$(wc -l <"$work/trixie.list")
[ "$rows" -eq "$paths" ] || fail "the database lists $rows paths, the tree has $paths"
LC_ALL=C comm -23 "$work/trixie.list" "$work/board.listed" | cut -f1 >"$work/wrong"
wrong=$(wc -l <"$work/wrong")
echo "    $((paths - wrong)) of $paths listed paths exact (type, content, mode, owner, link target)"
[ "$wrong" -eq 0 ] || { fail "$wrong paths differ:"; head -20 "$work/wrong" | sed 's/^/    /'; }
setid=$(awk -F'\t' '$2 == "f" && length($3) == 4' "$work/trixie.list" | wc -l)
setid_right=$(awk -F'\t' '$2 == "f" && length($3) == 4' "$work/board.listed" |
  LC_ALL=C comm -12 - <(awk -F'\t' '$2 == "f" && length($3) == 4' "$work/trixie.list") | wc -l)
sticky=$(awk -F'\t' '$2 == "d" && length($3) == 4' "$work/trixie.list" | wc -l)
owned=$(awk -F'\t' '$4 != "0:0"' "$work/trixie.list" | wc -l)
owned_right=$(awk -F'\t' '$4 != "0:0"' "$work/board.listed" |
  LC_ALL=C comm -12 - <(awk -F'\t' '$4 != "0:0"' "$work/trixie.list") | wc -l)
echo "    set-id files: $setid_right of $setid exact; directories with set-id or sticky bits: $sticky"
echo "    entries not owned by 0:0: $owned_right of $owned exact:" \
  "$(awk -F'\t' '$4 != "0:0" { printf "%s%s (%s)", sep, $1, $4; sep = ", " }' "$work/trixie.list")"

echo "== The plan against what the board did"
foretold_changes "$work/plan.json" >"$work/foretold"
board_changes "$runs/upgrade" >"$work/done"
if diff "$work/foretold" "$work/done" >"$work/plan.diff"; then
  echo "    the plan named all $(wc -l <"$work/done") changes below $prefix, and no other"
else
  fail "plan and board differ (< plan, > board):"
  head -20 "$work/plan.diff" | sed 's/^/    /'
fi

echo "== A second treecheck on the upgraded tree"
"$boardsim" --result-dir "$runs/second" --timeout 1800 \
  --copy "$runs/upgrade/collected$prefix:$prefix" \
  --copy "$build/validator/treecheck:/tmp/treecheck" \
  --copy "$work/kernel_image:/tmp/kernel_image" --copy "$work/filesystem.db:/tmp/filesystem.db" \
  -- /tmp/treecheck /tmp/kernel_image /tmp/filesystem.db >/dev/null || true
second=$(awk '$1 == "exit" { print $2 }' "$runs/second/status")
changed=$(board_changes "$runs/second" | wc -l)
echo "    exit status ${second:-none}, $changed changes below $prefix"
[ "$second" = 0 ] || fail "the second treecheck ended with ${second:-no status}"
[ "$changed" -eq 0 ] || fail "the second treecheck changed $changed paths"

if $timing; then
  echo "== Timing: treecheck's repair of bookworm against tar -xJf of trixie + sync"
  BENCH_ROUNDS=${BENCH_ROUNDS:-3}
  source "$top/bench/rounds.sh"
  tar -C "$new" -cf - . | xz -T0 -6 >"$work/trixie.tar.xz"
  fresh="dash -c 'rm -rf $prefix /opt/tarx && cp -a /tmp/bookworm $prefix && mkdir /opt/tarx && sync'"
  bench_rounds_script "$work/rounds.sh" /tmp/rounds --warmup 0 --runs 2 --prepare "$fresh" \
    "/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db" \
    "dash -c 'tar -xJf /tmp/trixie.tar.xz -C /opt/tarx && sync'"
  "$boardsim" --result-dir "$runs/timing" --timeout 0 --tmp-size 3G --durable \
    --copy "$old_root$prefix:/tmp/bookworm" --copy "$work/trixie.tar.xz:/tmp/trixie.tar.xz" \
    --copy "$build/validator/treecheck:/tmp/treecheck" \
    --copy "$work/kernel_image:/tmp/kernel_image" --copy "$work/filesystem.db:/tmp/filesystem.db" \
    --copy "$work/rounds.sh:/tmp/rounds.sh" --collect /tmp/rounds -- bash /tmp/rounds.sh >/dev/null || true
  if grep -qx $'exit\t0' "$runs/timing/status"; then
    bench_ratio "treecheck repair of bookworm to trixie / tar -xJf of trixie + sync, durable, native" \
      1.1 'm[1] / m[2]' "$runs/timing/collected/tmp/rounds"
  else
    fail "the timing rounds failed: $(tail -3 "$runs/timing/stderr")"
  fi
fi

echo
if [ "$failures" -eq 0 ]; then
  echo "Every check held. Records: $runs"
else
  echo "$failures checks failed. Records: $runs"
  exit 1
fi
