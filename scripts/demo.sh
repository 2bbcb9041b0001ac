#!/usr/bin/env bash
# Installs what is missing, builds the abm tool and shows the sample book.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-packages.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target abm_tool
abm=./build/release/tools/abm
book=examples/sample
show() {
  printf '\n$ abm -C %s %s\n' "$book" "$*"
  "$abm" -C "$book" "$@"
}
show list --all
show expand Friends
show expand Friends --flat
show check
