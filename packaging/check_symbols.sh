#!/bin/sh
# Holds the shared library to its Debian symbols file (kept in the tree,
# packaging/libvm-listing1.symbols): it exports exactly the names listed,
# each in the version node of the release that brought it (VM_LISTING_1:
# 2.0.0, VM_LISTING_1.N: 2.N.0), so that a lost name, one exported by
# mistake, or one moved to another node fails the build and the tests. A
# name that a release adds goes into the file by hand, with that release.
# Usage: packaging/check_symbols.sh path/to/libvm_listing.so path/to/symbols
set -eu
library=$1
symbols=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/check_symbols.XXXXXX")
trap 'rm -rf "$work"' EXIT
# What the library exports, "name@NODE" as a symbols file has it (C++ names
# mangled); a version node itself is "NODE@NODE".
nm -D --defined-only "$library" | awk '{ print $3 }' |
    sed -e 's/@@/@/' -e '/@/!s/.*/&@&/' | LC_ALL=C sort >"$work/exported"
[ -s "$work/exported" ] || { echo "check_symbols: $library: no exported names" >&2; exit 1; }
# What the file lists, the same way, and each name's release against its node.
status=0
sed -n 's/^ //p' "$symbols" | while IFS= read -r line; do
    version=${line##* }
    name=${line% *}
    node=${name##*@}
    case $node in
    VM_LISTING_1) want=2.0.0 ;;
    VM_LISTING_1.*) want=2.${node#VM_LISTING_1.}.0 ;;
    *) want="a node of ours" ;;
    esac
    if [ "$version" != "$want" ]; then
        echo "check_symbols: $symbols: $name: $version, but its node is $want's" |
            c++filt >&2
        echo bad >"$work/bad"
    fi
    echo "$name"
done | LC_ALL=C sort >"$work/listed"
[ -e "$work/bad" ] && status=1
lost=$(LC_ALL=C comm -13 "$work/exported" "$work/listed")
unlisted=$(LC_ALL=C comm -23 "$work/exported" "$work/listed")
if [ -n "$lost" ]; then
    echo "check_symbols: $library lost names that $symbols lists:" >&2
    echo "$lost" | c++filt >&2
    status=1
fi
if [ -n "$unlisted" ]; then
    echo "check_symbols: $library exports names that $symbols does not list:" >&2
    echo "$unlisted" | c++filt >&2
    status=1
fi
exit $status
