#!/usr/bin/env bash
# Every flag that a program's --help lists is described in its manual page, and the page reads
# well as man shows it (below). PROGRAM "-": a page of no program's (a file format's).
#   manual_page_check.sh PROGRAM MANPAGE
set -euo pipefail
program=$1
page=$2
help=""
flags=""
if [ "$program" != - ]; then
  help=$("$program" --help)
  flags=$(grep -oE -- '(^|[[:space:](])--[a-z0-9][a-z0-9-]*' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)
  [ -n "$flags" ] || { echo "no flags found in $program --help"; exit 1; }
fi
# roff may escape a hyphen as \-.
text=$(sed 's/\\-/-/g' "$page")
missing=0
for flag in $flags; do
  if ! grep -qE -- "(^|[^a-z0-9-])${flag}([^a-z0-9-]|$)" <<<"$text"; then
    echo "$(basename "$program"): $flag is in --help but not in $(basename "$page")"
    missing=1
  fi
done

# The page as man shows it, at a narrow and a common width: no word, flag or name broken across
# two lines at a hyphen, and every example (a literal block of EXAMPLES) shown whole on a line of
# its own, as it is typed. A list is shown as a list: each --input source on a line of its own.
examples=$(sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$page" | sed -n '/^\.nf/,/^\.fi/p' | { grep -v '^\.' || true; } |
           sed -e 's/\\-/-/g' -e 's/\\&//g' -e "s/\\\\(aq/'/g" -e "s/\\\\\\*(Aq/'/g" -e 's/\\e/\\/g' -e 's/\\\\/\\/g' -e 's/^ *//')
if [ "$program" != - ] && [ -z "$examples" ]; then
  echo "$(basename "$page"): EXAMPLES shows no example as a literal block"; missing=1
fi
for width in 64 80; do
  shown=$(MANWIDTH=$width man -l "$page" 2>/dev/null | col -bx | sed 's/^ *//; s/ *$//')
  if broken=$(grep -E '[[:alnum:]](-|‐)$' <<<"$shown"); then
    echo "$(basename "$page") at $width columns: lines end in a word broken at a hyphen:"
    echo "$broken"
    missing=1
  fi
  while IFS= read -r example; do
    [ -z "$example" ] || grep -qxF -- "$example" <<<"$shown" || {
      echo "$(basename "$page") at $width columns: the example '$example' is not shown whole on a line"; missing=1; }
  done <<<"$examples"
  if grep -q -- '--input SOURCE' <<<"$help"; then
    for source in const: sine: square: ramp: csv: counts: demo; do
      grep -qE -- "^• +$source" <<<"$shown" || {
        echo "$(basename "$page") at $width columns: the --input source $source is no item of a list"; missing=1; }
    done
  fi
done
exit $missing
