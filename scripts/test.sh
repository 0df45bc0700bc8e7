#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz target for a short while, so
# that an input that crashes one of them again shows here.
set -euo pipefail
source "$(dirname "$0")/jobs.sh"  # $jobs, from VOLTMON_JOBS
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOLTMON_SANITIZE=ON -DVOLTMON_BENCH=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

bash scripts/fuzz.sh "${VOLTMON_FUZZ_SECONDS:-20}"
