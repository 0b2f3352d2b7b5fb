#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own and runs them side by side,
# each for the given number of seconds (default 30). New inputs go to that folder, never to the
# seed corpus.
#   fuzz/run.sh [seconds]        e.g. fuzz/run.sh 3600 for an hour per target
# BP_FUZZ_BUILD names another build folder; BP_FUZZ_TARGETS a subset of the targets; BP_FUZZ_SEED
# a fixed seed for every target (unset: a fresh one each run); BP_FUZZ_JOBS how many targets run
# at once and how many compilers build them (default: every target at once, one compiler per core).
set -euo pipefail

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BP_FUZZ_BUILD:-$root/build-fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)  # libFuzzer is given absolute paths only
targets=${BP_FUZZ_TARGETS:-fuzz_scanner fuzz_run_file fuzz_weights fuzz_patterns fuzz_whole_run fuzz_engines fuzz_lanes fuzz_import fuzz_forecast fuzz_batch}
jobs=${BP_FUZZ_JOBS:-}
[[ -z $jobs || $jobs =~ ^[1-9][0-9]{0,3}$ ]] || { echo "BP_FUZZ_JOBS must be a whole number from 1"; exit 1; }
seed=()
if [ -n "${BP_FUZZ_SEED:-}" ]; then
  [[ $BP_FUZZ_SEED =~ ^[1-9][0-9]{0,8}$ ]] || { echo "BP_FUZZ_SEED must be a whole number from 1 to 999999999"; exit 1; }
  seed=(-seed="$BP_FUZZ_SEED")
fi


if ! { cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DBP_FUZZ=ON -DBP_TESTS=OFF -DBP_BENCH=OFF &&
       cmake --build "$build" -j"${jobs:-$(nproc)}" --target fuzz_targets; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "building the fuzz targets failed (needs clang and libclang-rt-14-dev)"
  exit 1
fi

# The fixtures of the tests and the examples, as they are today, seed the readers besides the
# committed corpus.
fixtures=$build/fixtures
rm -rf "$fixtures" && mkdir -p "$fixtures"
find "$root/examples" "$root/tests" -type f \
  ! -name '*.cpp' ! -name '*.h' ! -name CMakeLists.txt ! -name '*.md' ! -name '*.sh' ! -name '*.py' \
  -size -64k -exec cp -t "$fixtures" --backup=numbered {} + 2>/dev/null || true

declare -A max_len=([fuzz_scanner]=12288 [fuzz_run_file]=8192 [fuzz_weights]=8192 [fuzz_patterns]=8192
                    [fuzz_whole_run]=8192 [fuzz_engines]=4096 [fuzz_lanes]=4096 [fuzz_import]=16384 [fuzz_forecast]=8192
                    [fuzz_batch]=8192)
# One target; its lines go to $build/$target.summary, and the fuzzer's status to $build/$target.status.
fuzz_one() {
  fuzz_target "$1"
  echo $? >"$build/$1.status"
}
fuzz_target() {
  local target=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1 start
  mkdir -p "$corpus" "$artifacts"
  local seeds=("$root/fuzz/corpus/$target")
  case $target in fuzz_run_file | fuzz_weights | fuzz_patterns) seeds+=("$fixtures") ;; esac
  start=$(date +%s)
  {
    echo "== $target: ${seconds}s"
    if "$build/fuzz/$target" "${seed[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="${max_len[$target]}" -dict="$root/fuzz/fuzz.dict" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$build/$target.log" 2>&1; then
      grep -E '^(stat::number_of_executed_units|stat::new_units_added)|^#[0-9]+ *DONE' "$build/$target.log" || true
      echo "   ran $(( $(date +%s) - start ))s, corpus $(ls "$corpus" | wc -l) inputs: clean"
    else
      tail -n 60 "$build/$target.log"
      echo "   FAILED after $(( $(date +%s) - start ))s; the input is in $artifacts"
      return 1
    fi
  } >"$build/$target.summary"
}

# The targets run side by side, each on a core of its own (at most BP_FUZZ_JOBS at once); their
# reports follow in order.
for target in $targets; do
  while [ -n "$jobs" ] && [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$build/$target.status"
  fuzz_one "$target" &
done
wait
failed=()
for target in $targets; do
  [ "$(cat "$build/$target.status" 2>/dev/null)" = 0 ] || failed+=("$target")
  cat "$build/$target.summary"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing clean: $targets"
