#!/bin/bash
# vm_disasm linked dynamically (the default, as Debian's policy asks) against
# a static build, side by side: instructions from exec to exit on an empty
# input (start-up) and on 200,000 records (callgrind), and wall time on the
# records (the two taking turns, medians; bench/wall_ratio).
# Usage: bench/link_ratio.sh DYNAMIC_BUILD_DIR STATIC_BUILD_DIR
set -euo pipefail
dynamic=$1/app/vm_disasm
static=$2/app/vm_disasm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1/bench/make_bench_records" 200000 >"$work/records.vm"
: >"$work/empty.vm"
. "$(dirname "$0")/instructions.sh"
for input in empty records; do
    d=$(instructions "$dynamic" "$work/$input.vm")
    s=$(instructions "$static" "$work/$input.vm")
    awk -v d="$d" -v s="$s" -v i="$input" 'BEGIN {
        printf "instructions on %s input: dynamic %d, static %d, dynamic / static = %.3f\n", i, d, s, d / s }'
done
wall=$("$1/bench/wall_ratio" "${WALL_RUNS:-200}" "$dynamic" "$work/records.vm" -- \
    "$static" "$work/records.vm")
awk '{ v[$1] = $2 } END {
    printf "wall time on 200,000 records (median): dynamic %.0f us, static %.0f us, dynamic / static = %.3f\n",
        v["median_us_a"], v["median_us_b"], v["ratio"] }' <<<"$wall"
echo "dynamic vm_disasm needs: $(readelf -d "$dynamic" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
