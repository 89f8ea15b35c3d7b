#!/bin/bash
# Installs the Debian packages for real into a fresh Debian 12 root made by
# debootstrap (with Debian's Dask, which vm-corpus needs, and libarchive,
# which vm_scan needs), uses them there as root (importing the module writes
# byte code, as it does for any user who runs python3 as root; vm_corpus scans a collection on a local
# cluster), removes and purges them, and checks that the root holds exactly
# what it held before. Needs root and debootstrap (the root is kept, as a
# tarball, in ~/.cache/vm_listing; the first run fetches it); skips
# otherwise.
# Usage: tests/packages/package_purge_test.sh [BUILD_DIR]   (packages built by package_test.sh)
set -euo pipefail
build=${1:-build/package}
fail() { echo "package purge test: $*" >&2; exit 1; }
skip() { echo "package purge test skipped: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "not root"
command -v debootstrap >/dev/null || skip "no debootstrap"
order=(libvm-listing1 libvm-listing-dev vm-listing python3-vm-listing vm-corpus)
for package in "${order[@]}"; do
    ls "$build"/${package}_*.deb >/dev/null 2>&1 || fail "no $package package in $build"
done

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vm_listing
tarball=$cache/bookworm-minbase-python3-distributed-libarchive13.tar
work=$(mktemp -d)
root=$work/root
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"
# One run makes the root; another at the same time waits for it.
exec {lock}>"$cache/.lock"
flock "$lock"
if [ ! -s "$tarball" ]; then
    echo "making a Debian 12 root with debootstrap (once, kept in $tarball)"
    debootstrap --variant=minbase --include=python3,python3-distributed,libarchive13 bookworm "$work/made" \
        http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
        { tail -5 "$work/debootstrap.log"; fail "debootstrap failed"; }
    tar -C "$work/made" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$work/made"
fi
flock -u "$lock"
mkdir "$root"
tar -C "$root" -xf "$tarball"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
# A command in the root with the /proc and /dev/shm that Dask's cluster
# needs, mounted in a mount namespace of its own, so that they go with it
# (a command, not a function, for timeout to run).
in_root_mounted=(unshare --mount --fork sh -c 'root=$1 && shift && mount -t proc proc "$root/proc" &&
    mount -t tmpfs tmpfs "$root/dev/shm" &&
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"' sh "$root")
# What the root holds, its own run-time and log files aside.
holds() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/lib/dpkg \
        -o -path ./var/log -o -path ./var/cache -o -path ./run -o -path ./dev \) -prune \
        -o -print | sort)
}
holds >"$work/before"

mkdir -p "$root/tmp/debs"
for package in "${order[@]}"; do
    cp "$build"/${package}_*.deb "$root/tmp/debs/"
done
in_root sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "dpkg -i failed"; }
in_root vm_disasm --version | grep -q '^vm_disasm (vm_listing)' || fail "vm_disasm in the root"
in_root python3 -c 'import vm_listing; assert vm_listing.listing(vm_listing.assemble("int3")) == "int3\n"' ||
    fail "import vm_listing as root"
[ -n "$(find "$root/usr/lib/python3/dist-packages/vm_listing" -name '*.pyc')" ] ||
    fail "no byte code after install and import: py3compile did not run"
# The package's vm_corpus on a collection that takes a local cluster.
# shellcheck source=tests/packages/corpus_scale.sh
. "$(dirname "$0")/corpus_scale.sh"
corpus_assembly | in_root vm_asm >"$root/tmp/code.vm" || fail "vm_asm in the root"
corpus_collection "$root/tmp/corpus" "$root/tmp/code.vm"
corpus_scan_check "the package's vm_corpus" "$root/tmp/corpus" "$corpus_piece" "-w 2 --piece-size 8M" \
    "${in_root_mounted[@]}" env -C /tmp/corpus vm_corpus || fail "the package's vm_corpus"
rm -rf "$root/tmp/corpus" "$root/tmp/code.vm"
in_root dpkg --purge vm-corpus python3-vm-listing vm-listing libvm-listing-dev libvm-listing1 \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge failed"; }
holds >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
    sed 's/^/  /' "$work/left"
    fail "the purged packages left paths behind"
fi
echo "installed, used as root, purged in a Debian 12 root: nothing left"
