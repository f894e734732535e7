#!/usr/bin/env bash
# boot-progress.sh on a console that a boot fills line by line: the line it
# writes to its terminal (a file named by EMUBOARD_PROGRESS here) follows
# the board's phases and is cleared at the end; without a terminal it writes
# nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/boot-progress.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Waits up to 20 s for the terminal to show the line "LABEL: N s, $1".
shows() {
  local tries=0
  until grep -qaF -- " s, $1"$'\033[K' "$EMUBOARD_PROGRESS"; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || { fail "the terminal never showed \"$1\": $(cat -v "$EMUBOARD_PROGRESS")"; return 0; }
    sleep 0.1
  done
}

console=$work/console.log
: > "$console"
EMUBOARD_PROGRESS=$work/terminal
: > "$EMUBOARD_PROGRESS"
start_boot_progress "emulated board, type 30" "$console"
shows "QEMU starts"
echo "[    0.000000] Booting Linux on physical CPU 0x0" >> "$console"
shows "the kernel starts"
echo "[    1.908770] Run /init as init process" >> "$console"
shows "/init sets up the board"
printf 'emuboard: running fwinstall /tmp/wdog on a board of type 30\r\n' >> "$console"
shows "running fwinstall /tmp/wdog on a board of type 30"
stop_boot_progress
grep -qaF $'\r'"emulated board, type 30: 0 s, QEMU starts" "$EMUBOARD_PROGRESS" || fail "no label: $(cat -v "$EMUBOARD_PROGRESS")"
[ "$(tail -c 4 "$EMUBOARD_PROGRESS" | od -An -c | tr -d ' ')" = '\r033[K' ] ||
  fail "the line is not cleared at the end: $(cat -v "$EMUBOARD_PROGRESS")"

# No terminal: nothing at all.
unset EMUBOARD_PROGRESS
start_boot_progress "emulated board" "$console" 2> "$work/stderr"
stop_boot_progress 2>> "$work/stderr"
[ ! -s "$work/stderr" ] || fail "output without a terminal: $(cat -v "$work/stderr")"
[ -z "$boot_progress_pid" ] || fail "a progress loop without a terminal"

[ "$failures" -eq 0 ]
