#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of both driver builds; then the
# same suite under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer,
# the fuzz targets for a bounded time and the benchmarks. Each step's wall time is printed
# as it ends, and all of them (with the total) at the end, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")"
jobs=${LUMACAP_JOBS:-$(nproc)}
export LUMACAP_JOBS=$jobs

step() { printf '\n== %s ==\n' "$*"; }

started=$SECONDS
step_times=()
mmss() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
# timed NAME COMMAND...: runs one step and keeps its wall time.
timed() {
  local name=$1 t0=$SECONDS
  shift
  "$@"
  local took=$((SECONDS - t0))
  step_times+=("$(printf '  %-34s %s' "$name" "$(mmss "$took")")")
  printf -- '-- %s: %s\n' "$name" "$(mmss "$took")"
}
report_times() {
  local status=$?
  printf '\n== Step times (%s jobs) ==\n' "$jobs"
  if ((${#step_times[@]})); then printf '%s\n' "${step_times[@]}"; fi
  printf '  %-34s %s%s\n' "total" "$(mmss $((SECONDS - started)))" "$( ((status == 0)) || echo " (failed)")"
}
trap report_times EXIT

timed "dependencies" scripts/deps.sh

# Tests and benchmarks are switched on explicitly: an earlier ./run.sh configures build/
# without them, and a suite that finds no test fails instead of passing empty.
step "Release build and tests"
timed "Release build" scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=ON
timed "Release tests" ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 --no-tests=error

step "AddressSanitizer + UBSan"
timed "ASan build" scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLUMACAP_SANITIZE=address -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  timed "ASan tests" ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 --no-tests=error

step "ThreadSanitizer (concurrency tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMACAP_SANITIZE=thread -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=OFF >/dev/null
# Only the concurrency tests run here: build just them and what they need.
timed "TSan build" cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  timed "TSan tests" ctest --test-dir build-tsan -j "$jobs" -R "concurrency\\." --output-on-failure --timeout 600 --no-tests=ignore

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets"
  timed "fuzz build and run" scripts/fuzz.sh 30
fi

if [ -x scripts/bench.sh ]; then
  step "Benchmarks"
  timed "benchmarks" scripts/bench.sh build
fi
echo "All tests passed."
