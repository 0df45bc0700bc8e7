#!/usr/bin/env bash
# The bash completion scripts, sourced into a bare shell as a user's .bashrc would: without
# bash-completion they still complete the flags (no error when sourced), and with it they
# complete flags and a flag's values. A missing bash-completion skips that half, saying so.
#   completion_check.sh SOURCE_DIR BIN_DIR
set -uo pipefail
source_dir=$1
bin_dir=$2
failed=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# Completes the words (the last one being typed) in a shell that has sourced `setup` first, and
# prints what the completion offers, one a line; anything on standard error is a fault.
complete_words() {
  local setup=$1 program=$2
  shift 2
  env -i PATH="$bin_dir:/usr/bin:/bin" HOME=/nonexistent bash --norc --noprofile -c '
    setup=$1 script=$2; shift 2
    [ -z "$setup" ] || source "$setup"
    source "$script" || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    registered=$(complete -p "$1") || { echo "no completion registered for $1" >&2; exit 1; }
    function=$(sed -E "s/.* -F ([^ ]+) .*/\1/" <<<"$registered")
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$setup" "$source_dir/completions/$program" "$program" "$@"
}

expect() {  # expect WHAT OUTPUT WORD...: every WORD is among OUTPUT's lines
  local what=$1 output=$2
  shift 2
  for word in "$@"; do
    grep -qxF -- "$word" <<<"$output" || { echo "$what: '$word' not offered; offered:"; echo "$output"; failed=1; }
  done
}

for program in voltmon-sim voltmon-log; do
  out=$(complete_words "" "$program" "$program" --he 2>"$err")
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$err" ]; then
    echo "$program without bash-completion: exit status $status, $(cat "$err")"; failed=1
  fi
  expect "$program without bash-completion" "$out" --help
done

helpers=/usr/share/bash-completion/bash_completion
if [ -r "$helpers" ]; then
  expect "voltmon-sim with bash-completion" "$(complete_words "$helpers" voltmon-sim voltmon-sim --the)" --theme
  expect "voltmon-sim --theme with bash-completion" \
         "$(complete_words "$helpers" voltmon-sim voltmon-sim --theme '')" white blue yellow-blue
  expect "voltmon-log with bash-completion" "$(complete_words "$helpers" voltmon-log voltmon-log --li)" --list --live
else
  echo "bash-completion is not installed (apt-get install bash-completion; scripts/setup.sh does): its half is not checked"
fi
exit $failed
