#!/usr/bin/env bash
# voltmon-log against a short Python program (bench/log_python.py: the standard library's csv
# writer, and its json module) on the same hour of the device's serial stream, recorded from
# voltmon-sim, each program's start included. Run by hand; it prints the median of each and
# how many times faster voltmon-log is, and checks that both wrote the same rows.
#   bench/log_bench.sh [BUILD_DIR] [RUNS]      (default: build, 9 runs)
# With valgrind installed it also counts voltmon-log's instructions per report line: those
# of the hour less those of a recording of one line, over the hour's report lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-9}
log=$build/tools/voltmon-log
sim=$build/tools/voltmon-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$sim" --seconds 3600 --serial "$work/hour.txt" --quiet
head -n 2 "$work/hour.txt" > "$work/start.txt"
reports=$(grep -c '计算最终电压' "$work/hour.txt")
echo "an hour's recording: $(wc -c < "$work/hour.txt") bytes, $reports report lines"

# voltmon-log writes its CSV to standard output unless told otherwise: the JSON lines' runs
# send it to /dev/null, so they pay for both.

# The median wall time of RUNS runs of a command, in seconds (the machine may be busy: the
# median, and the instruction counts below, are what to compare).
median() {
  local name=$1
  shift
  local walls=()
  for _ in $(seq "$runs"); do
    local start=$EPOCHREALTIME
    "$@" > /dev/null
    walls+=("$(echo "$EPOCHREALTIME - $start" | bc)")
  done
  local wall
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  printf '%-22s %6.3f s\n' "$name" "$wall" >&2
  echo "$wall"
}

ratio() { echo "scale=1; $1 / $2" | bc; }

log_csv=$(median "voltmon-log --csv" "$log" "$work/hour.txt" --csv "$work/log.csv" --quiet)
py_csv=$(median "python csv" python3 "$here/log_python.py" csv "$work/hour.txt" "$work/py.csv")
log_jsonl=$(median "voltmon-log --jsonl" "$log" "$work/hour.txt" --jsonl "$work/log.jsonl" --csv /dev/null --quiet)
py_jsonl=$(median "python json" python3 "$here/log_python.py" jsonl "$work/hour.txt" "$work/py.jsonl")

echo "CSV:   voltmon-log $(ratio "$py_csv" "$log_csv") times faster than Python's csv writer"
echo "JSONL: voltmon-log $(ratio "$py_jsonl" "$log_jsonl") times faster than Python's json"

# The same rows but for the host's time, which differs from run to run.
cmp <(cut -d, -f2- "$work/log.csv") <(cut -d, -f2- "$work/py.csv") && echo "CSV rows: the same"
strip() { sed 's/"host_time":"[^"]*",//' "$1"; }
cmp <(strip "$work/log.jsonl" | grep '"type":"report"') <(strip "$work/py.jsonl") && echo "JSON lines of the readings: the same"

if command -v valgrind > /dev/null; then
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" > /dev/null 2> "$work/valgrind.txt"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/valgrind.txt"
  }
  for flags in "--csv $work/out" "--jsonl $work/out --csv /dev/null"; do
    # shellcheck disable=SC2086  # the flags are words
    hour=$(instructions "$log" "$work/hour.txt" $flags --quiet)
    # shellcheck disable=SC2086
    one=$(instructions "$log" "$work/start.txt" $flags --quiet)
    echo "${flags%% *}: $(((hour - one) / reports)) instructions a report line (callgrind)"
  done
fi
