#!/usr/bin/env bash
# Builds a fuzzer (the book file's by default, or the import readers') with
# clang in its own build directory and runs it for a bounded time over its
# seed corpus.  Fails on any finding.
#   fuzz/run-fuzz.sh [SECONDS] [BUILD_DIR] [abm_book_fuzzer|abm_reader_fuzzer|abm_sequence_fuzzer]
#   (0 seconds: build only)
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
build_dir="${2:-$source_dir/build/fuzz}"
target="${3:-abm_book_fuzzer}"
# Import files run longer than book files.
case "$target" in
  abm_reader_fuzzer) seeds="$source_dir/fuzz/reader-corpus" max_len=16384 ;;
  abm_sequence_fuzzer) seeds="$source_dir/fuzz/sequence-corpus" max_len=4096 ;;
  *) seeds="$source_dir/fuzz/corpus" max_len=8192 ;;
esac
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DABM_BUILD_FUZZ=ON -DABM_BUILD_TESTS=OFF -DABM_BUILD_TOOLS=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
fi
cmake --build "$build_dir" --target "$target" -j "$(nproc)"
[ "$seconds" -gt 0 ] || exit 0
# New inputs go to a scratch corpus; the committed seeds are only read.
mkdir -p "$build_dir/corpus" "$build_dir/findings"
"$build_dir/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build_dir/findings/" \
  "$build_dir/corpus" "$seeds"
