#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# (native, Windows under Wine, sanitizers, valgrind, fuzzing) through CTest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-packages.sh
jobs="$(nproc)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
