#!/usr/bin/env bash
# A large network's whole run as a process, on one thread against several: the trainer started
# with BPTRAIN_THREADS=1 and =N in turn on the same files, each timed from start to exit (reading
# the weights, every epoch, writing the weights and results), and the files compared byte for byte.
#   bench/whole_run.sh [build folder] [runs of each, default 7] [threads, default 8]
# BP_BENCH_SIZES="patterns inputs hidden outputs epochs" sets the network (default 1000 1000 1000 1 10).
# Prints every time, the medians and the one-thread median over the other.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-7}
threads=${3:-8}
read -r nP nI nH nO epochs <<<"${BP_BENCH_SIZES:-1000 1000 1000 1 10}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A sine-like signal of nP samples, its first the amplitude; weights small enough for nI inputs.
awk -v n="$nP" 'BEGIN { print "1.0 0"; for (i = 1; i < n; ++i) printf "%f %d\n", 0.5 + 0.4 * sin(i * 0.07), i }' >big.pat
range=$(awk -v n="$nI" 'BEGIN { r = 1 / sqrt(n); printf "%g", (r > 0.5 ? 0.5 : r) }')
"$build/weightgen" "$nI" "$nH" "$nO" -r "$range" -s 7 >big.wts
for t in 1 "$threads"; do
  mkdir -p "t$t"
  printf '1 0.00001\nt%s/big.res t%s/big.err big.pat big.wts t%s/big.out %s %s %s %s %s 0.01 0.9\n' \
    "$t" "$t" "$t" "$nP" "$epochs" "$nI" "$nH" "$nO" >"t$t.run"
done

millis() { local s e; s=$(date +%s%N); "$@" </dev/null >/dev/null 2>&1; e=$(date +%s%N); echo $(((e - s) / 1000000)); }
declare -A times
for ((r = 0; r < runs; ++r)); do
  for t in 1 "$threads"; do
    ms=$(millis env BPTRAIN_THREADS="$t" BPTRAIN_SEED=5 "$build/bptrain_a" "t$t.run")
    times[$t]+="$ms "
  done
done
same=yes
for f in big.out big.err big.res; do [ -s "t1/$f" ] && cmp -s "t1/$f" "t$threads/$f" || same=no; done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
m1=$(echo "${times[1]}" | median)
mt=$(echo "${times[$threads]}" | median)
echo "network $nP $nI $nH $nO, $epochs epochs, $runs runs each, alternating (ms):"
echo "  1 thread:  ${times[1]}"
echo "  $threads threads: ${times[$threads]}"
awk -v a="$m1" -v b="$mt" -v t="$threads" -v same="$same" 'BEGIN {
  printf "median: 1 thread %d ms, %d threads %d ms, %.2fx; the same bytes: %s\n", a, t, b, a / b, same }'
[ "$same" = yes ]
