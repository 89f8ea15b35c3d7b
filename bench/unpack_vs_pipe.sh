#!/bin/bash
# vm_scan -z against unpacking in a pipe: on a .deb (dpkg-deb --fsys-tarfile
# | vm_scan) and on a tar.xz of this machine's files (xz -dc | vm_scan, and
# xz -dc -T0 | vm_scan), rounds taking turns, medians and peak memory.
# Usage: bench/unpack_vs_pipe.sh [BUILD_DIR] [DEB]   (default build/default,
# the largest .deb in /var/cache/apt/archives); MIB (default 1024) of files
# from /usr in the tar, ROUNDS (default 5).
set -euo pipefail
build=${1:-build/default}
deb=${2:-$(ls -S /var/cache/apt/archives/*.deb 2>/dev/null | head -1)}
mib=${MIB:-1024}
rounds=${ROUNDS:-5}
scan=$build/app/vm_scan
work=$(mktemp -d "${TMPDIR:-/var/tmp}/unpack_vs_pipe.XXXXXX")
trap 'rm -rf "$work"' EXIT
find /usr/lib/x86_64-linux-gnu /usr/bin /usr/lib/gcc /usr/share -type f -size +0 \
    -printf '%s %p\n' 2>/dev/null |
    awk -v most=$((mib << 20)) '{ t += $1; if (t > most) exit; sub(/^[0-9]+ /, ""); print }' \
        >"$work/list" || true  # find cut off by awk's exit
tar -cf "$work/files.tar" -T "$work/list" 2>/dev/null || true
xz -T0 -6 "$work/files.tar"
tarxz=$work/files.tar.xz

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null 2>&1 || true; }
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
for _ in $(seq "$rounds"); do
    [ -n "$deb" ] && timed deb_z quiet "$scan" -z "$deb"
    [ -n "$deb" ] && timed deb_pipe quiet sh -c "dpkg-deb --fsys-tarfile '$deb' | '$scan'"
    timed xz_z quiet "$scan" -z "$tarxz"
    timed xz_pipe quiet sh -c "xz -dc '$tarxz' | '$scan'"
    timed xz_pipe_t0 quiet sh -c "xz -dc -T0 '$tarxz' | '$scan'"
done
ms() { echo "$(($(median "$1") / 1000)) ms"; }
echo "($(nproc) processors, $rounds rounds, medians)"
if [ -n "$deb" ]; then
    echo "$(basename "$deb") ($(stat -c %s "$deb") bytes): -z $(ms deb_z), $(peak "$scan" -z "$deb") KB;" \
        "dpkg-deb --fsys-tarfile | vm_scan $(ms deb_pipe)"
fi
echo "tar.xz ($(stat -c %s "$tarxz") bytes, $(xz -l --robot "$tarxz" | awk '/^totals/ { print $5 }') unpacked):" \
    "-z $(ms xz_z), $(peak "$scan" -z "$tarxz") KB; xz -dc | vm_scan $(ms xz_pipe);" \
    "xz -dc -T0 | vm_scan $(ms xz_pipe_t0), $(peak sh -c "xz -dc -T0 '$tarxz' | '$scan'") KB"
