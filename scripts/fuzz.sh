#!/usr/bin/env bash
# Fuzzes the panel model and the simulator's readers with libFuzzer (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer), each target in turn.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 300); 0 runs until interrupted (name one target then). Targets:
# panel input_source picture options report_line scenario web_request (default: all). What
# each run finds that is new is kept in build-fuzz/corpus/TARGET and used again next time;
# the seeds in fuzz/corpus/TARGET are only read. An input that crashes a target is left in
# build-fuzz/crashes/ and the script exits with status 1.
set -euo pipefail
source "$(dirname "$0")/jobs.sh"  # $jobs, from VOLTMON_JOBS
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(panel input_source picture options report_line scenario web_request)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOLTMON_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVOLTMON_BENCH=OFF >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build build-fuzz -j "$jobs" --target "${build_targets[@]}"

mkdir -p build-fuzz/crashes
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  log="build-fuzz/$t.log"
  limit=()
  [ "$seconds" != 0 ] && limit=(-max_total_time="$seconds")
  echo "fuzz: $t for ${seconds}s (log in $log)"
  if ./build-fuzz/fuzz/"fuzz_$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' ' | sed "s/^/fuzz: $t: /; s/ $/\n/"
  else
    echo "fuzz: $t FAILED; the end of its log:"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
