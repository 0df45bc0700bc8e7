#!/usr/bin/env bash
# How much faster the host simulator runs the voltmon firmware than QEMU's Cortex-M33 does:
# both run the same counts input for the same virtual time, one after the other, each timed by
# the wall clock (best of a few runs, process start included); the two serial streams must be
# the same byte for byte, or the comparison is void.
#
#   scripts/speed-vs-qemu.sh [--sim PATH-TO-voltmon-sim] [--seconds S] [--runs N]
#
# Defaults: the simulator in build-release/ (built here, Release), 1200 s of virtual time, the
# best of 3 runs each. The M33 program is the -O2 build in build-m33-O2.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0" .sh)
# shellcheck source=scripts/m33-common.sh
source "$root/scripts/m33-common.sh"
cd "$root"

sim=""
seconds=1200
runs=3
while (($#)); do
  case "$1" in
    --sim) sim=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "$tool: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "$tool: --runs needs a whole number above 0, not '$runs'" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "$tool: --seconds needs a number of seconds, not '$seconds'" >&2; exit 2; }

if [ -z "$sim" ]; then
  [ -f build-release/build.ninja ] ||
    quietly cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVOLTMON_BENCH=OFF
  quietly cmake --build build-release --target voltmon-sim
  sim=$root/build-release/tools/voltmon-sim
fi
[ -x "$sim" ] || { echo "$tool: no host simulator at $sim" >&2; exit 2; }
build_m33
elf=build-m33-O2/voltmon-m33.elf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Noise of +-40 counts around mid-scale from a fixed seed: a lively trace, every cycle different.
lcg 7 20000 472 81 >"$work/input.counts"
args=(--seconds "$seconds" --input "counts:$work/input.counts")

# Best wall time in seconds of running "$@" $runs times.
best_of() {
  local best="" start end t
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "$tool: run failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    t=$((end - start))
    if [ -z "$best" ] || ((t < best)); then best=$t; fi
  done
  echo "$best"
}

host_ns=$(best_of "$sim" "${args[@]}" --serial "$work/host.serial" --quiet)
m33_ns=$(best_of "${m33_qemu[@]}" -kernel "$elf" \
  -append "${args[*]} --serial $work/m33.serial")

if ! cmp -s "$work/host.serial" "$work/m33.serial"; then
  echo "$tool: the two serial streams differ: $(cmp "$work/host.serial" "$work/m33.serial" 2>&1 | head -n 1)" >&2
  exit 1
fi
awk -v h="$host_ns" -v m="$m33_ns" -v s="$seconds" -v b="$(stat -c %s "$work/host.serial")" 'BEGIN {
  printf "same input, %s s of virtual time, %d serial bytes alike on both\n", s, b
  printf "host simulator     %9.3f s   %10.0f times real time\n", h / 1e9, s / (h / 1e9)
  printf "QEMU Cortex-M33    %9.3f s   %10.0f times real time\n", m / 1e9, s / (m / 1e9)
  printf "ratio              %9.1f     the simulator is that many times faster\n", m / h
}'
