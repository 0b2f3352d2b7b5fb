#!/usr/bin/env bash
# The objects built for AVX2 and FMA must define no symbol that another object also defines: of
# two definitions of a weak or inline function the linker keeps either, and an AVX2 copy would
# then run on a processor without it. Arguments: the AVX2 sources' file names, then objects (each
# argument may hold several names or paths separated by ';'); an object named after one of the
# sources is an AVX2 object.
set -euo pipefail
IFS=';' read -r -a sources <<<"$1"
shift
avx=() others=()
for arg in "$@"; do
  IFS=';' read -r -a paths <<<"$arg"
  for path in "${paths[@]}"; do
    kind=others
    for source in "${sources[@]}"; do [ "$(basename "$path")" = "$(basename "$source").o" ] && kind=avx; done
    if [ $kind = avx ]; then avx+=("$path"); else others+=("$path"); fi
  done
done
[ ${#avx[@]} -gt 0 ] && [ ${#others[@]} -gt 0 ] || { echo "no objects given" >&2; exit 2; }

# Every symbol an object defines for other objects to see: global, weak and unique ones. Left out
# are the DW.ref.* words that exception tables point through (to the personality routine or a
# type's information): data that every object holds alike, never code built for AVX2.
defined() {
  nm --defined-only -P "$@" 2>/dev/null | awk 'NF >= 2 && ($2 ~ /^[A-TV-Z]$/ || $2 == "u") && $1 !~ /^DW\.ref\./ {print $1}' | sort -u
}

shared=$(comm -12 <(defined "${avx[@]}") <(defined "${others[@]}"))
if [ -n "$shared" ]; then
  echo "defined both in the AVX2 objects and elsewhere:" >&2
  echo "$shared" | c++filt >&2
  exit 1
fi
echo "$(defined "${avx[@]}" | wc -l) symbols of ${#avx[@]} AVX2 objects, none defined by the ${#others[@]} others"
