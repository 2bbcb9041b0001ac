#!/usr/bin/env bash
# Builds a project that adds the abm source tree as a subdirectory, with
# abm's tests and install rules off by default there, runs its program and
# installs it: the prefix holds that program and nothing of abm.
#   embedder_test.sh ABM_SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER WARNINGS_AS_ERRORS
set -euo pipefail
abm="$1" work="$2" generator="$3" cc="$4" cxx="$5" werror="$6"
rm -rf "$work"
mkdir -p "$work/book"
fail() { echo "embedder test: $*" >&2; exit 1; }

cmake -S "$abm/tests/install/embedder" -B "$work/build" -G "$generator" -DABM_SOURCE_DIR="$abm" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror" >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "configure"; }
for option in ABM_INSTALL ABM_BUILD_TESTS; do
  grep -qx "$option:BOOL=OFF" "$work/build/CMakeCache.txt" || fail "$option is not off"
done
cmake --build "$work/build" -j 4 >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
"$work/build/consumer" "$work/book"

cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
installed="$(cd "$work/prefix" && find . -type f -o -type l | sort)"
[ "$installed" = "./bin/consumer" ] || fail "installed more than the program:"$'\n'"$installed"
echo "embedder test: ok"
