#!/bin/sh
# Fails when the shared library exports a name that is not its own: the C
# interface (vm_listing_*) and the documented C++ functions, in the version
# node of the release that brought them (VM_LISTING_1: 2.0.0, VM_LISTING_1.1:
# 2.1.0), so that a name never moves to another node.
# Usage: tests/library/exported_names.sh path/to/libvm_listing.so
set -eu
names=$(nm -D --defined-only "$1" | awk '{ print $3 }' | c++filt)
[ -n "$names" ] || { echo "exported_names: $1: no exported names" >&2; exit 1; }
echo "$names"
v1='vm_listing_(assemble_line|format|format_records|format_records_at|version)|(format_vm_instruction|format_vm_record|format_vm_records|print_vm_instruction|assemble_vm_line|format_vm_records_with_offsets)\(.*\)'
v1_1='vm_listing_(assemble_pieces|assemble_text|format_record_lines|scan|scan_defaults|scan_join|scan_piece|scan_source|scanner_(feed|finish|free|new|undecided)|whole_instructions)|(format_vm_records_lines|assemble_vm_lines)\(.*\)'
v1_4='vm_listing_x86_check|vm_listing_x86_check_available'
stray=$(echo "$names" | grep -Ev "^(VM_LISTING_1|VM_LISTING_1\.1|VM_LISTING_1\.4|($v1)@@VM_LISTING_1|($v1_1)@@VM_LISTING_1\.1|($v1_4)@@VM_LISTING_1\.4)\$" || true)
if [ -n "$stray" ]; then
    echo "exported_names: $1 exports names that are not its own:" >&2
    echo "$stray" >&2
    exit 1
fi
