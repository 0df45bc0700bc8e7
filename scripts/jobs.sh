# Jobs at a time for a script's build (and its tests): VOLTMON_JOBS, default one per processor.
# Sourced by demo.sh, test.sh and fuzz.sh before anything is installed or built: a wrong value
# ends the script there with exit status 2, naming the value.
jobs=${VOLTMON_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "$(basename "$0"): VOLTMON_JOBS '$jobs': expected a whole number of jobs from 1 to 9999" >&2
  exit 2
fi
