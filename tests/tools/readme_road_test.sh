#!/bin/sh
# The README's "Training a generator on your own signal" commands, exactly as they stand there,
# in a fresh folder beside the build and the examples, under each engine: they must take the CSV to a plotted forecast,
# bpcheck must find nothing, and the forecast must be the stored one.
set -eu
build=$1
source=$2
golden=$3
command -v gnuplot >/dev/null 2>&1 || { echo "skipped: gnuplot is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/bp-road-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "README road: $*" >&2; exit 1; }

# The block that follows the section's heading, up to its closing fence.
awk '/^## Training a generator on your own signal/ { section = 1; next }
     section && /^```sh/ { block = 1; next }
     block && /^```/ { exit }
     block { print }' "$source/README.md" > "$work/commands.sh"
[ -s "$work/commands.sh" ] || fail "no command block in the README's section"

for engine in vector reference; do
  case $engine in vector) grep -q avx2 /proc/cpuinfo && grep -q fma /proc/cpuinfo || continue ;; esac
  rm -rf "$work/run" && mkdir "$work/run"
  ln -s "$build" "$work/run/build"
  ln -s "$source/examples" "$work/run/examples"
  (cd "$work/run" && env -u BPTRAIN_SEED -u BPTRAIN_THREADS BPTRAIN_ENGINE=$engine sh -eu "$work/commands.sh") \
    >"$work/out" 2>"$work/err" || fail "the commands failed under the $engine engine: $(cat "$work/err")"
  mine=$work/run/mine
  grep -q 'nPatterns 97' "$work/err" || fail "bpimport did not say what the run record needs"
  grep -q ': error: \|: warning: ' "$work/out" && fail "bpcheck found something: $(cat "$work/out")"
  [ "$(head -c 4 "$mine/levels.png" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "levels.png is not a PNG"
  cmp "$mine/levels.fc" "$golden" || fail "the forecast under the $engine engine differs from $golden"
done
echo "README road: passed"
