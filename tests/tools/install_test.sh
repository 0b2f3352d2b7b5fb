#!/bin/sh
# Installs the build into a fresh prefix and walks the quick start with the installed programs
# alone: weights, a ramp, training with both trainers, a plot, and the pages found by name.
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/bp-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for program in bptrain_a bptrain_b rampgen weightgen bpplot bpbatch bpimport bpcheck bpforecast; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
  [ -s "$prefix/share/man/man1/$program.1" ] || fail "share/man/man1/$program.1 not installed"
done
for example in sine.run sine.pat sine.wts levels.csv; do
  [ -s "$prefix/share/doc/bptrain/examples/$example" ] || fail "share/doc/bptrain/examples/$example not installed"
done

mkdir "$prefix/work"
cd "$prefix/work"
PATH=$prefix/bin:$PATH
export PATH

rampgen
[ "$(wc -l < exp.pat)" -eq 60 ] || fail "exp.pat has not 60 lines"
sed 1s/.*/1.0/ exp.pat > ramp.pat
weightgen 1 4 1 -s 5 > ramp.wts
[ -s ramp.wts ] || fail "weightgen wrote nothing"
printf '2 0\nramp.res ramp.err ramp.pat ramp.wts ramp_a.out 30 200 1 4 1 0.3 0.5\n' > ramp_a.run
printf '1 0\nramp.res ramp.err ramp.pat ramp.wts ramp_b.out 30 200 1 4 1 0.3 0.5\n' > ramp_b.run
bptrain_a ramp_a.run </dev/null 2>console_a || fail "bptrain_a failed: $(cat console_a)"
bptrain_b ramp_b.run </dev/null 2>console_b || fail "bptrain_b failed: $(cat console_b)"
grep -q 'Training...' console_a || fail "no banner from bptrain_a"
[ "$(wc -l < ramp.res)" -eq 29 ] || fail "ramp.res has not 29 lines"
if command -v gnuplot >/dev/null 2>&1; then
  bpplot -o ramp.png ramp.err ramp.res ramp.pat || fail "bpplot failed"
  [ "$(head -c 4 ramp.png | od -An -c | tr -d ' ')" = '211PNG' ] || fail "ramp.png is not a PNG"
  bpplot ramp.err | grep -q 'learning curve: ramp.err' || fail "no character plot"
  plotted=yes
fi
bpbatch -j 2 ramp_a.run >/dev/null 2>&1 || fail "bpbatch does not find the installed trainer"
bpcheck ramp_a.run >check 2>&1 || fail "bpcheck found errors: $(cat check)"
bpforecast -a -n 3 ramp_a.run > ramp.fc || fail "bpforecast failed"
[ "$(wc -l < ramp.fc)" -eq 3 ] || fail "ramp.fc has not 3 lines"
bpimport -b -c 2 -o levels.pat "$prefix/share/doc/bptrain/examples/levels.csv" 2>/dev/null || fail "bpimport failed"
[ -s levels.pat.map ] || fail "no levels.pat.map"

if command -v man >/dev/null 2>&1; then
  for page in bptrain_a bptrain_b rampgen weightgen bpplot bpbatch bpimport bpcheck bpforecast; do
    man -M "$prefix/share/man" -w "$page" >/dev/null 2>&1 || fail "man does not find $page"
  done
fi
if [ -z "${plotted:-}" ]; then
  # Status 77 tells ctest the test was skipped.
  echo "install test: skipped the plots, as gnuplot is not on the PATH (Debian package: gnuplot-nox); the rest passed"
  exit 77
fi
echo "install test: passed"
