#!/usr/bin/env bash
# tree_matches.sh [--no-man] [--no-doc] ROOT PREFIX CONFIG COMPONENT...
# Compares the files below ROOT with the installed-file list (files.txt
# beside this script): the lines of the given components, each path below
# PREFIX ("" for an installed tree, "usr/" in a package), <config> read as
# CONFIG. --no-man and --no-doc leave share/man/ and share/doc/ out. Prints
# what is missing and what is there unlisted; exits 1 on any difference.
set -euo pipefail
skip='^$'
while [[ ${1:-} == --no-* ]]; do
  case $1 in
    --no-man) skip+='|^share/man/' ;;
    --no-doc) skip+='|^share/doc/' ;;
    *) echo "tree_matches.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
root=$1 prefix=$2 config=$3
shift 3
want=$(awk -v components=" $* " '$1 !~ /^#/ && index(components, " " $1 " ") { print $2 }' \
         "$(dirname "$0")/files.txt" | sed "s/<config>/$config/" | grep -Ev "$skip" | sed "s|^|$prefix|" | sort)
have=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
missing=$(comm -13 <(echo "$have") <(echo "$want"))
extra=$(comm -23 <(echo "$have") <(echo "$want"))
[ -z "$missing" ] || echo "missing:" $missing
[ -z "$extra" ] || echo "not in cmake/installed-tree/files.txt:" $extra
[ -z "$missing$extra" ] || exit 1
echo "$root holds the $(echo "$want" | wc -l) listed files of $*, no others"
