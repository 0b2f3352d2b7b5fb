#!/bin/sh
# Many small run files, each with its own weights and Eta: trained one after the other by the
# trainer, then by bpbatch on one core (in-process, networks of one size side by side in the
# vector lanes), then by bpbatch on one core with a trainer process per job (BPTRAIN_BATCH_LANES=0),
# then by bpbatch on every core. Prints runs per second of each and the ratios, and checks that
# every output file is the same in all of them.
#
#   bench/batch_bench.sh BUILD_DIR [FILES [SIZES [EPOCHS]]]
#   bench/batch_bench.sh build 240 "31 8 4 1" 2000      the example's sizes (the default)
#   bench/batch_bench.sh build 48 "100 16 8 1" 2000
#
# SIZES: nPatterns nInputNodes nHiddenNodes nOutputNodes. BENCH_CORE=N pins the one-core runs to
# core N (on a shared machine pick an idle one); unset, they run where the system puts them.
set -eu
build=$(cd "$1" && pwd)
files=${2:-240}
sizes=${3:-"31 8 4 1"}
epochs=${4:-2000}
set -- $sizes
nP=$1 nI=$2 nH=$3 nO=$4
pin() { if [ -n "${BENCH_CORE:-}" ]; then taskset -c "$BENCH_CORE" "$@"; else "$@"; fi; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
awk -v n="$nP" 'BEGIN { for (p = 0; p < n; ++p) printf "%.6f %d\n", p == 0 ? 1 : 0.5 + 0.45 * sin(0.3 * p), p }' \
  >"$work/src/wave.pat"
i=1
while [ "$i" -le "$files" ]; do
  "$build/weightgen" "$nI" "$nH" "$nO" -s "$i" >"$work/src/r$i.wts"
  eta=$(awk -v i="$i" 'BEGIN { printf "%.4f", 0.01 + 0.0002 * i }')
  printf '1 0.00001\nr%d.res r%d.err wave.pat r%d.wts r%d.out %d %d %d %d %d %s 0.9\n' \
    "$i" "$i" "$i" "$i" "$nP" "$epochs" "$nI" "$nH" "$nO" "$eta" >"$work/src/r$i.run"
  i=$((i + 1))
done
for d in alone lanes processes all; do cp -r "$work/src" "$work/$d"; done

now() { date +%s.%N; }
export BPTRAIN_SEED=11
runs="$(cd "$work/src" && ls r*.run | sort -V)"

t0=$(now)
(cd "$work/alone" && for r in $runs; do pin env BPTRAIN_THREADS=1 "$build/bptrain_a" "$r" 2>/dev/null; done)
t1=$(now)
(cd "$work/lanes" && pin "$build/bpbatch" -j 1 $runs >/dev/null 2>&1)
t2=$(now)
(cd "$work/processes" && BPTRAIN_BATCH_LANES=0 pin "$build/bpbatch" -j 1 $runs >/dev/null 2>&1)
t3=$(now)
(cd "$work/all" && "$build/bpbatch" $runs >/dev/null 2>&1)
t4=$(now)

same=yes
for d in lanes processes all; do
  for f in "$work/alone"/r*.res "$work/alone"/r*.err "$work/alone"/r*.out; do
    cmp -s "$f" "$work/$d/$(basename "$f")" || { same=no; echo "differs: $d/$(basename "$f")"; }
  done
done
awk -v n="$files" -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v e="$t4" -v sizes="$nP.$nI.$nH.$nO" -v epochs="$epochs" \
    -v cpus="$(nproc)" -v same="$same" 'BEGIN {
  alone = n / (b - a); lanes = n / (c - b); proc = n / (d - c); all = n / (e - d)
  printf "%d run files of %s, %d epochs each\n", n, sizes, epochs
  printf "  bptrain_a one after another, one core:  %8.1f runs/s\n", alone
  printf "  bpbatch -j 1, in-process lanes:          %8.1f runs/s  %5.2fx\n", lanes, lanes / alone
  printf "  bpbatch -j 1, a process per job:         %8.1f runs/s  %5.2fx\n", proc, proc / alone
  printf "  bpbatch, all %d cores, in-process lanes: %8.1f runs/s  %5.2fx\n", cpus, all, all / alone
  printf "  the same bytes everywhere: %s\n", same
}'
