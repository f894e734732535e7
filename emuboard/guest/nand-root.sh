# The board's root filesystem on NAND, sourced by /init: UBI on the third
# partition (/dev/mtd2), one UBIFS volume "rootfs" holding the image that
# emuboard/make-nand-root.sh made, and the board's system run in a chroot of
# it. /init itself stays in the initramfs, as the power supply would: it can
# stop everything on the board, detach UBI and attach it again, as the next
# boot would, without a restart of the machine (the NAND lives in its RAM).
root_mtd=2
root_dir=/newroot
root_volume=/dev/ubi0_0
# What the image was made for (make-nand-root.sh).
root_leb_size=129024
# "null" gives the board /dev/null as its /dev/watchdog (power-cut.sh).
board_watchdog=real

# UBI on the partition, empty, and one volume over all of it.
make_root_volume() {
  ubiattach -m "$root_mtd" -d 0 > /dev/null || return 1
  ubimkvol /dev/ubi0 -N rootfs -m > /dev/null || return 1
  leb=$(cat /sys/class/ubi/ubi0_0/usable_eb_size)
  if [ "$leb" != "$root_leb_size" ]; then
    say "the UBI volume has erase blocks of $leb bytes, the image is made for $root_leb_size"
    return 1
  fi
}

# The old firmware's root filesystem, as the factory flashed it.
write_root_image() {
  ubiupdatevol "$root_volume" "$1"
}

attach_ubi() { ubiattach -m "$root_mtd" -d 0 > /dev/null; }
detach_ubi() { ubidetach -m "$root_mtd" > /dev/null; }

# UBIFS, then what the board mounts on it: /tmp and /tmp/ramdisk/ and /run
# on tmpfs, the kernel's file systems, and the board-type node (this kernel
# has none: a tmpfs over the chroot's /sys/kernel holds it).
mount_root() {
  mount -t ubifs ubi0:rootfs "$root_dir" || return 1
}

mount_board() {
  mount -t tmpfs -o mode=1777 tmp "$root_dir/tmp"
  mkdir -p "$root_dir/tmp/ramdisk"
  mount -t tmpfs -o mode=0755 ramdisk "$root_dir/tmp/ramdisk"
  mount -t tmpfs -o mode=0755 run "$root_dir/run"
  mount -t proc proc "$root_dir/proc"
  mount -t sysfs sysfs "$root_dir/sys"
  mount -t tmpfs -o mode=0755 boardnode "$root_dir/sys/kernel"
  mkdir "$root_dir/sys/kernel/tarnix"
  echo "$BOARD_TYPE" > "$root_dir/sys/kernel/tarnix/board"
  mount -o bind /dev "$root_dir/dev"
  [ "$board_watchdog" = null ] && mount -o bind /dev/null "$root_dir/dev/watchdog"
  mkdir -p "$root_dir/run/records"
  cp /tmp/wdog "$root_dir/tmp/wdog" && chmod 0755 "$root_dir/tmp/wdog"
}

unmount_board() {
  for mount_point in dev/watchdog dev sys/kernel sys proc run tmp/ramdisk tmp; do
    unmount "$root_dir/$mount_point"
  done
}

# A process that was just killed may still hold its files for a moment.
unmount() {
  mounted "$1" || return 0
  tries=0
  until umount "$1" 2> /dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 30 ]; then
      say "$1 stays busy; what uses the board's root:"
      for process in /proc/[0-9]*; do
        root=$(readlink "$process/root" 2> /dev/null) cwd=$(readlink "$process/cwd" 2> /dev/null)
        case "$root $cwd" in
          *"$root_dir"*)
            say "  ${process#/proc/} $(cat "$process/comm") root $root cwd $cwd: $(grep State "$process/status")"
            sed 's/^/emuboard:     /' "$process/stack" 2> /dev/null ;;
        esac
      done
      grep " $root_dir" /proc/mounts
      echo w > /proc/sysrq-trigger
      dmesg | tail -n 150 | sed 's/^/emuboard: kernel: /' 
      return 1
    fi
    sleep 0.1
  done
}

# The processes whose root is the board's: the board's system.
board_processes() {
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/root" 2> /dev/null)" = "$root_dir" ] && echo "${process#/proc/}"
  done
}

# Stops every program of the board at once. A process that one of them was
# forking when it was killed can show up a moment later: the board counts
# as stopped once no process of it has been seen three times in a row. A
# watchdog daemon among them leaves /dev/watchdog open without the magic
# character, so it is opened again and closed with it: as the i.MX watchdog
# cannot be stopped, the kernel feeds it from then on instead of letting it
# reset the board.
stop_board() {
  tries=0 quiet=0
  while [ "$quiet" -lt 3 ] && [ "$tries" -lt 100 ]; do
    processes=$(board_processes)
    if [ -n "$processes" ]; then
      kill -KILL $processes 2> /dev/null
      quiet=0
    else
      quiet=$((quiet + 1))
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  # A killed process closes its files after /proc stops showing its root.
  [ "$board_watchdog" = null ] || wait_for 'printf V 2> /dev/null > /dev/watchdog' 30
}

# start-stop-daemon, not '&': a background job of a shell ignores SIGINT,
# and so would the service manager.
start_service_manager() {
  chroot "$root_dir" start-stop-daemon -S -b -x /usr/sbin/service-manager
  wait_for "[ -e $root_dir/run/service-manager.ready ]" 50
}

# The package as it arrives: in RAM, in /tmp/ramdisk/.
deliver_package() {
  cp /emuboard/package "$root_dir/$package_on_board"
}
package_on_board=tmp/ramdisk/ud-norv-2.1.0
