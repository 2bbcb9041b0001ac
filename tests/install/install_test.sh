#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a consumer of the
# installed library twice: through the CMake package and through pkg-config.
# The C example of the README is built and run the same way.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR C_COMPILER README
#                   BASH_COMPLETION_DIR ZSH_COMPLETION_DIR
set -euo pipefail
build="$1" source="$2" work="$3" cc="$4" readme="$5" bashdir="$6" zshdir="$7"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for file in include/abm.h bin/abm share/man/man1/abm.1 share/doc/abm/LICENSE "$bashdir/abm" \
  "$zshdir/_abm"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
libdir="$(dirname "$(find "$prefix" -name 'libabm.so.*.*.*' | head -n1)")"
[ -d "$libdir" ] || fail "no versioned libabm.so"
[ -L "$libdir/libabm.so" ] || fail "no libabm.so development link"
soname="$(readelf -d "$libdir"/libabm.so.*.*.* | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
[ -L "$libdir/$soname" ] || fail "SONAME $soname has no link"
[ -f "$libdir/cmake/abm/abmConfig.cmake" ] || fail "no CMake package"
[ -f "$libdir/pkgconfig/abm.pc" ] || fail "no abm.pc"
"$prefix/bin/abm" --version | grep -q '^abm [0-9]' || fail "the installed tool does not run"
# bash-completion finds the completion where the prefix's data lies.
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
  XDG_DATA_DIRS="$prefix/share" bash -c "source $loader; __load_completion abm; complete -p abm" \
    | grep -q -- '-F _abm abm$' || fail "bash-completion does not find the installed completion"
fi

echo "-- find_package(abm)"
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
mkdir -p "$work/book-cmake"
"$work/cmake-build/consumer" "$work/book-cmake"

echo "-- pkg-config abm"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags="$(pkg-config --cflags --libs abm)"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" "$source/consumer.c" $flags
mkdir -p "$work/book-pc"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "$work/book-pc"

echo "-- the README's example"
awk '/^```c$/ {keep = 1; next} /^```$/ && keep {exit} keep' "$readme" >"$work/readme.c"
[ -s "$work/readme.c" ] || fail "no C example in the README"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/readme" "$work/readme.c" $flags
mkdir -p "$work/readme-run/contacts"
(cd "$work/readme-run" && LD_LIBRARY_PATH="$libdir" "$work/readme") >"$work/readme.out"
grep -qx 'Jan van Dijk <jan@example.nl>' "$work/readme.out" || fail "README example printed: $(cat "$work/readme.out")"

# The installed tool reads what the consumers wrote.
"$prefix/bin/abm" -C "$work/book-pc" list | grep -q 'Jan van Dijk' || fail "tool cannot list"
cmp "$work/book-cmake/ADDRBOOK.DAT" "$work/book-pc/ADDRBOOK.DAT" || fail "books differ"
echo "install test: ok"
