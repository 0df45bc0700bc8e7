#!/usr/bin/env bash
# Size and cost figures of the voltmon firmware on the Cortex-M33, from the -O2 and -Os
# builds of target/ run under QEMU (mps2-an505):
#  - flash and RAM per part (firmware = app/ measurement/ waveform/, platform/, board/), as
#    compiled (arm-none-eabi-size of each part's objects) and as linked into the program;
#  - the RAM the firmware owns at run time: its globals (the display object among them) and
#    the display kit's frame buffer;
#  - executed instructions of the firmware and the platform alone (with the library routines
#    they call, such as memset and the software double arithmetic; without the simulated
#    board's own code), for start-up (power-up until the first loop()) and per measurement
#    cycle (one loop() entry to the next), for a quiet input and for a full-scale jump at
#    every sample.
#
#   scripts/target-figures.sh [--profile] [CYCLES]      (default 200 cycles a run)
#
# --profile adds, per input, the functions that take the most instructions in a steady cycle.
#
# Instructions are counted by our QEMU plugin target/qemu-insn-count.c, built here with the
# host's C compiler, and first checked against QEMU's own trace of every executed instruction.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0" .sh)
# shellcheck source=scripts/m33-common.sh
source "$root/scripts/m33-common.sh"
opts=(O2 Os)
cd "$root"
profile=0
if [ "${1:-}" = --profile ]; then
  profile=1
  shift
fi
cycles=${1:-200}
# From cycle 130 on the trace (128 samples) holds only the input's own samples; runs of fewer
# than 141 cycles average over their second half instead.
steady_from=$((cycles > 140 ? 130 : cycles / 2))

build_m33
plugin=build-m33-O2/qemu-insn-count.so
if [ ! -f "$plugin" ] || [ target/qemu-insn-count.c -nt "$plugin" ]; then
  quietly cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$plugin" target/qemu-insn-count.c
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The symbol tables of the programs, read once: address, size, type, name.
for opt in "${opts[@]}"; do
  arm-none-eabi-nm -S -C "build-m33-$opt/voltmon-m33.elf" >"$work/$opt.syms.sized"
  arm-none-eabi-nm "build-m33-$opt/voltmon-m33.elf" >"$work/$opt.syms"
done
syms_of() { echo "$work/$(basename "$(dirname "$1")" | sed 's/^build-m33-//').syms"; }
# The address of a symbol of the program, in hex.
sym() { awk -v s="$2" '$3 == s { print $1 }' "$(syms_of "$1")" | head -n 1; }
# Bytes between two symbols.
span() { echo $((0x$(sym "$1" "$3") - 0x$(sym "$1" "$2"))); }

echo "== Flash and RAM per part, as compiled (arm-none-eabi-size of the part's objects, -O2) =="
echo "   (every function of every object; the link keeps only those that are used)"
for part in firmware platform board; do
  arm-none-eabi-size -t "build-m33-O2/libvm_$part.a" | awk -v p="$part" 'END { printf "   %-9s text %6d  data %5d  bss %5d\n", p, $1, $2, $3 }'
done
echo

for opt in "${opts[@]}"; do
  elf=build-m33-$opt/voltmon-m33.elf
  echo "== Flash and RAM per part, as linked (-$opt) =="
  printf "   %-9s %7s %7s %6s %6s %8s %6s\n" part code const data bss flash RAM
  for part in firmware platform board; do
    code=$(span "$elf" "__${part}_text_start" "__${part}_text_end")
    const=$(span "$elf" "__${part}_rodata_start" "__${part}_rodata_end")
    data=$(span "$elf" "__${part}_data_start" "__${part}_data_end")
    bss=$(span "$elf" "__${part}_bss_start" "__${part}_bss_end")
    printf "   %-9s %7d %7d %6d %6d %8d %6d\n" "$part" "$code" "$const" "$data" "$bss" \
      $((code + const + data)) $((data + bss))
  done
  echo "   (flash = code + constants + initial values of data; the C++ unwind tables, which only the"
  echo "    simulated board's stop needs, and the runtime libraries are not in these figures)"
  echo
done

# The variables of a part: the sized symbols in its stretches of .data and .bss.
variables_of() {
  local part=$1 elf=$2
  awk -v ds=$((0x$(sym "$elf" "__${1}_data_start"))) -v de=$((0x$(sym "$elf" "__${1}_data_end"))) \
    -v bs=$((0x$(sym "$elf" "__${1}_bss_start"))) -v be=$((0x$(sym "$elf" "__${1}_bss_end"))) '
    function hex(h,   v, i) { v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    NF >= 4 { a = hex($1); if ((a >= ds && a < de) || (a >= bs && a < be)) {
      name = $4; for (i = 5; i <= NF; i++) name = name " " $i
      printf "   %-34s %5d bytes\n", name, hex($2) } }' "$work/O2.syms.sized" | sort -k2 -n -t$'\t'
}

elf=build-m33-O2/voltmon-m33.elf
fw_data=$(span "$elf" __firmware_data_start __firmware_data_end)
fw_bss=$(span "$elf" __firmware_bss_start __firmware_bss_end)
display_size=$((0x$(arm-none-eabi-nm -S "$elf" | awk '$4 == "display" { print $2 }' | head -n 1)))
frame_buffer=1024
echo "== RAM the firmware owns at run time (-O2) =="
variables_of firmware "$elf"
printf "   %-34s %5d bytes (heap, obtained by display.begin())\n" "frame buffer" "$frame_buffer"
total=$((fw_data + fw_bss + frame_buffer))
printf "   %-34s %5d bytes = %d.%02d KiB (goal: under 1.6 KiB = 1638 bytes)\n" "total" "$total" \
  $((total / 1024)) $(((total % 1024) * 100 / 1024))
echo "   (globals: data $fw_data + bss $fw_bss bytes, the display object ($display_size bytes) among them)"
echo
echo "== RAM the platform layer owns (-O2), for comparison =="
variables_of platform "$elf"
echo "   (the fallback board object exists only in the simulation; on the device the core's own"
echo "    serial and I2C drivers take the place of Serial and Wire)"
echo

# --- Instructions. ---
awk 'BEGIN { for (i = 0; i < 250; i++) print 12 "\n" 13; print 537 }' >"$work/quiet.counts"
awk 'BEGIN { for (i = 0; i < 500; i++) print 0; for (i = 0; i < 1200; i++) print (i % 2 ? 0 : 1023) }' \
  >"$work/worst.counts"
awk 'BEGIN { for (i = 0; i < 1200; i++) print (i % 2 ? 1023 : 0) }' >"$work/jumps.counts"

# count OPT INPUT-NAME [CYCLES [EXTRA-PLUGIN-ARGS]]: runs the program and leaves the plugin's
# report in $work/OPT.INPUT.count (or .CYCLES.count when CYCLES is given).
count() {
  local opt=$1 input=$2 n=${3:-$cycles} extra=${4:-} elf=build-m33-$1/voltmon-m33.elf ranges="" part status=0
  local out=$work/$opt.$input${3:+.$3}.count
  for part in firmware platform board harness; do
    ranges+=",range=$part:$(sym "$elf" "__${part}_text_start"):$(sym "$elf" "__${part}_text_end")"
  done
  timeout 600 "${m33_qemu[@]}" -kernel "$elf" \
    -plugin "$plugin,out=$out$ranges,mark=$(sym "$elf" _Z4loopv)$extra" \
    -append "--seconds 100000 --cycles $n --input counts:$work/$input.counts" \
    </dev/null >"$work/$opt.$input.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/$opt.$input.log" >&2
    echo "target-figures: the emulated run failed with status $status" >&2
    exit 1
  fi
}

# The counter itself, checked on a short run against QEMU's own trace of every executed
# instruction (-singlestep: one instruction per translation block; -d exec,nochain: one line
# per block executed): the total and each range must agree exactly.
check_counter() {
  local elf=build-m33-O2/voltmon-m33.elf ranges="" part bounds=""
  for part in firmware platform board harness; do
    ranges+=",range=$part:$(sym "$elf" "__${part}_text_start"):$(sym "$elf" "__${part}_text_end")"
    bounds+=" $((0x$(sym "$elf" "__${part}_text_start"))) $((0x$(sym "$elf" "__${part}_text_end")))"
  done
  timeout 300 "${m33_qemu[@]}" -kernel "$elf" -singlestep -d exec,nochain -D "$work/exec.log" \
    -plugin "$plugin,out=$work/check.count$ranges" -append "--seconds 0.02 --input counts:$work/quiet.counts" \
    </dev/null >/dev/null 2>&1
  local traced counted
  traced=$(awk -v bounds="$bounds" '
    function hex(h,   v, i) { v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    BEGIN { n = split(bounds, b, " ") }
    /^Trace/ { split($0, f, "[[/]"); pc = hex(f[3]); total++
      for (i = 1; i < n; i += 2) if (pc >= b[i] && pc < b[i + 1]) { c[i]++; break } }
    END { printf "%d %d %d %d %d", c[1], c[3], c[5], c[7], total }' "$work/exec.log")
  counted=$(awk '$1 == "total" { t = $2 } NF == 3 { o[++k] = $2 } END { printf "%d %d %d %d %d", o[1], o[2], o[3], o[4], t }' \
    "$work/check.count")
  if [ "$traced" != "$counted" ]; then
    echo "target-figures: the instruction counter disagrees with QEMU's trace: $counted against $traced" >&2
    exit 1
  fi
  echo "   counter checked against QEMU's instruction trace on a 20 ms run: $(echo "$counted" | awk '{ print $5 }')" \
    "instructions, every range exact"
}

# From the marks (one per loop() entry): start-up, then per cycle the mean over the steady
# cycles, the largest cycle anywhere, and the split of the mean between the parts.
# Columns of a mark line: 3/4 firmware own/called, 5/6 platform, 7/8 board, 9/10 harness.
summarise() {
  awk -v from="$steady_from" '
    $1 == "mark" { k = $2; fw[k] = $3; fwl[k] = $4; pf[k] = $5; pfl[k] = $6; n = k }
    END {
      s = fw[1] + fwl[1] + pf[1] + pfl[1]
      max = 0; maxk = 0; sum = 0; m = 0; sfw = 0; sfwl = 0; spf = 0; spfl = 0
      for (k = 1; k < n; k++) {
        c = (fw[k+1] + fwl[k+1] + pf[k+1] + pfl[k+1]) - (fw[k] + fwl[k] + pf[k] + pfl[k])
        if (c > max) { max = c; maxk = k }
        if (k >= from) {
          sum += c; m++
          sfw += fw[k+1] - fw[k]; sfwl += fwl[k+1] - fwl[k]; spf += pf[k+1] - pf[k]; spfl += pfl[k+1] - pfl[k]
        }
      }
      printf "%d %.0f %d %d %.0f %.0f %.0f %.0f %d\n", s, sum / m, max, maxk, sfw / m, sfwl / m, spf / m, spfl / m, m
    }' "$1"
}

echo "== Executed instructions, firmware + platform (with the library code they call) =="
check_counter
echo "   runs of $cycles cycles; 'steady' = mean over cycles $steady_from..$((cycles - 1)); 'largest' = the most"
echo "   expensive single cycle of the run; start-up = power-up until loop() is first entered"
echo "   goals: under 40,000 a quiet cycle, under 100,000 in the worst case"
for opt in "${opts[@]}"; do
  for input in quiet worst jumps; do count "$opt" "$input"; done
  echo "   -$opt:"
  printf "     %-34s %10s %9s %9s   %s\n" input start-up steady largest "steady split: firmware+lib / platform+lib"
  for input in quiet worst jumps; do
    case $input in
      quiet) label="quiet (6250/500 calibration, 537)" ;;
      worst) label="jumps 1023<->0 after 0 calibration" ;;
      jumps) label="jumps 0<->1023 from power-up" ;;
    esac
    read -r s mean max maxk fw fwl pf pfl _ < <(summarise "$work/$opt.$input.count")
    printf "     %-34s %10d %9d %9d   %d+%d / %d+%d   (largest: cycle %d)\n" "$label" "$s" "$mean" "$max" \
      "$fw" "$fwl" "$pf" "$pfl" "$maxk"
  done
done

((profile)) || exit 0

# Instructions per function in a steady cycle: a run of CYCLES cycles less one of STEADY_FROM,
# counted by address, divided by the difference.
hot_functions() {
  local opt=$1 input=$2 elf=build-m33-$1/voltmon-m33.elf
  local from=$((0x$(sym "$elf" __firmware_text_start))) to=$((0x$(sym "$elf" __library_text_end)))
  local stretch
  stretch=$(printf "profile=%x:%x" "$from" "$to")
  count "$opt" "$input" "$steady_from" ",$stretch"
  count "$opt" "$input" "$cycles" ",$stretch"
  awk -v n=$((cycles - steady_from)) \
    -v fw=$((0x$(sym "$elf" __platform_text_start))) -v pf=$((0x$(sym "$elf" __board_text_start))) \
    -v bd=$((0x$(sym "$elf" __harness_text_start))) -v hn=$((0x$(sym "$elf" __harness_text_end))) '
    function hex(h,   v, i) { v = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
      return v }
    FILENAME == ARGV[1] { if (NF >= 4 && $3 ~ /^[tTwW]$/) { k++; start[k] = hex($1); end[k] = start[k] + hex($2)
        name[k] = $4; for (i = 5; i <= NF; i++) name[k] = name[k] " " $i }; next }
    $1 == "pc" { a = hex($2); c = (FILENAME == ARGV[2] ? -$3 : $3)
      for (i = 1; i <= k; i++) if (a >= start[i] && a < end[i]) { cost[i] += c; break } }
    END {
      for (i = 1; i <= k; i++) if (cost[i] > 0) {
        part = start[i] < fw ? "firmware" : start[i] < pf ? "platform" : start[i] < bd ? "board" : start[i] < hn ? "harness" : "library"
        if (part != "board" && part != "harness") printf "%10.0f  %-8s  %s\n", cost[i] / n, part, substr(name[i], 1, 90)
      } }' "$work/$opt.syms.sized" "$work/$opt.$input.$steady_from.count" "$work/$opt.$input.$cycles.count" |
    sort -rn | head -n 14
}

echo
echo "== Where a steady cycle's instructions go (library routines: all callers together) =="
for opt in "${opts[@]}"; do
  for input in quiet worst; do
    echo "   -$opt, $input:"
    hot_functions "$opt" "$input" | sed 's/^/   /'
  done
done
