#!/usr/bin/env bash
# Boots a kernel and a device tree in a fresh emulated board until its shell
# answers: the board's /init (without a run.conf) starts a shell on the
# console, this script types a command there and waits for the shell's
# answer, then has the board reboot.
#
# Usage: emuboard/boot-shell.sh KERNEL DTB INITRAMFS RESULT [TIMEOUT]
# Exit status 0 when the shell answered within TIMEOUT seconds (default 180);
# RESULT/console.log holds the console, RESULT/qemu.time the wall-clock start
# and end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/boot-progress.sh"
kernel=$1 dtb=$2 initramfs=$3 result=$4 timeout_seconds=${5:-180}
prompt='/ # '
question='echo "the shell answers $((6 * 7))"'
answer='the shell answers 42'   # the echo of the question itself shows no 42

rm -rf "$result" && mkdir -p "$result"
console_in=$result/console.in
log=$result/console.log
mkfifo "$console_in"
: > "$log"
started=$(date +%s.%N)
start_boot_progress "emulated board, boot from NAND" "$log"
"$here/qemu-boot.sh" "$timeout_seconds" "$kernel" "$dtb" "$initramfs" "$log" "" "$console_in" &
qemu=$!
# Held open until the end, so that QEMU never sees the console input close.
exec 3> "$console_in"

# Waits until the console shows $1, or QEMU has ended.
wait_for_console() {
  until grep -aqF -- "$1" "$log"; do
    kill -0 "$qemu" 2>/dev/null || return 1
    sleep 0.2
  done
}

status=1
if wait_for_console "$prompt"; then
  echo "$question" >&3
  if wait_for_console "$answer"; then status=0; fi
  echo "reboot -f" >&3
fi
wait "$qemu" || true
stop_boot_progress
exec 3>&-
echo "$started $(date +%s.%N)" > "$result/qemu.time"
rm -f "$console_in"
exit "$status"
