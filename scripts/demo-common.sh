# Sourced by scripts/demo.sh and scripts/demo-emulated-board.sh: how a demo
# prints its phases, and what it shows of a flash partition and of a file
# before and after the upgrade.

phase() { printf '\n== %s\n' "$1"; }
indent() { sed 's/^/    /'; }

# The two service-configuration steps at the end of an upgrade, and $1 on
# what they did on this board.
explain_systemctl() {
  echo "The two systemctl steps come after the flash, as the last changes to the system:"
  echo "\"systemctl preset-all\" sets every service to be enabled or disabled as the new firmware's"
  echo "preset files say, so that the services the new version adds or drops start, or stay off,"
  echo "from the next boot on; \"systemctl mask user@example.com\" links that unit to /dev/null, so"
  echo "that it cannot be started at all, neither by hand nor as another unit's dependency."
  echo "$1"
}

sha256() { sha256sum < "$1" | cut -d' ' -f1; }

# The first bytes of a file as text, with what is not printable as ".".
first_bytes() { head -c "$2" "$1" | LC_ALL=C tr -c '[:print:]' '.'; }

# Whether the file $1 holds only erased flash (0xff) from byte $2 on.
erased_from() { [ "$(tail -c +"$(($2 + 1))" "$1" | LC_ALL=C tr -d '\377' | head -c 1 | wc -c)" -eq 0 ]; }

# One flash partition before and after the upgrade: $1 its device, $2 and
# $3 its images before and after, $4 the file written to it, $5 what that
# file is. Sizes and SHA-256 digests, and whether the partition now begins
# with the file and holds erased bytes behind it.
show_flash() {
  local device=$1 before=$2 after=$3 written=$4 what=$5 size length now
  size=$(stat -L -c %s "$after")
  length=$(stat -L -c %s "$written")
  now="does not begin with $what"
  if cmp -s -n "$length" "$written" "$after"; then
    now="$what, then $((size - length)) erased bytes (0xff)"
    erased_from "$after" "$length" || now="$what, then bytes that are not erased"
  fi
  printf '    %s, %s bytes\n' "$device" "$size"
  printf '      before  sha256 %s  "%s..."\n' "$(sha256 "$before")" "$(first_bytes "$before" 26)"
  printf '      after   sha256 %s  %s\n' "$(sha256 "$after")" "$now"
  printf '      %s: %s bytes, sha256 %s\n' "$what" "$length" "$(sha256 "$written")"
}

# A text file of the firmware before ($2) and after ($3) the upgrade; $1
# is its path on the board.
show_file_before_after() {
  echo "    $1 before the upgrade:"
  sed 's/^/      /' "$2"
  echo "    and after it:"
  sed 's/^/      /' "$3"
}
