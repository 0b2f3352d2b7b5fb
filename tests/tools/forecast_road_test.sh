#!/bin/sh
# The README's "Your own signal: a forecast" commands, exactly as they stand there, in a fresh
# folder beside the build and the examples: the real series through bpimport, bpfit, bpforecast
# and bpplot. The ensemble's figures depend on the solver's last bits, so the test checks what
# they must be, not their digits: ten years after the data, each median between its bounds, the
# baselines in the table, a PNG.
set -eu
build=$1
source=$2
command -v gnuplot >/dev/null 2>&1 || { echo "skipped: gnuplot is not installed"; exit 77; }
[ -x "$build/bpfit" ] || { echo "skipped: bpfit was not built (no Eigen)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/bp-forecast-road-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "README forecast road: $*" >&2; exit 1; }

awk '/^## Your own signal: a forecast/ { section = 1; next }
     section && /^```sh/ { block = 1; next }
     block && /^```/ { exit }
     block { print }' "$source/README.md" > "$work/commands.sh"
[ -s "$work/commands.sh" ] || fail "no command block in the README's section"
mkdir "$work/run"
ln -s "$build" "$work/run/build"
ln -s "$source/examples" "$work/run/examples"
# A narrower search than the default keeps the test short in a sanitizer's debug build.
(cd "$work/run" && BPTRAIN_FIT_SEARCH="windows=1,2,4,8;hidden=1,2;decays=0.03;restarts=2" sh -eu "$work/commands.sh") >"$work/out" 2>"$work/err" ||
  fail "the commands failed: $(cat "$work/err")"
mine=$work/run/mine
grep -q '^baseline: persistence' "$work/out" || fail "bpfit's table has no persistence: $(cat "$work/out")"
grep -q '^baseline: AR(AIC)' "$work/out" || fail "bpfit's table has no AR(AIC)"
awk 'BEGIN { year = 1971 }
     NF != 4 || $1 != year++ || !($3 <= $2 && $2 <= $4) { bad = 1 }
     END { exit bad || NR != 10 }' "$mine/nile.fc" || fail "the forecast is not ten years of median and bounds: $(cat "$mine/nile.fc")"
[ "$(head -c 4 "$mine/nile.png" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "nile.png is not a PNG"
echo "README forecast road: passed"
