#!/usr/bin/env bash
# Builds the Debian packages libabm1, libabm-dev and abm from debian/ with
# dpkg-buildpackage: installs the build dependencies that are missing, copies
# the tracked source into a scratch tree (the package build writes beside its
# source), builds there and leaves the .deb files (and the .changes and
# .buildinfo files) in build/package, or in the directory given.
#   [DEB_BUILD_OPTIONS=nocheck] package.sh [OUT_DIR]
# Then, as root: apt install ./build/package/*.deb
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out="$(mkdir -p "${1:-build/package}" && cd "${1:-build/package}" && pwd)"
bash scripts/install-packages.sh build-essential debhelper dpkg-dev cmake pkg-config \
  libncurses-dev libgtest-dev
work="$out/source"
rm -rf "$work"
mkdir -p "$work/abm"
# The tracked files when this is a git checkout, else every file but builds.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z | xargs -0 cp --parents -t "$work/abm"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/abm"
fi
# No -dbgsym packages: the three packages are what users install.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} noautodbgsym parallel=${JOBS:-$(nproc)}"
(cd "$work/abm" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 \
  || { tail -n 40 "$work/build.log"; echo "package.sh: dpkg-buildpackage failed: $work/build.log" >&2; exit 1; }
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
rm -rf "$work"
ls "$out"/*.deb
