#!/usr/bin/env bash
# Builds a Release tree with the benchmarks, runs them once on this machine
# and writes docs/performance.md from that run.  Extra arguments go to the
# benchmark program (e.g. --benchmark_filter=enumerate).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
command -v python3 >/dev/null || apt-get install -y python3
build=build/bench
if [ "${ABM_BENCH_ONLY:-}" != sync ]; then
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DABM_BUILD_BENCH=ON -DABM_BUILD_TESTS=OFF \
  -DABM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target abm_bench
# The books live on the disk the build is on, so flushes cost what they cost.
# Repetitions of all benchmarks are interleaved at random, so that a slow
# spell of the disk falls on every column alike rather than on one.
data="$PWD/$build/data"
mkdir -p "$data"
ABM_BENCH_DIR="$data" "$build/bench/abm_bench" \
  --benchmark_repetitions="${ABM_BENCH_REPETITIONS:-5}" \
  --benchmark_min_time="${ABM_BENCH_MIN_TIME:-0.2}" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$build/results.json" --benchmark_out_format=json "$@"
mkdir -p docs
python3 bench/report.py "$build/results.json" docs/performance.md
fi
# abm sync over a full book, the tool built as shipped; its section goes at
# the end of the report (ABM_BENCH_ONLY=sync runs this part alone).
cmake -S . -B "$build-tool" -DCMAKE_BUILD_TYPE=Release -DABM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build-tool" -j "$(nproc)" --target abm_tool
python3 bench/sync_bench.py "$build-tool/tools/abm" "$PWD/$build/sync-data" docs/performance.md \
  "${ABM_BENCH_REPETITIONS:-5}" >/dev/null
echo "wrote docs/performance.md"
