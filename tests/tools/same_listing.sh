#!/bin/bash
# Two builds list the same bytes: vm_disasm of each, plain and with -o, on a
# large file of the benchmark's mix and one of records of any bytes.
# Usage: tests/tools/same_listing.sh BUILD_A BUILD_B   (BUILD_A has the benchmarks)
# RECORDS sets the size of each file (default 2000000 records, 64 MB).
set -euo pipefail
a=$1 b=$2
records=${RECORDS:-2000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$a/bench/make_bench_records" "$records" >"$work/mix.vm"
"$a/bench/make_bench_records" "$records" --any >"$work/any.vm"
for input in mix any; do
    for option in "" -o; do
        "$a/app/vm_disasm" $option "$work/$input.vm" >"$work/a.txt"
        "$b/app/vm_disasm" $option "$work/$input.vm" >"$work/b.txt"
        cmp "$work/a.txt" "$work/b.txt" ||
            { echo "same_listing: $a and $b differ on $input ${option:-(plain)}" >&2; exit 1; }
        echo "same listing on $records records ($input ${option:-plain}): $(wc -c <"$work/a.txt") bytes"
    done
done
