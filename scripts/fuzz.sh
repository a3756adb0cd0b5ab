#!/usr/bin/env bash
# fuzz.sh [SECONDS] [BUILD_DIR]: builds the libFuzzer targets with clang, ASan and UBSan, and
# runs each one for SECONDS (default 60), LUMACAP_JOBS of them at a time, printing the number
# of executions each made. A finding fails the script with the fuzzer's exit status once every
# target has run; its input is left in the build dir and the end of its log is printed.
set -euo pipefail
seconds=${1:-60}
dir=${2:-build-fuzz}
jobs=${LUMACAP_JOBS:-$(nproc)}
cd "$(dirname "$0")/.."
# Debug keeps the assertions; -O1 (as libFuzzer advises) makes the driver's frame processing
# fast enough for the device targets to try hundreds of inputs a second.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DLUMACAP_FUZZ=ON -DLUMACAP_SANITIZE=address -DLUMACAP_TESTS=OFF -DLUMACAP_BENCH=OFF >/dev/null
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
built=$SECONDS
cmake --build "$dir" -j "$jobs" --target $targets
built=$((SECONDS - built))
printf 'fuzz.sh: targets built in %dm%02ds\n' $((built / 60)) $((built % 60))

# run_one TARGET: one fuzzer for the given time on its corpus (seeded from fuzz/seeds); prints
# one line, and the end of the log on a finding.
run_one() {
  local target=$1 corpus="$dir/corpus/$1" log="$dir/$1.log" status=0
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$target" ]; then cp -n "fuzz/seeds/$target"/* "$corpus"/; fi  # starting inputs
  # The fuzzers and the driver image share the sanitizers' runtime library (see fuzz/CMakeLists.txt).
  (cd "$dir" && ASAN_OPTIONS=verify_asan_link_order=0 "./bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$target-" "corpus/$target") >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$(tail -40 "$log")"$'\n'"$target: finding (exit $status), see $log"
    return "$status"
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${runs:-?} executions in ${seconds}s, no finding"
}
export -f run_one
export dir seconds

status=0
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} || status=$?
# xargs answers 123 when any run failed; the fuzzers' own statuses are in the lines above.
exit "$status"
