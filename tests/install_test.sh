#!/bin/bash
# Installs a build into a temporary prefix, checks what went where, builds the
# consumer project against it with find_package and runs it; then builds the
# Debian package and lists it.
# Usage: tests/install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vm_listing bin/vm_disasm share/man/man1/vm_listing.1 share/man/man1/vm_disasm.1 \
         include/vm_listing/listing.h include/vm_listing/vm_instruction.h \
         include/vm_listing/operation_table.h; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in libvm_listing.a vm_listingConfig.cmake vm_listingConfigVersion.cmake vm_listingTargets.cmake; do
    [ -n "$(find "$prefix" -name "$f")" ] || fail "missing $f"
done
[ ! -e "$prefix/include/vm_listing/compiled_rows.h" ] || fail "an internal header was installed"
[ "$("$prefix/bin/vm_listing")" = "mov eax,[0x2c8b0d00]" ] || fail "installed vm_listing"
echo "installed files: ok"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
expected=$'mov eax,[0x2c8b0d00]\nmov eax,[esi+0x00000010]'
[ "$("$work/consumer/consumer")" = "$expected" ] || fail "consumer output: $("$work/consumer/consumer")"
echo "consumer built with find_package(vm_listing): ok"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null 2>&1) || fail "cpack failed"
deb=$(ls "$work"/deb/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Recommends\|Section\):/  \1:/p'
contents=$(dpkg-deb --contents "$deb" | awk '{ print $6 }')
sed 's/^/  /' <<<"$contents"
for f in ./usr/bin/vm_disasm ./usr/bin/vm_listing ./usr/include/vm_listing/listing.h \
         ./usr/share/man/man1/vm_disasm.1; do
    grep -qx -- "$f" <<<"$contents" || fail "package lacks $f"
done
echo "Debian package: ok"
