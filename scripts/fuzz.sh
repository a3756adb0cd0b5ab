#!/usr/bin/env bash
# fuzz.sh [SECONDS] [BUILD_DIR]: builds the libFuzzer targets with clang, ASan and UBSan, and
# runs each one for SECONDS (default 60), printing the number of executions it made. A
# finding stops the script with the fuzzer's exit status; its input is left in the build dir.
set -euo pipefail
seconds=${1:-60}
dir=${2:-build-fuzz}
jobs=${LUMACAP_JOBS:-$(nproc)}
cd "$(dirname "$0")/.."
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMACAP_FUZZ=ON -DLUMACAP_SANITIZE=address -DLUMACAP_TESTS=OFF -DLUMACAP_BENCH=OFF >/dev/null
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build "$dir" -j "$jobs" --target $targets
for target in $targets; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$target" ]; then cp -n "fuzz/seeds/$target"/* "$corpus"/; fi  # starting inputs
  log="$dir/$target.log"
  # The fuzzers and the driver image share the sanitizers' runtime library (see fuzz/CMakeLists.txt).
  (cd "$dir" && ASAN_OPTIONS=verify_asan_link_order=0 "./bin/$target" -max_total_time="$seconds" -print_final_stats=1 "corpus/$target") >"$log" 2>&1 || {
    status=$?
    tail -40 "$log"
    echo "$target: finding (exit $status), see $log"
    exit "$status"
  }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${runs:-?} executions in ${seconds}s, no finding"
done
