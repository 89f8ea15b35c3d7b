#!/bin/sh
# packaging/check_symbols.sh refuses a symbols file that the library does
# not match: a name it no longer exports (lost), one it exports unlisted,
# one listed under another release than its node's; and takes the true one.
# Usage: check_symbols_test.sh CHECK LIBRARY SYMBOLS
set -u
check=$1 library=$2 symbols=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/check_symbols_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
faults=0
# expect NAME STATUS PATTERN: the check on $work/NAME exits STATUS, saying PATTERN.
expect() {
    sh "$check" "$library" "$work/$1" >"$work/out" 2>&1
    got=$?
    if [ "$got" != "$2" ] || ! grep -q -- "$3" "$work/out"; then
        echo "check_symbols_test: $1: status $got, want $2 with '$3':" >&2
        cat "$work/out" >&2
        faults=$((faults + 1))
    fi
}
cp "$symbols" "$work/as_kept"
sh "$check" "$library" "$work/as_kept" || faults=$((faults + 1))
{ cat "$symbols"; echo ' vm_listing_gone@VM_LISTING_1.1 2.1.0'; } >"$work/lost"
expect lost 1 'vm_listing_gone@VM_LISTING_1.1'
grep -v '^ vm_listing_version@' "$symbols" >"$work/unlisted"
expect unlisted 1 'vm_listing_version@VM_LISTING_1'
sed 's/^ vm_listing_scan@VM_LISTING_1.1 2.1.0$/ vm_listing_scan@VM_LISTING_1 2.0.0/' "$symbols" >"$work/moved"
expect moved 1 'lost names'
sed 's/^ vm_listing_scan@VM_LISTING_1.1 2.1.0$/ vm_listing_scan@VM_LISTING_1.1 2.0.0/' "$symbols" >"$work/release"
expect release 1 "vm_listing_scan@VM_LISTING_1.1: 2.0.0, but its node is 2.1.0's"
[ "$faults" = 0 ] || exit 1
echo "check_symbols_test: ok"
