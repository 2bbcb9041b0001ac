#!/usr/bin/env bash
# Makes the Debian package of the build tree with CPack and looks at it as
# dpkg does: its name, control fields, shlibs and files; then unpacks it into
# a scratch root and runs from there the tool, its bash completion, and a
# consumer built through the package's pkg-config file.
#   package_test.sh BUILD_DIR WORK_DIR CPACK VERSION LIBDIR BASH_COMPLETION_DIR
#                   ZSH_COMPLETION_DIR CONSUMER_SOURCE_DIR C_COMPILER
set -euo pipefail
build="$1" work="$2" cpack="$3" version="$4" libdir="$5" bashdir="$6" zshdir="$7"
source="$8" cc="$9"
fail() { echo "package test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
arch="$(dpkg --print-architecture)"
deb="$work/out/abm_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"

echo "-- dpkg-deb --info"
dpkg-deb --info "$deb" >"$work/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = abm ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends="$(field Depends)"
for package in libc6 libstdc++6; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] \
    || fail "Depends ($depends) does not name $package"
done
[[ $depends != *libabm* && $depends != *abm\ * ]] || fail "the package depends on itself: $depends"
[ -n "$(field Description)" ] && [ -n "$(field Maintainer)" ] || fail "no Description or Maintainer"
# The library's shlibs line lets packages built against it depend on this one.
shlibs="$(dpkg-deb --info "$deb" shlibs)"
[ "$shlibs" = "libabm ${version%%.*} abm (>= $version)" ] || fail "shlibs: $shlibs"

echo "-- dpkg-deb --contents"
dpkg-deb --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' \
  >"$work/contents"
major="${version%%.*}"
lib="./usr/$libdir"
for entry in ./usr/bin/abm ./usr/include/abm.h "$lib/libabm.so.$version" \
  "$lib/libabm.so.$major -> libabm.so.$version" "$lib/libabm.so -> libabm.so.$major" \
  "$lib/pkgconfig/abm.pc" "$lib/cmake/abm/abmConfig.cmake" "$lib/cmake/abm/abmConfigVersion.cmake" \
  "$lib/cmake/abm/abmTargets.cmake" ./usr/share/doc/abm/LICENSE ./usr/share/man/man1/abm.1 "./usr/$bashdir/abm" \
  "./usr/$zshdir/_abm"; do
  grep -qxF -- "$entry" "$work/contents" || fail "the package has no $entry"
done
# Nothing of the build or the tests, and nothing outside /usr.
grep -v '^\./usr/' "$work/contents" | grep -vx '\./' && fail "files outside /usr"
grep -Ei 'test|gtest|\.a$' "$work/contents" && fail "files of the build or the tests"

echo "-- dpkg-deb -x"
root="$work/root"
dpkg-deb -x "$deb" "$root"
soname="$(readelf -d "$root/usr/$libdir/libabm.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
[ "$soname" = "libabm.so.$major" ] || fail "SONAME $soname"
tool="$root/usr/bin/abm"
# A tool built with 'abm ui' needs ncurses, and the package says so.
if readelf -d "$tool" | grep -q 'NEEDED.*libncursesw'; then
  [[ $depends == *libncursesw6* ]] || fail "the tool links ncurses; Depends ($depends) lacks it"
fi
[ "$("$tool" --version)" = "abm $version" ] || fail "the tool says $("$tool" --version)"
"$tool" -C "$work/book" add "Jan van%Dijk" jan@example.nl >/dev/null || fail "the tool cannot add"
"$tool" -C "$work/book" list | grep -q 'Jan van Dijk' || fail "the tool cannot list"
zshscript="$root/usr/$zshdir/_abm"
head -n1 "$zshscript" | grep -qx '#compdef abm' || fail "the zsh completion is not one"
if command -v zsh >/dev/null; then zsh -n "$zshscript" || fail "the zsh completion does not parse"; fi
loader=/usr/share/bash-completion/bash_completion
if [ -f "$loader" ]; then
  # bash-completion loads the package's completion, which completes from
  # the book the line names.
  got="$(PATH="$root/usr/bin:$PATH" XDG_DATA_DIRS="$root/usr/share" bash -c '
    source "$1"
    __load_completion abm || exit 1
    COMP_WORDS=(abm -C "$2" show Jan) COMP_CWORD=4
    _abm abm Jan show
    printf "%s\n" "${COMPREPLY[@]}"' complete "$loader" "$work/book")"
  [ "$got" = "Jan van Dijk" ] || fail "the packaged bash completion offered: $got"
fi

echo "-- pkg-config abm, from the unpacked package"
export PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig"
[ "$(pkg-config --modversion abm)" = "$version" ] || fail "pkg-config --modversion"
[ "$(pkg-config --variable=libdir abm)" -ef "$root/usr/$libdir" ] || fail "pkg-config's libdir"
flags="$(pkg-config --cflags --libs abm)"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer" "$source/consumer.c" $flags
mkdir -p "$work/consumer-book"
LD_LIBRARY_PATH="$root/usr/$libdir" "$work/consumer" "$work/consumer-book"
"$tool" -C "$work/consumer-book" list | grep -q 'Jan van Dijk' || fail "the tool cannot read the consumer's book"
echo "package test: ok"
