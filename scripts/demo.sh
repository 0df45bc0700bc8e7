#!/usr/bin/env bash
# Sets up, builds and runs the simulator with its default input: the serial stream goes to
# the terminal, the panel's last picture to screen.png.
set -euo pipefail
source "$(dirname "$0")/jobs.sh"  # $jobs, from VOLTMON_JOBS
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target voltmon-sim >&2  # the serial stream alone on standard output
./build/tools/voltmon-sim --screen screen.png "$@"
echo "demo: the panel's last picture is in screen.png" >&2
