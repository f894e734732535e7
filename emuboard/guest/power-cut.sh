# Power cuts during the upgrade, sourced by /init for MODE=powercut. For each
# number N of CUTS: the old firmware's root filesystem is written anew, the
# package delivered, UBI's power-cut emulation armed so that the N-th write
# of a UBI header from then on (an erase counter after an erase, a volume
# header when a block is mapped) and every write after it never reach the
# NAND, and fwinstall started. Once the cut has happened (or fwinstall has
# ended first), the board's programs are stopped, UBIFS is unmounted and UBI
# detached, as by the loss of power; then UBI is attached and UBIFS mounted
# again, as at the next boot, which runs UBIFS's recovery. The tree is
# listed; the package is delivered again, fwinstall runs to its end, and the
# tree is listed once more. Results of cut K in results/cut-K/.
#
# The kernel's trace buffer records, in order, every header write that the
# emulation counts, every message fwinstall and treecheck send to the
# system log and every write and erase through /dev/mtdN: the host tells
# from it where in the run each cut fell.
debug=/sys/kernel/debug/ubi/ubi0
tracing=/sys/kernel/tracing

start_tracing() {
  mounted "$tracing" || mount -t tracefs tracefs "$tracing"
  for probe in 'p:emuboard/ec_header ubi:ubi_io_write_ec_hdr' \
               'p:emuboard/vid_header ubi:ubi_io_write_vid_hdr' \
               'p:emuboard/log_message unix_dgram_sendmsg' \
               'p:emuboard/flash_write mtdchar_write' \
               'p:emuboard/flash_ioctl mtdchar_unlocked_ioctl'; do
    echo "$probe" >> "$tracing/kprobe_events" || say "no kprobe $probe"
  done
  echo 'comm == "fwinstall" || comm == "treecheck"' > "$tracing/events/emuboard/log_message/filter"
  echo 1 > "$tracing/events/emuboard/enable"
}

clear_trace() { : > "$tracing/trace"; }
save_trace() { grep -v '^#' "$tracing/trace" > "$1"; }

# The N-th counted write from now on is the first one lost. UBI takes the
# first counted write to start its count, and cuts at the write when that
# count, from N-1 down, reaches 0.
arm_power_cut() {
  echo "$(($1 - 1))" > "$debug/tst_emulate_power_cut_min"
  echo "$(($1 - 1))" > "$debug/tst_emulate_power_cut_max"
  echo 3 > "$debug/tst_emulate_power_cut"
}

power_was_cut() { dmesg | grep -q 'emulating a power cut'; }

# The tree of the board's root: one line per path, "PATH<TAB>STATE<TAB>SIZE"
# with STATE as the host's checks take it: file:SHA1:MODE, dir:MODE,
# link:TARGET, other (MODE in decimal). Paths without a line end only.
# coreutils' readlink, which takes many files (busybox's takes one).
list_tree() {
  out=$1
  (
    cd "$root_dir" || exit 1
    find . -xdev -type f | sed 's/^\.//' > /tmp/list.files
    find . -xdev -type l | sed 's/^\.//' > /tmp/list.links
    sed 's/^/./' /tmp/list.files | tr '\n' '\0' | xargs -0 -r sha1sum > /tmp/list.sha1
    find . -xdev | tr '\n' '\0' | xargs -0 -r stat -c '%F|%a|%s|%n' > /tmp/list.stat
    sed 's/^/./' /tmp/list.links | tr '\n' '\0' | xargs -0 -r /bin/readlink -- > /tmp/list.targets
  )
  {
    echo "sha1"; cat /tmp/list.sha1
    echo "stat"; cat /tmp/list.stat
    echo "links"; paste /tmp/list.links /tmp/list.targets
  } > "$out"
  rm -f /tmp/list.*
}

# Waits until fwinstall ($1) has ended or the power was cut; says which.
wait_for_cut() {
  while kill -0 "$1" 2> /dev/null; do
    if power_was_cut; then echo cut; return; fi
    sleep 0.2
  done
  wait "$1"
  if power_was_cut; then echo cut; else echo "run ended"; fi
}

# One upgrade with a power cut at write N, in directory $2.
cut_once() {
  n=$1 dir=$2
  mkdir -p "$dir/cut" "$dir/rerun"
  echo "$n" > "$dir/point"
  write_root_image "/emuboard/nand-root.ubifs" || return 1
  mount_root || return 1
  mount_board
  deliver_package
  start_service_manager
  log_start=$(wc -l < "$syslog_file")
  dmesg -c > /dev/null
  clear_trace
  arm_power_cut "$n"
  chroot "$root_dir" /usr/bin/fwinstall /tmp/wdog < /dev/null > "$dir/cut/fwinstall.stdout" 2>&1 &
  fwinstall=$!
  wait_for_cut "$fwinstall" > "$dir/cut/outcome"
  # The loss of power: nothing runs on, nothing more is written. A run that
  # ended first had synced everything; its board is shut down cleanly.
  stop_board
  echo 0 > "$debug/tst_emulate_power_cut"
  wait "$fwinstall" 2> /dev/null
  save_trace "$dir/cut/trace"
  tail -n +"$((log_start + 1))" "$syslog_file" > "$dir/cut/syslog"
  unmount_board
  unmount "$root_dir" || say "cut $n: UBIFS could not be unmounted"
  detach_ubi || say "cut $n: UBI could not be detached"
  dmesg -c > "$dir/cut/kernel.log"
  # The next boot.
  attach_ubi && mount_root
  echo $? > "$dir/mount.status"
  dmesg -c > "$dir/recovery.log"
  [ "$(cat "$dir/mount.status")" = 0 ] || return 0
  list_tree "$dir/after-cut.tree"
  # The package delivered again, and the upgrade to its end.
  mount_board
  deliver_package
  start_service_manager
  log_start=$(wc -l < "$syslog_file")
  clear_trace
  run_upgrade "$dir/rerun"
  stop_board
  save_trace "$dir/rerun/trace"
  logger -t emuboard "end of cut $n"
  wait_for "grep -q 'emuboard: end of cut $n\$' $syslog_file" 50
  tail -n +"$((log_start + 1))" "$syslog_file" > "$dir/rerun/syslog"
  unmount_board
  list_tree "$dir/after-rerun.tree"
  unmount "$root_dir"
}

power_cuts() {
  # The board's watchdog daemon feeds /dev/null here: on a loaded host the
  # emulated CPU can fall seconds behind, and the i.MX watchdog, once armed
  # with 5 s, would reset the board in the middle of its cuts. Whether the
  # daemon runs is no part of what a cut checks.
  board_watchdog=null
  start_syslog
  make_root_volume || { say "no UBI volume on mtd$root_mtd"; return 1; }
  mounted /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
  # Into the kernel's buffer only: the stack dumps of every failed write on
  # the serial console would take much of the emulated CPU.
  dmesg -n 1
  for knob in tst_emulate_power_cut tst_emulate_power_cut_min tst_emulate_power_cut_max; do
    [ -e "$debug/$knob" ] || { say "the kernel has no $debug/$knob"; return 1; }
  done
  start_tracing
  k=0
  for n in $CUTS; do
    k=$((k + 1))
    t0=$(uptime_seconds)
    cut_once "$n" "$results/cut-$k" || say "cut $k (write $n) could not be set up"
    say "cut $k at write $n: $(cat "$results/cut-$k/cut/outcome" 2> /dev/null) ($(uptime_seconds) s, $(awk "BEGIN { print $(uptime_seconds) - $t0 }") s)"
  done
  say "writing the results to the SD card ($(uptime_seconds) s)"
  : > /emuboard/collect
  write_results && say "results written ($(uptime_seconds) s)"
}
