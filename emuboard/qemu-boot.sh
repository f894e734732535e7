#!/usr/bin/env bash
# Boots QEMU's mcimx6ul-evk machine once, under software emulation, and waits
# for it to end (the guest reboots, and -no-reboot turns that into QEMU's
# exit), at most TIMEOUT seconds: a kernel that cannot boot prints nothing and
# would otherwise run for ever. Only the QEMU started here is ever stopped.
#
# Usage: emuboard/qemu-boot.sh TIMEOUT KERNEL DTB INITRD CONSOLE_LOG [SD_IMAGE [CONSOLE_IN]]
#   SD_IMAGE    raw image in the SD slot (its size a power of two)
#   CONSOLE_IN  a FIFO read as the serial console's input (default: none)
# Exit status: QEMU's, or 124 when the time ran out.
set -euo pipefail
timeout_seconds=$1 kernel=$2 dtb=$3 initrd=$4 console_log=$5 sd_image=${6:-} console_in=${7:-/dev/null}

machine=(
  -machine mcimx6ul-evk -m 512M
  -display none -monitor none -serial stdio -no-reboot
  -kernel "$kernel" -dtb "$dtb" -initrd "$initrd"
  # panic=1: a guest whose /init fails reboots, which ends QEMU at once.
  -append "console=ttymxc0,115200 rdinit=/init panic=1"
)
[ -n "$sd_image" ] && machine+=(-drive "if=sd,index=0,format=raw,file=$sd_image")

# timeout runs QEMU as its own child and stops exactly that process.
exec timeout --kill-after=10 "$timeout_seconds" qemu-system-arm "${machine[@]}" \
  < "$console_in" > "$console_log" 2>&1
