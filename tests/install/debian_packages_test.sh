#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh (without their unit
# tests) and looks at them as a user and Debian's tools do: each package
# holds exactly its files and depends on what it should, the symbols file
# names the library's exports, lintian has nothing to say (when installed);
# then the three are unpacked into a scratch root, the README's example and a
# consumer are built there against libabm-dev with pkg-config and with CMake,
# and the tool runs from there.
#   debian_packages_test.sh SOURCE_DIR WORK_DIR C_COMPILER
set -euo pipefail
source="$1" work="$2" cc="$3"
fail() { echo "debian packages test: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
# A machine without the build dependencies cannot build the packages: that
# is no failure of theirs.
(cd "$source" && dpkg-checkbuilddeps) || { echo "debian packages test: skipped"; exit 77; }

DEB_BUILD_OPTIONS=nocheck bash "$source/scripts/package.sh" "$work/out" >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "scripts/package.sh failed"; }
version="$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
deb() { echo "$work/out/${1}_${version}_${arch}.deb"; }
found="$(cd "$work/out" && ls ./*.deb | sort | tr '\n' ' ')"
[ "$found" = "./abm_${version}_${arch}.deb ./libabm-dev_${version}_${arch}.deb ./libabm1_${version}_${arch}.deb " ] \
  || fail "the packages made are: $found"

# Every file and link of each package, and nothing else.
lib="./usr/lib/$triplet"
expect_libabm1="$lib/libabm.so.$version
$lib/libabm.so.1 -> libabm.so.$version
./usr/share/doc/libabm1/changelog.gz
./usr/share/doc/libabm1/copyright"
expect_libabm_dev="./usr/include/abm.h
$lib/libabm.so -> libabm.so.1
$lib/pkgconfig/abm.pc
$lib/cmake/abm/abmConfig.cmake
$lib/cmake/abm/abmConfigVersion.cmake
$lib/cmake/abm/abmTargets.cmake
$lib/cmake/abm/abmTargets-none.cmake
./usr/share/doc/libabm-dev/changelog.gz
./usr/share/doc/libabm-dev/copyright"
expect_abm="./usr/bin/abm
./usr/share/man/man1/abm.1.gz
./usr/share/bash-completion/completions/abm
./usr/share/zsh/vendor-completions/_abm
./usr/share/doc/abm/changelog.gz
./usr/share/doc/abm/copyright"
for package in libabm1 libabm-dev abm; do
  var="expect_${package//-/_}"
  dpkg-deb --contents "$(deb "$package")" | grep -v '/$' \
    | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | sort >"$work/$package.contents"
  printf '%s\n' "${!var}" | sort >"$work/$package.expected"
  diff -u "$work/$package.expected" "$work/$package.contents" \
    || fail "$package holds other files than it should"
  [ "$(dpkg-deb --field "$(deb "$package")" Package)" = "$package" ] || fail "$package's name"
done

field() { dpkg-deb --field "$(deb "$1")" "$2"; }
[[ "$(field libabm-dev Depends)" == *"libabm1 (= $version)"* ]] \
  || fail "libabm-dev depends on: $(field libabm-dev Depends)"
[[ "$(field abm Depends)" == *"libabm1 (= $version)"* ]] || fail "abm depends on: $(field abm Depends)"
[[ "$(field libabm1 Depends)" != *abm* ]] || fail "libabm1 depends on: $(field libabm1 Depends)"
[ "$(field libabm1 Section)" = libs ] && [ "$(field libabm-dev Section)" = libdevel ] \
  || fail "sections: $(field libabm1 Section), $(field libabm-dev Section)"

# The symbols file names exactly the library's exports.
dpkg-deb -x "$(deb libabm1)" "$work/libonly"
dpkg-deb --info "$(deb libabm1)" symbols | sed -n 's/^ \([A-Za-z]*\)@Base .*/\1/p' | sort \
  >"$work/symbols"
nm -D --defined-only "$work/libonly/usr/lib/$triplet/libabm.so.$version" | awk '$2 == "T" { print $3 }' \
  | sort >"$work/exports"
[ "$(wc -l <"$work/exports")" -eq 11 ] || fail "the library exports $(wc -l <"$work/exports") calls"
diff -u "$work/exports" "$work/symbols" || fail "the symbols file does not list the exports"

if command -v lintian >/dev/null; then
  echo "-- lintian"
  lintian --fail-on none "$work/out"/*.changes >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  ! grep -E '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
  ! grep -q 'override' "$work/lintian.log" || fail "lintian reports overrides"
fi

echo "-- the three packages unpacked into a scratch root"
root="$work/root"
for package in libabm1 libabm-dev abm; do dpkg-deb -x "$(deb "$package")" "$root"; done
export LD_LIBRARY_PATH="$root/usr/lib/$triplet"
export PKG_CONFIG_PATH="$root/usr/lib/$triplet/pkgconfig"
[ "$(pkg-config --modversion abm)" = "$version" ] || fail "pkg-config --modversion abm"
flags="$(pkg-config --cflags --libs abm)"
awk '/^```c$/ {keep = 1; next} /^```$/ && keep {exit} keep' "$source/README.md" >"$work/readme.c"
[ -s "$work/readme.c" ] || fail "no C example in the README"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/readme" "$work/readme.c" $flags
mkdir -p "$work/readme-run/contacts"
(cd "$work/readme-run" && "$work/readme") >"$work/readme.out"
grep -qx 'Jan van Dijk <jan@example.nl>' "$work/readme.out" \
  || fail "the README's example printed: $(cat "$work/readme.out")"
# The same example and the consumer through the CMake package.
mkdir -p "$work/cmake-project"
sed 's/consumer.c)/consumer.c)\nadd_executable(readme readme.c)\ntarget_link_libraries(readme PRIVATE abm::abm)/' \
  "$source/tests/install/consumer/CMakeLists.txt" >"$work/cmake-project/CMakeLists.txt"
cp "$source/tests/install/consumer/consumer.c" "$work/readme.c" "$work/cmake-project/"
cmake -S "$work/cmake-project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_C_COMPILER="$cc" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
mkdir -p "$work/book" "$work/readme-cmake/contacts"
"$work/cmake-build/consumer" "$work/book"
(cd "$work/readme-cmake" && "$work/cmake-build/readme") | grep -qx 'Jan van Dijk <jan@example.nl>' \
  || fail "the README's example built with CMake printed something else"

tool="$root/usr/bin/abm"
[ "$("$tool" --version)" = "abm $version" ] || fail "the tool says $("$tool" --version)"
"$tool" -C "$work/book" list | grep -q 'Jan van Dijk' || fail "the tool cannot read the consumer's book"
"$tool" -C "$work/readme-run/contacts" add "Ann Lee" ann@example.org >/dev/null || fail "the tool cannot add"
for package in libabm1 libabm-dev abm; do
  grep -q 'License: Expat' "$root/usr/share/doc/$package/copyright" \
    && grep -qF "$(sed -n 5p "$source/LICENSE")" "$root/usr/share/doc/$package/copyright" \
    || fail "$package's copyright file does not carry the licence"
done
# Unpacked first: grep -q stops reading early, and with pipefail the writer's
# broken pipe would read as a failure.
zcat "$root/usr/share/man/man1/abm.1.gz" >"$work/abm.1"
grep -q '^\.TH ABM 1' "$work/abm.1" || fail "the manual page is not abm(1)"
echo "debian packages test: ok"
