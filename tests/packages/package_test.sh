#!/bin/bash
# Builds the Debian packages from a tree configured for /usr, holds each to
# lintian --pedantic (no error, warning, pedantic or hardening tag; the
# informational tags are printed), unpacks them in order into a
# scratch root with dpkg -x, and runs from there the tools, a C program built
# against the unpacked header and shared library, and the Python module.
# Usage: tests/packages/package_test.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cmake --preset package >/dev/null
cmake --build --preset package >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack >/dev/null 2>&1) || fail "cpack failed"
order=(libvm-listing1 libvm-listing-dev vm-listing python3-vm-listing vm-corpus)
for package in "${order[@]}"; do
    deb=$(ls "$build"/${package}_*.deb)
    echo "== $(basename "$deb")"
    dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Recommends\|Section\|Architecture\):/  \1:/p'
    report=$(lintian --pedantic -I --tag-display-limit 0 "$deb" 2>&1 |
        grep -v 'running with root privileges' || true)
    [ -z "$report" ] || sed 's/^/  lintian: /' <<<"$report"
    ! grep -q '^[EWP]:' <<<"$report" || fail "lintian errors or warnings in $(basename "$deb")"
    ! grep -q 'hardening-' <<<"$report" || fail "lintian hardening tags in $(basename "$deb")"
    dpkg -x "$deb" "$work/root"
done
[ "$(dpkg-deb -f "$build"/libvm-listing1_*.deb Multi-Arch)" = same ] || fail "libvm-listing1 is not Multi-Arch: same"
dpkg-deb -f "$build"/vm-listing_*.deb Depends | grep -q 'libvm-listing1' ||
    fail "vm-listing does not depend on libvm-listing1"
# Dask (hundreds of packages) is asked for by vm_corpus's package alone, and
# only recommended.
for package in libvm-listing1 libvm-listing-dev vm-listing python3-vm-listing; do
    ! dpkg-deb -f "$build"/${package}_*.deb Depends Pre-Depends Recommends | grep -q 'distributed' ||
        fail "$package depends on or recommends Dask"
done
# vm_corpus scans on this machine without it; a cluster needs it.
! dpkg-deb -f "$build"/vm-corpus_*.deb Depends | grep -q 'distributed' ||
    fail "vm-corpus depends on python3-distributed"
dpkg-deb -f "$build"/vm-corpus_*.deb Recommends | grep -q 'python3-distributed' ||
    fail "vm-corpus does not recommend python3-distributed"
for tool in vm_disasm vm_asm vm_scan vm_listing; do
    readelf -d "$work/root/usr/bin/$tool" | grep -q 'NEEDED.*libvm_listing.so.1' ||
        fail "$tool is not linked against libvm_listing.so.1"
done

root=$work/root
lib=$(dirname "$(find "$root" -name libvm_listing.so.1)")
export LD_LIBRARY_PATH=$lib
[ "$("$root/usr/bin/vm_listing")" = "mov eax,[0x2c8b0d00]" ] || fail "vm_listing"
listed=$(echo 'mov eax,[0x2c8b0d00]' | "$root/usr/bin/vm_asm" | "$root/usr/bin/vm_disasm" -o)
[ "$listed" = "00000000: mov eax,[0x2c8b0d00]" ] || fail "vm_asm | vm_disasm: $listed"
"$root/usr/bin/vm_scan" --version | grep -q "^vm_scan (vm_listing)" || fail "vm_scan"
for tool in vm_disasm vm_asm vm_scan vm_corpus; do
    grep -q "complete -F _$tool $tool" "$root/usr/share/bash-completion/completions/$tool" ||
        fail "no bash completion for $tool"
done
for f in "$root"/usr/share/man/man*/*; do
    [[ $f == *.gz ]] || fail "an uncompressed man page: $f"
done
file "$root"/usr/bin/* "$lib"/libvm_listing.so.1 | grep -q 'not stripped' && fail "unstripped binaries"
echo "tools from the packages: ok"

cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$root/usr/include" "$here/../library/c_interface_test.c" \
    -o "$work/c_interface_test" -L"$lib" -lvm_listing
"$work/c_interface_test" >/dev/null || fail "the C program against the packages"
echo "C program against the packaged header and shared library: ok"

PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import importlib.metadata, vm_listing
assert vm_listing.listing(vm_listing.assemble("int3")) == "int3\n"
assert importlib.metadata.version("vm_listing") == vm_listing.__version__
print("python3 -c \"import vm_listing\" from the packages: ok, version", vm_listing.__version__)'
"$root/usr/bin/vm_corpus" --version | grep -q "^vm_corpus (vm_listing)" || fail "vm_corpus from the packages"
