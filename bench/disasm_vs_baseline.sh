#!/bin/bash
# vm_disasm against the plain printf lister, side by side on the same records:
# instructions (callgrind, repeatable), wall time (taking turns), and vm_disasm's peak memory
# on a 640 MB input from a file and from a pipe.
# Usage: bench/disasm_vs_baseline.sh [BUILD_DIR]   (default build/default)
# Set RECORDS to change the number of records (default 200000), BIG_RECORDS for
# the memory check (default 20000000, 640 MB; 0 skips it).
set -euo pipefail
instructions_over=0
build=${1:-build/default}
records=${RECORDS:-200000}
big_records=${BIG_RECORDS:-20000000}
disasm=$build/app/vm_disasm
baseline=$build/bench/baseline_lister
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/make_bench_records" "$records" >"$work/records.vm"
sync "$work/records.vm"  # no write-back of it while it is timed
"$baseline" "$work/records.vm" >"$work/baseline.txt"
"$disasm" "$work/records.vm" >"$work/disasm.txt"
cmp -s "$work/baseline.txt" "$work/disasm.txt" || { echo "outputs differ" >&2; exit 1; }
echo "records: $records, output lines: $(wc -l <"$work/disasm.txt")"

. "$(dirname "$0")/instructions.sh"
ours=$(instructions "$disasm" "$work/records.vm")
theirs=$(instructions "$baseline" "$work/records.vm")
awk -v a="$ours" -v b="$theirs" -v n="$records" 'BEGIN {
    printf "instructions per record: vm_disasm %.1f, baseline %.1f, ratio %.3f (target <= 0.10)\n",
        a / n, b / n, a / b; exit !(a <= 0.10 * b) }' || instructions_over=1

# The other outputs' instructions against the plain listing's.
for option in --json "-a -b" -o; do
    theirs=$(instructions "$disasm" $option "$work/records.vm")
    awk -v a="$theirs" -v b="$ours" -v n="$records" -v o="$option" 'BEGIN {
        printf "instructions per record with %s: %.1f, %.2f times the plain listing'"'"'s\n", o, a / n, a / b }'
done

# Wall time: the two programs take turns, many runs each; the medians are compared.
wall=$("$build/bench/wall_ratio" "${WALL_RUNS:-200}" "$baseline" "$work/records.vm" -- \
    "$disasm" "$work/records.vm")
awk '{ v[$1] = $2 } END {
    printf "wall time (median): baseline %.0f us, vm_disasm %.0f us, baseline / vm_disasm = %.2f (target >= 6)\n",
        v["median_us_a"], v["median_us_b"], v["ratio"] }' <<<"$wall"

if [ "$big_records" -gt 0 ]; then
    "$build/bench/make_bench_records" "$big_records" >"$work/big.vm"
    size=$(stat -c %s "$work/big.vm")
    for option in "" --json "-b -a"; do
        file_kib=$("$build/bench/peak_rss" "$disasm" $option "$work/big.vm" 2>&1 >/dev/null |
            sed -n 's/peak_rss_kib //p')
        pipe_kib=$(cat "$work/big.vm" | "$build/bench/peak_rss" "$disasm" $option 2>&1 >/dev/null |
            sed -n 's/peak_rss_kib //p')
        echo "peak memory on $((size / 1000000)) MB${option:+ with $option}: from a file $file_kib KiB, from a pipe $pipe_kib KiB (limit 16384 KiB)"
        [ "$file_kib" -le 16384 ] && [ "$pipe_kib" -le 16384 ] || instructions_over=1
    done
fi
exit "$instructions_over"
