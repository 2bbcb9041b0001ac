#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and the abm tool, runs them once
# on this machine and writes docs/performance.md from that run, with the
# targets of the runs before it beside this one's; then times abm sync over
# a full book and adds its section.  Extra arguments go to the benchmark
# program (e.g. --benchmark_filter=enumerate); ABM_BENCH_ONLY=sync runs the
# sync part alone.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
command -v python3 >/dev/null || apt-get install -y python3
build=build/bench
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
if [ "${ABM_BENCH_ONLY:-}" != sync ]; then
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DABM_BUILD_BENCH=ON -DABM_BUILD_TESTS=OFF \
  -DABM_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target abm_bench abm_tool abm_lock_bench abm_count_loop
# The books live on the disk the build is on, so flushes cost what they cost.
# Repetitions of all benchmarks are interleaved at random, so that a slow
# spell of the disk falls on every column alike rather than on one; the JSON
# keeps every repetition, for the spread.
data="$PWD/$build/data"
mkdir -p "$data" "$build/runs"
results="$build/runs/$(date -u +%Y%m%dT%H%M%SZ).json"
ABM_BENCH_DIR="$data" ABM_BENCH_TOOL="$PWD/$build/tools/abm" "$build/bench/abm_bench" \
  --benchmark_repetitions="${ABM_BENCH_REPETITIONS:-7}" \
  --benchmark_min_time="${ABM_BENCH_MIN_TIME:-0.2s}" \
  --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"
# The last few runs before this one, oldest first.
earlier=()
while IFS= read -r run; do
  [ "$run" != "$results" ] && earlier+=("$run")
done < <(ls "$build"/runs/*.json | sort | tail -n 4)
[ "${#earlier[@]}" -gt 3 ] && earlier=("${earlier[@]: -3}")
mkdir -p docs
python3 bench/report.py "$results" docs/performance.md bench/notes.md "${earlier[@]}"
echo "wrote docs/performance.md from $results"
# Writers under contention against the ideal first-come-first-served queue:
# 8 processes of 100 additions each.
{ echo; "$build/bench/abm_lock_bench" "$data/contention" 8 100 "${ABM_BENCH_LOCK_ROUNDS:-7}"; } \
  >> docs/performance.md
# The README's loop (a count before every item) against counting once, on
# the Linux build and, where Wine and the MinGW compiler are here, on the
# Windows build under Wine, over one book of 4 094 entries.
rm -rf "$data/count-loop"
mkdir -p "$data/count-loop"
{ echo; "$build/bench/abm_count_loop" "$data/count-loop" 4094 9; } >> docs/performance.md
if command -v wine >/dev/null && command -v i686-w64-mingw32-g++ >/dev/null; then
  cmake --preset windows >/dev/null
  cmake --build build/windows -j "$jobs" --target abm
  i686-w64-mingw32-g++ -O2 -std=c++20 -Iinclude bench/count_loop.cpp build/windows/src/libabm.dll.a \
    -static-libgcc -static-libstdc++ -o build/windows/bin/abm_count_loop.exe
  { echo; (cd build/windows/bin && WINEDEBUG=-all wine ./abm_count_loop.exe "Z:$data/count-loop" 4094 9); } |
    tr -d '\r' >> docs/performance.md
fi
fi
# abm sync over a full book, the tool built as shipped; its section goes at
# the end of the report (ABM_BENCH_ONLY=sync runs this part alone).
cmake -S . -B "$build-tool" -DCMAKE_BUILD_TYPE=Release -DABM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build-tool" -j "$jobs" --target abm_tool
python3 bench/sync_bench.py "$build-tool/tools/abm" "$PWD/$build/sync-data" docs/performance.md \
  "${ABM_BENCH_REPETITIONS:-5}" >/dev/null
echo "wrote docs/performance.md"
