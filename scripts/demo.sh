#!/usr/bin/env bash
# Sets up, builds and runs the simulator with its default input: the serial stream goes to
# the terminal, the panel's last picture to screen.png.
set -euo pipefail
# Jobs at a time for the build: VOLTMON_JOBS, as for scripts/fuzz.sh (default:
# one per processor). Checked before anything is installed or built.
jobs=${VOLTMON_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "demo.sh: VOLTMON_JOBS '$jobs': expected a whole number of jobs from 1 to 9999" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target voltmon-sim >&2  # the serial stream alone on standard output
./build/tools/voltmon-sim --screen screen.png "$@"
echo "demo: the panel's last picture is in screen.png" >&2
