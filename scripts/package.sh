#!/usr/bin/env bash
# Builds the Debian package venk_VERSION-1_ARCH.deb from a build tree, configuring one when
# there is none, and building only what the package holds.
#   package.sh [BUILD_DIR [OUT_DIR]]   (default build and BUILD_DIR/package)
# Install it with: apt install ./build/package/venk_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build/package}
scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target venk_package_content
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/venk_*.deb
(cd "$build" && cpack -G DEB -B "$out")
# cpack's staging tree is not part of what it made.
rm -rf "$out/_CPack_Packages"
ls "$out"/venk_*.deb
