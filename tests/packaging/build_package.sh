#!/bin/sh
# Builds the two Debian packages from a build tree into a scratch folder, and unpacks both
# there for the tests that look at their files: SCRATCH/halvoran-knock_*.deb,
# SCRATCH/halvoran-nftables_*.deb and SCRATCH/root/.
#
# usage: build_package.sh BUILD_DIR SCRATCH
set -eu
build=$1
scratch=$2

rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch"
for package in halvoran-knock halvoran-nftables; do
    dpkg-deb -x "$scratch/${package}"_*.deb "$scratch/root"
done
