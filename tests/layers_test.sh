#!/bin/sh
# The libraries use one another in one direction: storage/ uses nothing of ours; core/ and
# formats/ use storage/ but not each other; vector/ uses core/, storage/ and platform/, and
# core/ never uses vector/; nothing below the programs uses trainer/ or tools/;
# batch/ uses formats/ alone; platform/ (what the system allows) sits beneath all and uses nothing.
# Prints every include that goes the other way and fails if there is one.
cd "$1" || exit 2
status=0
check() {
  folder=$1
  allowed=$2
  for file in "$folder"/*.h "$folder"/*.cpp; do
    [ -e "$file" ] || continue
    grep -n '^#include "' "$file" | while IFS= read -r line; do
      target=$(printf '%s\n' "$line" | sed 's/.*#include "\([^/"]*\)\/.*/\1/')
      case " $allowed " in *" $target "*) ;; *) echo "$file:$line" ;; esac
    done
  done
}
found=$(check storage "storage"; check platform "platform"; check core "core storage"; check vector "vector core storage platform"; check formats "formats storage"
        check batch "batch formats storage platform")
if [ -n "$found" ]; then
  echo "includes against the direction of the layers:"
  echo "$found"
  status=1
fi
exit $status
