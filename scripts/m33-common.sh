# Shared by the Cortex-M33 scripts (sourced): quiet build steps, the -O2 / -Os builds, the
# emulator's command line and the pseudo-random inputs.
# Expects $root (the repository) and $tool (the calling script's name for messages).

# Runs a build step quietly; shows its output if it fails.
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$tool: build step failed: $*" >&2
    exit 2
  fi
  rm -f "$log"
}

# Builds the target at -O2 and -Os into build-m33-O2 and build-m33-Os.
build_m33() {
  local opt dir
  for opt in O2 Os; do
    dir=build-m33-$opt
    [ -f "$dir/build.ninja" ] ||
      quietly cmake -S target -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/target/arm-none-eabi.cmake" \
        -DVOLTMON_OPT="-$opt"
    quietly cmake --build "$dir"
  done
}

# QEMU's Cortex-M33 board (mps2-an505) with the host's files reached through semihosting;
# the caller adds -kernel ELF, -append "ARGS" and any options of its own. (Used by the
# scripts that source this file; the comma separates QEMU's own sub-options.)
# shellcheck disable=SC2034,SC2054
m33_qemu=(qemu-system-arm -M mps2-an505 -nographic -monitor none -serial none
  -semihosting-config enable=on,target=native)

# Pseudo-random counts from a fixed seed (a 32-bit linear congruential generator), one a line:
# lcg SEED COUNT LOW SPAN prints COUNT numbers LOW..LOW+SPAN-1.
lcg() {
  awk -v seed="$1" -v n="$2" -v lo="$3" -v span="$4" 'BEGIN {
    s = seed
    for (i = 0; i < n; i++) {
      s = (s * 1664525 + 1013904223) % 4294967296
      print lo + int(s / 65536) % span
    }
  }'
}
