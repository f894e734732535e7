#!/usr/bin/env bash
# Builds the programs and the unit tests for the board's own architecture
# (32-bit ARM, armhf) and, with --test, runs those unit tests under qemu-arm,
# so that faults that only a 32-bit size_t/long show come to light.
#
# Usage: scripts/cross-build.sh [--test] [--all] [BUILD_DIR]
#   --test  run the unit tests under qemu-arm after the build
#   --all   build every target, the host-only board simulator too (for its
#           armhf compiler warnings); its tests are still not run
#   BUILD_DIR defaults to build-armhf/ in the top of the tree.
# Installs what it needs from Debian when something is missing (as root).
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
top=$(cd "$(dirname "$0")/.." && pwd)
triplet=arm-linux-gnueabihf
run_tests=0
build_all=0
dir="$top/build-armhf"

# Folders whose programs and tests only make sense on the build host: the
# board simulator (namespaces, mounts, x86 helpers), the end-to-end tests that
# start it, the benchmarks and the fuzz targets (whose seeds and confinement
# need the host).
host_only_dirs='boardsim|e2e|bench|fuzz'
host_only_labels='e2e|boardsim|fuzz'

# The tests run on an emulated Cortex-A7, the board's processor: qemu-arm's
# default one has the ARMv8 SHA and AES instructions, which libcrypto would
# use and the board lacks. QEMU_CPU also reaches ARM programs that a test
# starts through binfmt_misc.
export QEMU_CPU=${QEMU_CPU:-cortex-a7}

packages=(
  cmake ninja-build file qemu-user
  crossbuild-essential-armhf
  "libc6-dev:armhf" "libstdc++6:armhf"
  "libsqlite3-dev:armhf" "libssl-dev:armhf" "liblzma-dev:armhf"
  "libgtest-dev:armhf" "libgmock-dev:armhf"
)

parse_arguments() {
  for argument in "$@"; do
    case "$argument" in
      --test) run_tests=1 ;;
      --all) build_all=1 ;;
      -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      -*) echo "cross-build.sh: unknown option $argument" >&2; exit 2 ;;
      *) dir=$argument ;;
    esac
  done
}

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install_missing() {
  local missing=() p
  # The tests check the board package too (scripts/package-check.sh).
  [ "$run_tests" -eq 1 ] && packages+=(dpkg-dev groff-base)
  for p in "${packages[@]}"; do
    is_installed "$p" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-build.sh: missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # The armhf libraries must match the versions of their amd64 twins, so apt
  # may upgrade those; it must never remove anything.
  apt-get install -y --no-install-recommends --no-remove "${missing[@]}"
}

configure() {
  cmake -S "$top" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-armhf.cmake" \
    -DNORV_BUILD_BENCHMARKS=OFF
}

# Every executable outside the host-only folders: the product programs and
# the unit-test executables, whatever folders the tree has; and the
# programs' manual pages, which the package check compares.
board_executables() {
  ninja -C "$dir" -t targets all \
    | sed -n -e 's/^\([^/[:space:]][^:[]*\): CXX_EXECUTABLE_LINKER.*/\1/p' \
             -e 's/^\([[:alnum:]_]*-man\): phony$/\1/p' \
    | grep -Ev "^($host_only_dirs)/" | sort -u
}

build() {
  if [ "$build_all" -eq 1 ]; then
    cmake --build "$dir" -j "$(nproc)"
  else
    mapfile -t targets < <(board_executables)
    cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
  fi
}

# The programs must be what the board runs: ELF 32-bit ARM, EABI5, hard-float.
check_architecture() {
  local program description flags status=0
  for program in upgrader/fwinstall validator/treecheck; do
    description=$(file -b "$dir/$program")
    flags=$("$triplet-readelf" -h "$dir/$program" | sed -n 's/^ *Flags: *//p')
    if [[ "$description" == "ELF 32-bit LSB "*", ARM, EABI5 "* && "$flags" == *"hard-float ABI"* ]]; then
      echo "$program: ELF 32-bit ARM, EABI5, hard-float"
    else
      echo "$program is not an armhf program: $description; flags: $flags" >&2
      status=1
    fi
  done
  return "$status"
}

# The registration line for 32-bit little-endian ARM ELF programs. The kernel
# decodes the \x escapes itself. P keeps argv[0], F opens qemu-arm at once.
binfmt_entry() {
  local magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":norv-qemu-arm:M::$magic:$mask:$(command -v qemu-arm):PF"
}

# Runs "$@" in a private user and mount namespace whose own binfmt_misc starts
# ARM programs through qemu-arm, so that a test may start an ARM program as a
# child (fwpkg's tests run the fwpkg binary). The host's binfmt_misc is never
# touched. All user and group ids map to themselves, so root stays root.
# Needs root and a kernel with per-namespace binfmt_misc (Linux 6.7 and later).
#
# The command stays in the foreground (a background job would start with
# SIGINT ignored, and so would every test). A helper in the background writes
# the id maps of the new namespace and then opens the gate.
run_with_arm_binfmt() {
  local gate helper status=0
  gate=$(mktemp -d)
  mkfifo "$gate/go"
  write_id_maps "$gate" &
  helper=$!
  bash "$self" --ns-enter "$gate" "$@" || status=$?
  kill "$helper" 2>/dev/null || true
  wait "$helper" 2>/dev/null || true
  rm -rf "$gate"
  return "$status"
}

# Background helper: once the process named in GATE/pid has its own user
# namespace, maps every id to itself and tells it whether that worked.
write_id_maps() {
  local gate=$1 pid="" tries=0 word=go
  while :; do
    [ -s "$gate/pid" ] && pid=$(cat "$gate/pid")
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ]; then
      break
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 1000 ]; then word=fail; break; fi
    sleep 0.01
  done
  if [ "$word" = go ]; then
    { echo "0 0 4294967295" > "/proc/$pid/uid_map" &&
      echo "0 0 4294967295" > "/proc/$pid/gid_map"; } 2>/dev/null || word=fail
  fi
  echo "$word" > "$gate/go"
}

# The stages inside the namespace, each a fresh run of this script:
#   --ns-enter GATE CMD...  names itself in GATE, then enters the namespaces
#   --ns-wait GATE CMD...   waits until the id maps are written; the next exec
#                           then has full capabilities in the namespace
#   --ns-run CMD...         mounts binfmt_misc, registers qemu-arm, runs CMD
namespace_stage() {
  local stage=$1 gate answer
  shift
  case "$stage" in
    --ns-enter)
      gate=$1; shift
      echo $$ > "$gate/pid"
      exec unshare --user --mount --propagation private -- bash "$self" --ns-wait "$gate" "$@" ;;
    --ns-wait)
      gate=$1; shift
      read -r answer < "$gate/go"
      [ "$answer" = go ] || exit 125
      exec bash "$self" --ns-run "$@" ;;
    --ns-run)
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || exit 125
      binfmt_entry > /proc/sys/fs/binfmt_misc/register || exit 125
      exec "$@" ;;
  esac
}

binfmt_usable() {
  run_with_arm_binfmt true 2>/dev/null
}

# Test executables that start an ARM program of the build as a child.
starts_arm_programs=(fwpkg_test fwpkg_fsdb_test)

# The tests of one test executable, as gtest_discover_tests listed them,
# each as an exact-match pattern for ctest.
test_patterns_of() {
  local listing
  for listing in "$dir"/*/"$1[1]_tests.cmake"; do
    [ -f "$listing" ] || continue
    sed -n 's/^add_test(\[=\[\(.*\)\]=\] .*/\1/p' "$listing" \
      | sed 's/[][(){}.*+?^$|\\]/\\&/g; s/.*/^&$/'
  done
}

run_unit_tests() {
  local exclude_names='_NOT_BUILT$'
  echo "Not run under qemu-arm: tests labelled ${host_only_labels//|/ or } (host-only: they"
  echo "  start the x86 board simulator, which needs namespaces and mounts), and the"
  echo "  placeholders of host-only test executables, which are not built for armhf."
  local ctest_command=(ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
                       -LE "$host_only_labels")
  if binfmt_usable; then
    run_with_arm_binfmt "${ctest_command[@]}" -E "$exclude_names"
    return
  fi
  echo "Not run: the tests of ${starts_arm_programs[*]}, which start ARM programs as"
  echo "  children. No private binfmt_misc could be set up (that needs root and"
  echo "  Linux 6.7 or later), so an ARM program cannot start another one here."
  local executable pattern
  for executable in "${starts_arm_programs[@]}"; do
    while IFS= read -r pattern; do
      exclude_names+="|$pattern"
    done < <(test_patterns_of "$executable")
  done
  "${ctest_command[@]}" -E "$exclude_names"
}

case "${1:-}" in
  --ns-enter|--ns-wait|--ns-run) namespace_stage "$@" ;;
esac
parse_arguments "$@"
install_missing
configure
build
check_architecture
if [ "$run_tests" -eq 1 ]; then
  run_unit_tests
fi
