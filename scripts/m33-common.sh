# Shared by the Cortex-M33 scripts (sourced): quiet build steps and the -O2 / -Os builds.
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
