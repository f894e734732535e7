#!/usr/bin/env bash
# The Debian package of a build tree, made and checked without a network:
# cpack -G DEB into a scratch directory, then the package's control fields
# (its name and architecture, and a dependency on the package of every
# library its programs load), its files (the programs and their manual
# pages), the manual pages against the programs' --help texts, and for the
# host tools the unpacked programs themselves: fwpkg --help, a build and a
# verify of the sample firmware with the unpacked fwpkg, a run of the
# unpacked boardsim. The board programs are never run.
#
# Usage: scripts/package-check.sh BUILD_DIR   (the tree built; as root, for
#        boardsim's namespaces)
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: not one package: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
package=$(dpkg-deb -f "$deb" Package)
architecture=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
root=$work/root
dpkg-deb -x "$deb" "$root"
echo "$(basename "$deb"): $package, $architecture; Depends: $depends"

case "$package" in
  norv-host-tools)
    programs=(usr/bin/fwpkg usr/libexec/norv/boardsim/boardsim usr/libexec/norv/boardsim/boardsim-tool
              usr/libexec/norv/boardsim/boardsim-killshim.so)
    help_pages=(fwpkg:usr/bin/fwpkg boardsim:usr/bin/boardsim)
    written_pages=()
    [ "$architecture" = "$(dpkg --print-architecture)" ] || fail "architecture $architecture"
    [ "$(readlink "$root/usr/bin/boardsim")" = ../libexec/norv/boardsim/boardsim ] ||
      fail "usr/bin/boardsim is no link to ../libexec/norv/boardsim/boardsim"
    ;;
  norv-board-programs)
    programs=(usr/sbin/fwinstall usr/sbin/treecheck)
    help_pages=()
    written_pages=(fwinstall.8 treecheck.8)
    for program in "${programs[@]}"; do
      readelf -h "$root/$program" | grep -q 'Machine: *ARM$' || fail "$program is no ARM program"
    done
    ;;
  *) echo "FAIL: unknown package $package" >&2; exit 1 ;;
esac

# Every file the package should hold, and nothing else beside them.
expected=$({ printf '%s\n' "${programs[@]}"
             for page in "${help_pages[@]}"; do echo "usr/share/man/man1/${page%%:*}.1.gz"; done
             for page in "${written_pages[@]}"; do echo "usr/share/man/man${page##*.}/$page.gz"; done
             if [ "$package" = norv-host-tools ]; then echo usr/bin/boardsim; fi
           } | sort)
actual=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[ "$expected" = "$actual" ] || fail "files: expected
$expected
got
$actual"

# The package of every library the programs load is in Depends.
multiarch=$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
declared=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
for program in "${programs[@]}"; do
  for library in $(readelf -d "$root/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=
    for directory in "/lib/$multiarch" "/usr/lib/$multiarch"; do
      owner=$(dpkg-query -S "$directory/$library" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
      fail "$program loads $library, which no installed $architecture package holds"
    elif ! grep -qx "$owner" <<<"$declared"; then
      fail "$program loads $library of $owner, which Depends does not name"
    fi
  done
done

# A page made from --help holds the help texts as the program prints them.
# roff_plain undoes what help-to-man.sh escapes.
roff_plain() { sed -e 's/^\\&//' -e 's/\\-/-/g' -e 's/\\e/\\/g'; }
preformatted_blocks() { awk '/^\.nf$/ { on = 1; next } /^\.fi$/ { on = 0 } on'; }
for entry in "${help_pages[@]}"; do
  name=${entry%%:*} program=$root/${entry#*:}
  page=$root/usr/share/man/man1/$name.1.gz
  [ -f "$page" ] || continue
  {
    "$program" --help
    for command in $("$program" --help | awk '/^Commands:$/ { on = 1; next } on && /^$/ { exit } on { print $1 }'); do
      "$program" "$command" --help
    done
  } > "$work/help.txt"
  zcat "$page" | preformatted_blocks | roff_plain > "$work/page.txt"
  cmp -s "$work/help.txt" "$work/page.txt" || fail "$name.1 differs from the --help texts: $(diff "$work/help.txt" "$work/page.txt" | head -5)"
done
if command -v groff > /dev/null; then
  for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || true
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
fi

if [ "$package" = norv-host-tools ]; then
  fwpkg=$root/usr/bin/fwpkg
  "$fwpkg" --help | head -n 1 | grep -q '^Usage: fwpkg ' || fail "the unpacked fwpkg --help"
  firmware=$work/firmware
  mkdir "$firmware"
  "$build/e2e/upgrade/sample-firmware" "$firmware" > /dev/null
  sqlite=$(realpath "$(ldd "$build/validator/treecheck" | awk '$1 ~ /^libsqlite3/ { print $3 }')")
  if "$fwpkg" build -o "$work/ud-check" --rootfs "$firmware/rootfs" --kernel "$firmware/kernel_image" \
       --dtb-a "$firmware/kestraA.dtb" --dtb-b "$firmware/kestraB.dtb" --any-arch \
       --treecheck "$build/validator/treecheck" --sqlite "$sqlite" > "$work/build.log" 2>&1; then
    "$fwpkg" verify "$work/ud-check" > /dev/null || fail "the unpacked fwpkg verify of its own build"
  else
    fail "the unpacked fwpkg build: $(cat "$work/build.log")"
  fi
  "$root/usr/bin/boardsim" --result-dir "$work/board" -- /bin/true > /dev/null 2>&1 ||
    fail "the unpacked boardsim, through its link, does not run a board"
fi

[ "$failures" -eq 0 ] && echo "ok: $package"
[ "$failures" -eq 0 ]
