#!/usr/bin/env bash
# Installs what is missing of what the demo needs (a compiler, CMake, make,
# ncurses for abm ui), builds the abm tool and shows the sample book.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-packages.sh g++ cmake make libncurses-dev
build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DABM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target abm_tool
abm="./$build/tools/abm"
book=examples/sample
show() {
  printf '\n$ abm -C %s %s\n' "$book" "$*"
  "$abm" -C "$book" "$@"
}
show list --all
show expand Friends
show expand Friends --flat
show check
printf '\nThe whole book on one screen (q quits): %s -C %s ui\n' "$abm" "$book"
