#!/bin/sh
# Fetches Debian's i386 builds of a few common libraries into DIR (unpacked
# with dpkg-deb, never installed), as real 32-bit x86 code for the scanner's
# lifted corpus; does nothing when DIR already holds them. Needs root the
# first time on a machine without the i386 architecture (dpkg and apt's lists).
#   bench/fetch_i386_code.sh DIR
set -eu
dir=$1
packages="libc6 libstdc++6 libssl3 zlib1g libsqlite3-0 libpython3.11 libgcrypt20 libxml2"
[ -f "$dir/.complete" ] && exit 0
mkdir -p "$dir/debs"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
if ! apt-cache show libc6:i386 >/dev/null 2>&1; then
    apt-get update -qq
fi
cd "$dir/debs"
for p in $packages; do
    ls "${p}"_*_i386.deb >/dev/null 2>&1 || apt-get download -qq "$p:i386"
done
for deb in *_i386.deb; do
    dpkg-deb -x "$deb" ../unpacked
done
touch ../.complete
