#!/usr/bin/env bash
# Lays out the voltmon firmware as an Arduino sketch folder for arduino-cli:
#
#   target/arduino/assemble-sketch.sh [OUT]      (default build-arduino)
#
# gives OUT/voltmon/ with voltmon.ino, sketch.yaml and src/{app,measurement,waveform}/, copies
# of the firmware sources as they are (their relative includes such as
# "../measurement/measurement.h" hold inside src/). platform/ and board/ are not part of it:
# on the device the core and the display libraries take their place. Then:
#
#   arduino-cli compile --profile pico2 OUT/voltmon
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-arduino}
sketch=$out/voltmon

rm -rf "$sketch"
mkdir -p "$sketch/src"
cp "$root/target/arduino/voltmon.ino" "$root/target/arduino/sketch.yaml" "$sketch/"
for part in app measurement waveform; do
  mkdir -p "$sketch/src/$part"
  find "$root/$part" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) -exec cp {} "$sketch/src/$part/" \;
done
echo "$sketch"
