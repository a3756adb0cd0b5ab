#!/usr/bin/env bash
# bench.sh BUILD_DIR: runs every benchmark of a Release build briefly and prints its figures.
set -euo pipefail
dir=${1:-build}
shopt -s nullglob
ran=0
for bench in "$dir"/bin/bench_*; do
  [ -x "$bench" ] || continue
  printf '\n-- %s --\n' "$(basename "$bench")"
  "$bench" --benchmark_min_time=0.05 --benchmark_counters_tabular=true
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "bench.sh: no benchmark in $dir/bin (configure with -DLUMACAP_BENCH=ON)" >&2
  exit 1
fi
