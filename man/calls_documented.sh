#!/usr/bin/env bash
# calls_documented.sh HEADER PAGE.scd... : every function the C header
# declares is named in the page's synopsis and described in its body (as
# "*name*("), so that a call added to a header without its man page fails.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: calls_documented.sh HEADER PAGE.scd..." >&2; exit 2; }
header=$1
shift
# Declarations start a line: a return type, then the name and "(".
calls=$(grep -E '^[a-z_][a-z0-9_ ]*[ *]+[a-zA-Z_][a-zA-Z0-9_]*\(' "$header" |
        grep -v '^typedef' | sed -E 's/^[^(]*[ *]([a-zA-Z_][a-zA-Z0-9_]*)\(.*/\1/' | sort -u)
[ -n "$calls" ] || { echo "$header: no functions found"; exit 1; }
status=0
for call in $calls; do
  # Synopsis: "*int name(int* _port_*);*"; body: "*name*(_port_)".
  if ! grep -qE "^\*[^ ].*[ *]$call\(" "$@" || ! grep -qF -- "*$call*(" "$@"; then
    echo "$(basename "$header"): $call is not in both the synopsis and the body of $*"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(basename "$header"): all $(wc -w <<<"$calls") calls documented in $(basename "$1")"
exit $status
