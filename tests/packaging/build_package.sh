#!/bin/sh
# Builds the Debian package from a build tree into a scratch folder, and unpacks it there for
# the tests that look at its files: SCRATCH/*.deb and SCRATCH/root/.
#
# usage: build_package.sh BUILD_DIR SCRATCH
set -eu
build=$1
scratch=$2

rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch"
dpkg-deb -x "$scratch"/halvoran-nftables_*.deb "$scratch/root"
