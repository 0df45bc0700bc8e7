#!/usr/bin/env bash
# Every flag that a program's --help lists is described in its manual page.
#   manual_page_check.sh PROGRAM MANPAGE
set -euo pipefail
program=$1
page=$2
help=$("$program" --help)
flags=$(grep -oE -- '(^|[[:space:](])--[a-z0-9][a-z0-9-]*' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u)
[ -n "$flags" ] || { echo "no flags found in $program --help"; exit 1; }
# roff may escape a hyphen as \-.
text=$(sed 's/\\-/-/g' "$page")
missing=0
for flag in $flags; do
  if ! grep -qE -- "(^|[^a-z0-9-])${flag}([^a-z0-9-]|$)" <<<"$text"; then
    echo "$(basename "$program"): $flag is in --help but not in $(basename "$page")"
    missing=1
  fi
done
exit $missing
