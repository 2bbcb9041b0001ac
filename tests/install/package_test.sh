#!/usr/bin/env bash
# Makes the Debian package of a build tree with cpack, inspects it with
# dpkg-deb, unpacks it into a scratch root and runs the tool and a
# pkg-config consumer of the library from there.
#   package_test.sh BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR C_COMPILER VERSION
set -euo pipefail
build="$1" source="$2" work="$3" cc="$4" version="$5"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/abm_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") in $work/out"

info="$(dpkg-deb --info "$deb")"
for field in "Package: abm" "Version: $version" "Depends: .*libc6" "Depends: .*libstdc++6"; do
  grep -q "^ $field" <<<"$info" || fail "the control file has no '$field'"
done
contents="$(dpkg-deb --contents "$deb")"
for file in usr/bin/abm usr/include/abm.h usr/lib/libabm.so.$version usr/lib/pkgconfig/abm.pc \
  usr/lib/cmake/abm/abmConfig.cmake usr/share/man/man1/abm.1 \
  usr/share/bash-completion/completions/abm usr/share/zsh/vendor-completions/_abm; do
  grep -q " \./$file\$" <<<"$contents" || fail "$file is not in the package"
done
grep -q " \./usr/lib/libabm.so -> " <<<"$contents" || fail "no libabm.so development link"
grep -q " \./usr/lib/libabm.so.1 -> libabm.so.$version" <<<"$contents" || fail "no SONAME link"

root="$work/root"
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/abm" --version | grep -qx "abm $version" || fail "the unpacked tool does not run"
"$root/usr/bin/abm" -C "$work/book" add "Ann Lee" ann@example.org >/dev/null
"$root/usr/bin/abm" -C "$work/book" list | grep -q "Ann Lee" || fail "the unpacked tool lost a person"

export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
flags="$(pkg-config --cflags --libs abm)"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" "$source/consumer.c" $flags
mkdir -p "$work/book-pc"
LD_LIBRARY_PATH="$root/usr/lib" "$work/pc-consumer" "$work/book-pc"
echo "package test: $(basename "$deb") is whole"
