#!/usr/bin/env bash
# scripts/demo.sh, scripts/test.sh and scripts/fuzz.sh take their jobs count from VOLTMON_JOBS
# and refuse a wrong one, naming it, with exit status 2, before they install or build anything.
#   jobs_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
failed=0
for script in demo test fuzz; do
  for jobs in 0 x 1.5 -3 '4 ' 10000; do
    out=$(VOLTMON_JOBS=$jobs timeout 60 bash "$source_dir/scripts/$script.sh" 2>&1 </dev/null)
    status=$?
    if [ "$status" -ne 2 ] || [[ $out != *"VOLTMON_JOBS '$jobs'"* ]]; then
      echo "$script.sh with VOLTMON_JOBS='$jobs': exit status $status: $out"
      failed=1
    fi
  done
done
exit $failed
