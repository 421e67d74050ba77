#!/bin/sh
# Makes the two Debian packages in build/package from the demo's build (build/demo), compiling
# nothing again: the demo configures exactly the build that cpack needs. Where build/demo is
# missing or out of date, it is built first, once. Run as root.
#
# usage: scripts/package.sh
set -eu
cd "$(dirname "$0")/.."
. scripts/release-build.sh

echo "== Making the packages in build/package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B build/package >/dev/null
# cpack's own scratch folder is of no use once the packages are made.
rm -rf build/package/_CPack_Packages
ls build/package/halvoran-knock_*.deb build/package/halvoran-nftables_*.deb
