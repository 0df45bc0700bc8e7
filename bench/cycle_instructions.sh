#!/usr/bin/env bash
# Host instructions a simulated cycle, exactly: callgrind counts a run of 200 and of 1,200
# cycles, and the difference divided by 1,000 leaves the start-up and the process out.
# The largest functions of a cycle follow, inclusive, as the same difference, then each
# function's own instructions (without those of the functions it calls) a cycle.
#   bench/cycle_instructions.sh [SIMULATOR] [EXTRA FLAGS...]   (default build-release/tools/voltmon-sim)
set -euo pipefail
sim=${1:-build-release/tools/voltmon-sim}
[ $# -gt 0 ] && shift
command -v valgrind >/dev/null || { echo "cycle_instructions.sh: valgrind is not installed" >&2; exit 2; }
[ -x "$sim" ] || { echo "cycle_instructions.sh: $sim: no such program (build the Release tree first)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 200 1200; do
  valgrind --tool=callgrind --callgrind-out-file="$work/$n.out" "$sim" --cycles "$n" --quiet --serial /dev/null "$@" \
    >/dev/null 2>"$work/$n.err"
  for kind in inclusive self; do
    inclusive=no
    [ "$kind" = inclusive ] && inclusive=yes
    callgrind_annotate --inclusive=$inclusive --threshold=99.9 "$work/$n.out" 2>/dev/null |
      grep -E '^ *[0-9,]+ ' | sed 's/,//g; s/([^)]*%)//' | awk '{c=$1; $1=""; print c "\t" $0}' >"$work/$n.$kind"
  done
done
total() { grep -h Collected "$work/$1.err" | awk '{print $4}'; }
echo "host instructions a cycle: $((($(total 1200) - $(total 200)) / 1000))"
echo "start-up and 200 cycles: $(total 200)"
per_cycle() {  # the functions of a kind whose difference is at least $2 a cycle
  awk -F'\t' -v least="$2" 'NR == FNR { a[$2] = $1; next } { d = ($1 - a[$2]) / 1000; if (d >= least) printf "%8.0f %s\n", d, substr($2, 1, 120) }' \
    "$work/200.$1" "$work/1200.$1" | sort -rn | grep -v 'PROGRAM TOTALS'
}
per_cycle inclusive 100 | grep -v 'main\|libc_start\|power_up\|run(\|execute\|ld-linux' | head -20
echo "own instructions a cycle:"
per_cycle self 10 | head -40
