#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer + UndefinedBehaviorSanitizer) in
# its own build directory and runs its whole test suite; any report fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
jobs="$(nproc)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The random sequences on many seeds (label fuzz) run in the native tree;
# the suite's own seeds run here.
ctest --preset asan -j "$jobs" -LE fuzz
