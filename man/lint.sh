#!/usr/bin/env bash
# lint.sh PAGE... : mandoc -T lint on built (roff) man pages. Fails on any
# warning or error, except the empty paragraphs scdoc puts after every
# heading and block (harmless: every formatter skips them).
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: lint.sh PAGE..." >&2; exit 2; }
status=0
for page in "$@"; do
  if [ ! -s "$page" ]; then
    echo "$page: missing or empty"
    status=1
    continue
  fi
  found=$(mandoc -T lint -W warning "$page" 2>&1 |
          grep -v -E 'WARNING: skipping paragraph macro: PP (empty|after S[HS])$')
  if [ -n "$found" ]; then
    echo "$found"
    status=1
  else
    echo "$(basename "$page"): clean"
  fi
done
exit $status
