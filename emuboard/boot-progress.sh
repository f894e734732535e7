# Sourced by the scripts that boot the emulated board: while a boot runs,
# one line on a terminal tells how long it has run and what the board does,
# from its console: "emulated board: 12 s, the kernel starts". Nothing is
# shown when standard error is no terminal, unless EMUBOARD_PROGRESS names
# one (the test sets it to its own terminal, as its children's output goes
# into a pipe).
#
#   start_boot_progress LABEL CONSOLE_LOG   before the boot
#   stop_boot_progress                      after it: stops and clears the line

boot_progress_pid=
boot_progress_target=

# What the board's console shows it doing last.
boot_phase() {
  local said
  said=$(grep -a '^emuboard: ' "$1" 2>/dev/null | tail -n 1 | tr -d '\r')
  if [ -n "$said" ]; then echo "${said#emuboard: }"
  elif grep -aq 'Run /init' "$1" 2>/dev/null; then echo "/init sets up the board"
  elif grep -aq 'Booting Linux' "$1" 2>/dev/null; then echo "the kernel starts"
  else echo "QEMU starts"
  fi
}

start_boot_progress() {
  local label=$1 log=$2 script=$$ started=$SECONDS
  boot_progress_target=${EMUBOARD_PROGRESS:-}
  if [ -z "$boot_progress_target" ]; then
    [ -t 2 ] || return 0
    boot_progress_target=/dev/stderr
  fi
  # Ends with the script that started it, should that end first.
  while kill -0 "$script" 2>/dev/null; do
    printf '\r%s: %d s, %s\033[K' "$label" $((SECONDS - started)) "$(boot_phase "$log")" \
      >> "$boot_progress_target"
    sleep 0.5
  done &
  boot_progress_pid=$!
}

stop_boot_progress() {
  [ -n "$boot_progress_pid" ] || return 0
  kill "$boot_progress_pid" 2>/dev/null || true
  wait "$boot_progress_pid" 2>/dev/null || true
  boot_progress_pid=
  printf '\r\033[K' >> "$boot_progress_target"
}
