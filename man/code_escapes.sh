#!/usr/bin/env bash
# code_escapes.sh PAGE.scd... : scdoc reads a backslash as an escape inside
# literal (```) blocks too, so a single one vanishes from the page: printf's
# "\n" shows as "n". Every backslash of an example must be written doubled.
# Fails naming each line with a run of an odd number of backslashes.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: code_escapes.sh PAGE.scd..." >&2; exit 2; }
status=0
for page in "$@"; do
  found=$(awk '
    /^[ \t]*```/ { literal = !literal; next }
    literal {
      rest = $0
      while (match(rest, /\\+/)) {
        if (RLENGTH % 2 == 1) { print FILENAME ":" FNR ": " $0; break }
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' "$page")
  if [ -n "$found" ]; then
    echo "$found"
    echo "$(basename "$page"): a single backslash in an example is lost; write it as \\\\"
    status=1
  fi
done
[ $status -eq 0 ] && echo "every backslash of the examples is written doubled"
exit $status
