#!/usr/bin/env bash
# What the scenarios exercise of the firmware and of the platform under it: builds an
# instrumented simulator in build-coverage/, runs scenarios on it and reports the lines and
# branches of app/, measurement/, waveform/ and platform/ they reached.
#
#   scripts/coverage.sh                  every scenario in scenarios/, then the whole test suite
#   scripts/coverage.sh my.yaml ...      only those scenarios (a user's own)
#
# Writes build-coverage/coverage/index.html (each file's lines and branches, taken and not),
# build-coverage/coverage/coverage.xml (Cobertura, for CI servers) and coverage.json (the
# summary); prints a line and branch summary per file. Each call counts afresh. Exit status
# 1 if a scenario or test failed (the report is still written), 2 for a wrong argument or a
# failed build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0" .sh)
build=$root/build-coverage
out=$build/coverage

scenarios=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "$tool: unknown option '$arg'" >&2; exit 2 ;;
  esac
  [ -f "$arg" ] && [ -r "$arg" ] || { echo "$tool: '$arg': no such scenario file" >&2; exit 2; }
  scenarios+=("$(cd "$(dirname "$arg")" && pwd)/$(basename "$arg")")
done
own=$#
if ((own == 0)); then
  for f in "$root"/scenarios/*.yaml; do scenarios+=("$f"); done
fi
command -v gcovr >/dev/null || { echo "$tool: gcovr is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }

log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$log" "$scratch"' EXIT
step() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$tool: build step failed: $*" >&2
    exit 2
  fi
}
# Unoptimised, so that each line's count is that line's; no benchmarks.
[ -f "$build/build.ninja" ] ||
  step cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOLTMON_COVERAGE=ON -DVOLTMON_BENCH=OFF
step cmake --build "$build" -j "$(nproc)"
find "$build" -name '*.gcda' -delete
rm -rf "$out"
mkdir -p "$out"

# Each scenario in a folder of its own, where it writes its pictures.
failed=0
sim=$build/tools/voltmon-sim
for f in "${scenarios[@]}"; do
  dir=$scratch/$(basename "$f" .yaml)
  mkdir -p "$dir"
  if (cd "$dir" && "$sim" --scenario "$f" --serial serial.txt --quiet); then
    echo "$tool: $f: passed"
  else
    echo "$tool: $f: FAILED (exit status $?)" >&2
    failed=1
  fi
done
if ((own == 0)); then
  echo "$tool: the test suite..."
  (cd "$build" && ctest -j "$(nproc)" >"$log" 2>&1) || { tail -n 30 "$log" >&2; failed=1; }
  tail -n 3 "$log"
fi

# Branches the compiler adds for exceptions and code it knows is never reached are left out:
# they are no decision of the source.
gcovr --root "$root" --object-directory "$build" \
  --filter "$root/app/" --filter "$root/measurement/" --filter "$root/waveform/" --filter "$root/platform/" \
  --exclude-throw-branches --exclude-unreachable-branches \
  --html-details "$out/index.html" --html-title "voltmon: what the scenarios reach" \
  --cobertura "$out/coverage.xml" --json-summary-pretty --json-summary "$out/coverage.json" >"$log" 2>&1 ||
  { cat "$log" >&2; echo "$tool: gcovr failed" >&2; exit 2; }

python3 - "$out/coverage.json" <<'EOF'
import json, sys
summary = json.load(open(sys.argv[1]))
def pct(covered, total):
    return "%5.1f%%" % (100.0 * covered / total) if total else "    -"
rows = [(f["filename"], f["line_covered"], f["line_total"], f["branch_covered"], f["branch_total"])
        for f in summary["files"]]
width = max([len("file")] + [len(r[0]) for r in rows])
print("%-*s  %15s  %15s" % (width, "file", "lines", "branches"))
for name, lc, lt, bc, bt in sorted(rows):
    print("%-*s  %6s %8s  %6s %8s" % (width, name, pct(lc, lt), "%d/%d" % (lc, lt), pct(bc, bt), "%d/%d" % (bc, bt)))
print("%-*s  %6s %8s  %6s %8s" % (width, "all", pct(summary["line_covered"], summary["line_total"]),
      "%d/%d" % (summary["line_covered"], summary["line_total"]), pct(summary["branch_covered"], summary["branch_total"]),
      "%d/%d" % (summary["branch_covered"], summary["branch_total"])))
EOF
echo "$tool: report in $out/index.html, Cobertura XML in $out/coverage.xml"
exit "$failed"
