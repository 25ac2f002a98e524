#!/usr/bin/env bash
# readme_blocks.sh README EXAMPLE.c...
# Every C block of the README is one of the examples, as it is, so that none
# goes unbuilt; and the README quotes every example whole.
set -euo pipefail
readme=$1
shift
blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
# Each block into a file named after its first line in the README.
awk -v dir="$blocks" '/^```c$/ { f = dir "/" NR + 1; next } /^```$/ { f = "" } f { print > f }' "$readme"
status=0
for block in "$blocks"/*; do
  [ -e "$block" ] || continue
  found=
  for example in "$@"; do cmp -s "$block" "$example" && found=$example; done
  if [ -z "$found" ]; then
    echo "$readme:$(basename "$block"): a C block that is no example file, so never built"
    status=1
  fi
done
for example in "$@"; do
  found=
  for block in "$blocks"/*; do cmp -s "$block" "$example" && found=$block; done
  if [ -z "$found" ]; then
    echo "$readme does not quote $example as it is"
    status=1
  else
    echo "$example: quoted whole at $readme:$(basename "$found")"
  fi
done
exit $status
