#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of both driver builds; then the
# same suite under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer,
# the fuzz targets for a bounded time and the benchmarks.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
jobs=${LUMACAP_JOBS:-$(nproc)}
export LUMACAP_JOBS=$jobs

step() { printf '\n== %s ==\n' "$*"; }

# Tests and benchmarks are switched on explicitly: an earlier ./run.sh configures build/
# without them, and a suite that finds no test fails instead of passing empty.
step "Release build and tests"
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=ON
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300 --no-tests=error

step "AddressSanitizer + UBSan"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMACAP_SANITIZE=address -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 --no-tests=error

step "ThreadSanitizer (concurrency tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMACAP_SANITIZE=thread -DLUMACAP_TESTS=ON -DLUMACAP_BENCH=OFF >/dev/null
# Only the concurrency tests run here: build just them and what they need.
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" -R "concurrency\\." --output-on-failure --timeout 600 --no-tests=ignore

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets"
  scripts/fuzz.sh 30
fi

if [ -x scripts/bench.sh ]; then
  step "Benchmarks"
  scripts/bench.sh build
fi
echo "All tests passed."
