#!/usr/bin/env bash
# environment_documented.sh PAGE.scd SOURCE... : every environment variable
# the sources read with getenv("NAME") is described in the page's
# ENVIRONMENT section (as "*NAME*" starting a line), so that a variable a
# program reads, or a section lost in an edit, cannot go unnoticed.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: environment_documented.sh PAGE.scd SOURCE..." >&2; exit 2; }
page=$1
shift
names=$(grep -ohE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$@" | sed -E 's/getenv\("(.*)"\)/\1/' | sort -u)
[ -n "$names" ] || { echo "no getenv calls in $*"; exit 1; }
section=$(awk '/^# /{ on = ($0 == "# ENVIRONMENT") } on' "$page")
[ -n "$section" ] || { echo "$(basename "$page"): no ENVIRONMENT section"; exit 1; }
status=0
for name in $names; do
  if ! grep -qxF -- "*$name*" <<<"$section"; then
    echo "$(basename "$page"): $name is read but not described under ENVIRONMENT"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(basename "$page"): all $(wc -w <<<"$names") environment variables described"
exit $status
