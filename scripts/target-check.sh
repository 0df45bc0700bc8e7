#!/usr/bin/env bash
# Runs the voltmon firmware on the emulated Cortex-M33 (QEMU mps2-an505, built at -O2 and at
# -Os) and on the host simulator for a set of runs, and checks that the serial stream, the
# panel's final picture and the number of completed cycles are the same byte for byte.
#
# Both sides are built from the same sources, so this is a check of host against target (the
# compiler, newlib, the M33's FPU and type sizes), not of behaviour: a fault in the firmware,
# platform/ or board/ shows on both sides alike and passes here. The tests in tests/ check what
# the device does.
#
#   scripts/target-check.sh [--sim PATH-TO-voltmon-sim]
#
# Without --sim the host simulator is built in build/. The target builds go to build-m33-O2
# and build-m33-Os. One line per run; the exit status is non-zero if any run differs or fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0" .sh)
# shellcheck source=scripts/m33-common.sh
source "$root/scripts/m33-common.sh"
opts=(O2 Os)
cd "$root"

sim=""
while (($#)); do
  case "$1" in
    --sim) sim=$2; shift 2 ;;
    *) echo "target-check: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

if [ -z "$sim" ]; then
  [ -f build/build.ninja ] || quietly cmake -S . -B build -G Ninja
  quietly cmake --build build --target voltmon-sim
  sim=$root/build/tools/voltmon-sim
fi
[ -x "$sim" ] || { echo "target-check: no host simulator at $sim" >&2; exit 2; }

build_m33

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- Inputs: 10-bit counts, one per conversion, the last one repeated. ---
# The worked example: 500 calibration readings summing to 6250 (offset 12.5 + 24), then 537.
awk 'BEGIN { for (i = 0; i < 250; i++) print 12 "\n" 13; print 537 }' >"$work/worked.counts"
# Full-scale jumps 0 <-> 1023 at every sample, calibration included.
awk 'BEGIN { for (i = 0; i < 1200; i++) print (i % 2 ? 1023 : 0) }' >"$work/jumps.counts"
# A calibration on a grounded input, then full-scale jumps at every sample.
awk 'BEGIN { for (i = 0; i < 500; i++) print 0; for (i = 0; i < 1200; i++) print (i % 2 ? 0 : 1023) }' \
  >"$work/zero-then-jumps.counts"
echo 0 >"$work/all-0.counts"
echo 537 >"$work/all-537.counts"
echo 1023 >"$work/all-1023.counts"
# Pseudo-random counts from a fixed seed: uniform over the whole range, and noise of +-40
# counts around mid-scale.
lcg 20240611 900 0 1024 >"$work/random-uniform.counts"
lcg 7 900 472 81 >"$work/random-noise.counts"

# --- The runs: name, counts file, options shared by both sides. ---
runs=(
  "worked-example|worked|--seconds 3"
  "worked-example-cycles|worked|--seconds 10 --cycles 7"
  "full-scale-jumps|jumps|--seconds 3"
  "zero-calibration-then-jumps|zero-then-jumps|--seconds 3"
  "all-0|all-0|--seconds 2.5"
  "all-1023|all-1023|--seconds 2.5"
  "random-uniform|random-uniform|--seconds 3"
  "random-noise|random-noise|--seconds 3.0137"
  "no-panel|worked|--seconds 3 --no-panel"
  "no-host|worked|--seconds 3 --host none"
  "no-display-memory|worked|--seconds 3 --no-display-memory"
  "host-opens-late|random-noise|--seconds 3 --host opens-at:1.7"
  "host-stops-reading|random-uniform|--seconds 5 --host stops-reading-at:2"
  "stop-during-start-up|worked|--seconds 0.3"
  "power-cycle|worked|--seconds 6 --power-cycle-at 3"
  "power-cycles-overlapping|random-noise|--seconds 7 --power-cycle-at 2 --power-cycle-at 2.05 --power-cycle-at 5"
  # The converter's errors: the same seed must give the same noise, bit for bit.
  "converter-noise|worked|--seconds 3 --adc-noise 6.5 --seed 42"
  "converter-noise-default-seed|zero-then-jumps|--seconds 3 --adc-noise 40"
  "converter-all-errors|random-uniform|--seconds 3 --adc-offset -7.25 --adc-gain 1.5 --adc-noise 3 --adc-dnl 2048:3.5,1000:0,3000:0.4 --seed 18446744073709551615"
)

cycles_of() { sed -n 's/^voltmon-[a-z0-9]*: \([0-9][0-9]*\) cycles.*/\1/p' "$1" | head -n 1; }

failures=0
for run in "${runs[@]}"; do
  IFS='|' read -r name input flags <<<"$run"
  # shellcheck disable=SC2206
  args=($flags)
  counts=$work/$input.counts
  host=$work/$name.host
  if ! timeout 120 "$sim" "${args[@]}" --input "counts:$counts" --serial "$host.serial" --screen "$host.pbm" \
      2>"$host.log"; then
    echo "FAIL host  $name: voltmon-sim failed: $(tail -n 1 "$host.log")"
    failures=$((failures + 1))
    continue
  fi
  for opt in "${opts[@]}"; do
    out=$work/$name.$opt
    status=0
    timeout 120 "${m33_qemu[@]}" -kernel "build-m33-$opt/voltmon-m33.elf" \
      -append "${args[*]} --input counts:$counts --serial $out.serial --screen $out.pbm" \
      </dev/null >"$out.log" 2>&1 || status=$?
    problem=""
    if [ "$status" -ne 0 ]; then
      problem="the emulated run ended with status $status: $(tail -n 1 "$out.log")"
    elif ! cmp -s "$host.serial" "$out.serial"; then
      problem="serial stream differs: $(cmp "$host.serial" "$out.serial" 2>&1 | head -n 1 || true)"
    elif ! cmp -s "$host.pbm" "$out.pbm"; then
      problem="panel picture differs"
    elif [ "$(cycles_of "$host.log")" != "$(cycles_of "$out.log")" ]; then
      problem="cycles differ: host $(cycles_of "$host.log"), M33 $(cycles_of "$out.log")"
    fi
    if [ -n "$problem" ]; then
      echo "FAIL -$opt  $name: $problem"
      failures=$((failures + 1))
    else
      echo "ok   -$opt  $name: $(stat -c %s "$out.serial") serial bytes, $(cycles_of "$out.log") cycles, same picture"
    fi
  done
done

# --- After a power cycle the emulated device runs as after a fresh power-up. ---
# The power-cycle run reads 537 from its 501st conversion on, so from its second power-up
# (at 3.1 s) it sees exactly what a fresh run on all-537 counts sees for the remaining 2.9 s.
fresh_failures=0
for opt in "${opts[@]}"; do
  cycled=$work/power-cycle.$opt
  fresh=$work/fresh-537.$opt
  timeout 120 "${m33_qemu[@]}" -kernel "build-m33-$opt/voltmon-m33.elf" \
    -append "--seconds 2.9 --input counts:$work/all-537.counts --serial $fresh.serial --screen $fresh.pbm" \
    </dev/null >"$fresh.log" 2>&1 || true
  second=$(grep -a -b -o '零点校准值' "$cycled.serial" | sed -n 2p | cut -d: -f1)
  problem=""
  if [ -z "$second" ]; then
    problem="no second calibration line after the power cycle"
  elif ! cmp -s <(tail -c +$((second + 1)) "$cycled.serial") "$fresh.serial"; then
    problem="serial stream after the power cycle differs from a fresh run's"
  elif ! cmp -s "$cycled.pbm" "$fresh.pbm"; then
    problem="picture after the power cycle differs from a fresh run's"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL -$opt  power cycle against a fresh power-up: $problem"
    fresh_failures=$((fresh_failures + 1))
  else
    echo "ok   -$opt  power cycle against a fresh power-up: same $(stat -c %s "$fresh.serial") serial bytes, same picture"
  fi
done

if ((failures)); then
  echo "target-check: $failures of $((${#runs[@]} * ${#opts[@]})) emulated runs differ from the host simulator"
  exit 1
fi
if ((fresh_failures)); then
  echo "target-check: after a power cycle the emulated device differs from a fresh power-up"
  exit 1
fi
echo "target-check: all $((${#runs[@]} * ${#opts[@]})) emulated runs equal the host simulator byte for byte," \
  "and a power cycle equals a fresh power-up"
