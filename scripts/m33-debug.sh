#!/usr/bin/env bash
# Starts the Cortex-M33 build of the firmware under QEMU (mps2-an505) halted at its first
# instruction, with QEMU's GDB stub waiting for a debugger, and prints the gdb-multiarch
# command that connects and loads the symbols. The firmware runs as under target-check.sh:
# its arguments are voltmon-m33's (a subset of voltmon-sim's), its files and messages the
# host's, through semihosting; its messages still arrive on this terminal while debugged.
#
#   scripts/m33-debug.sh [--opt O2|Os] [--build DIR] [--socket PATH | --port N] [-- M33-ARGS...]
#
# --opt      the build to debug (default O2), built into --build (default build-m33-O2 or
#            build-m33-Os in the repository)
# --socket   the stub's Unix socket (default: one in a fresh temporary folder, removed at the end)
# --port N   the stub on TCP port N of 127.0.0.1 instead (for debuggers that want TCP)
# M33-ARGS   default: --seconds 10 --input counts:scenarios/worked-start.counts
#
# Ends when the firmware's run ends (its exit status) or on Ctrl-C; exit status 2 for a
# wrong argument or a failed build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0" .sh)
# shellcheck source=scripts/m33-common.sh
source "$root/scripts/m33-common.sh"

usage() {
  sed -n '8p' "$0" | sed 's/^#   //' >&2
  exit 2
}

opt=O2
build=""
socket=""
port=""
while (($#)); do
  case "$1" in
    --opt)
      (($# >= 2)) || usage
      case "$2" in O2 | Os) opt=$2 ;; *) echo "$tool: --opt '$2': O2 or Os" >&2; exit 2 ;; esac
      shift 2 ;;
    --build) (($# >= 2)) || usage; build=$2; shift 2 ;;
    --socket) (($# >= 2)) || usage; socket=$2; shift 2 ;;
    --port)
      (($# >= 2)) || usage
      [[ $2 =~ ^[0-9]+$ ]] && (($2 >= 1 && $2 <= 65535)) || { echo "$tool: --port '$2': a port 1..65535" >&2; exit 2; }
      port=$2; shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "$tool: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -n "$socket" ] && [ -n "$port" ] && { echo "$tool: --socket or --port, not both" >&2; exit 2; }
args=("$@")
((${#args[@]})) || args=(--seconds 10 --input "counts:$root/scenarios/worked-start.counts")
for tool_needed in qemu-system-arm arm-none-eabi-g++ cmake ninja; do
  command -v "$tool_needed" >/dev/null || { echo "$tool: $tool_needed is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

[ -n "$build" ] || build=$root/build-m33-$opt
[ -f "$build/build.ninja" ] ||
  quietly cmake -S "$root/target" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/target/arm-none-eabi.cmake" \
    -DVOLTMON_OPT="-$opt"
quietly cmake --build "$build"
elf=$build/voltmon-m33.elf

scratch=""
if [ -n "$port" ]; then
  stub=tcp:127.0.0.1:$port
  remote=127.0.0.1:$port
else
  if [ -z "$socket" ]; then
    scratch=$(mktemp -d)
    socket=$scratch/gdb.sock
  fi
  rm -f "$socket"
  stub=unix:$socket,server=on,wait=off
  remote=$socket
fi
cleanup() {
  [ -z "$scratch" ] || rm -rf "$scratch"
  [ -z "$port" ] && [ -n "$socket" ] && rm -f "$socket"
  return 0
}
trap cleanup EXIT

# QEMU listens before the machine starts; the command is printed once it does (a Unix socket
# is there to see). Ctrl-C or a TERM ends QEMU; the firmware's semihosting messages come here.
"${m33_qemu[@]}" -kernel "$elf" -append "${args[*]}" -gdb "$stub" -S &
qemu=$!
trap 'kill "$qemu" 2>/dev/null || true' INT TERM
if [ -z "$port" ]; then
  for _ in $(seq 1000); do
    [ -S "$socket" ] || ! kill -0 "$qemu" 2>/dev/null && break
    sleep 0.01
  done
fi
echo "$tool: the Cortex-M33 waits at its reset handler; debug it with:" >&2
printf "  gdb-multiarch %q -ex 'target remote %s'\n" "$elf" "$remote" >&2
status=0
wait "$qemu" || status=$?
# A signal ended the wait, not QEMU: wait for QEMU itself.
kill -0 "$qemu" 2>/dev/null && { wait "$qemu" || status=$?; }
exit "$status"
