#!/bin/sh
# Fails when the shared library exports a name that is not its own: the C
# interface (vm_listing_*) and the documented C++ functions, in the version
# node VM_LISTING_1.
# Usage: tests/library/exported_names.sh path/to/libvm_listing.so
set -eu
names=$(nm -D --defined-only "$1" | awk '{ print $3 }' | c++filt)
[ -n "$names" ] || { echo "exported_names: $1: no exported names" >&2; exit 1; }
echo "$names"
stray=$(echo "$names" | grep -Ev '^(VM_LISTING_1|vm_listing_[a-z_]+@@VM_LISTING_1|(format_vm_instruction|format_vm_record|format_vm_records|format_vm_records_lines|print_vm_instruction|assemble_vm_lines?|format_vm_records_with_offsets)\(.*\)@@VM_LISTING_1)$' || true)
if [ -n "$stray" ]; then
    echo "exported_names: $1 exports names that are not its own:" >&2
    echo "$stray" >&2
    exit 1
fi
