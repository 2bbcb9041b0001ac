#!/usr/bin/env bash
# Builds the Debian package abm_VERSION_ARCH.deb: installs what is missing of
# what it needs, makes a release build for /usr (without the tests) in
# build/package, or in the directory given, and runs CPack there.
#   [JOBS=N] package.sh [BUILD_DIR]
# Then: sudo apt install ./build/package/abm_*.deb
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build/package}"
bash scripts/install-packages.sh g++ cmake make dpkg-dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DABM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB)
