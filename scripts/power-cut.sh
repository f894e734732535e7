#!/usr/bin/env bash
# Power cuts during the upgrade on the emulated board, whose root filesystem
# is UBIFS on its NAND: UBI's own power-cut emulation drops every write from
# a point drawn at random on, as when the board loses power; then UBI is
# attached and UBIFS mounted again, as at the next boot. After each cut every
# path of the old and the new filesystem database, the SQLite library and
# the rest of the tree must be wholly old or wholly new, and the upgrade
# delivered again must end with the new firmware and nothing left behind.
# Several cuts take place in each boot of the board. docs/emulated-board.md
# tells the details.
#
# Usage: sudo scripts/power-cut.sh --cuts N [--seed S] [--jobs J]
#   --cuts N  the number of cuts
#   --seed S  draws the cut points (default 1): a seed gives the same points
#             on every machine
#   --jobs J  boards emulated at a time (default: half the CPUs)
# Exit status 0 when every cut passed; the report ends "N passed, M failed".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
args=() cuts_given=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cuts) args+=(--power-cuts "${2:-}"); cuts_given=1; shift 2 ;;
    --seed|--jobs) args+=("$1" "${2:-}"); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "power-cut.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$cuts_given" -eq 1 ] || { echo "power-cut.sh: --cuts N is needed" >&2; exit 2; }
exec "$top/scripts/emulated-board.sh" "${args[@]}"
