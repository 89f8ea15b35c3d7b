#!/bin/bash
# vm_asm against vm_disasm on the same records: instructions per record
# (callgrind) of vm_asm reading vm_disasm -a's lines against vm_disasm
# listing the records (target: at most 4 times), and vm_asm's peak memory on
# 10 times as many lines (it must not grow with the input; from a file of
# 24 MiB or more it is the threads' buffers, a few MiB).
# Usage: bench/asm_vs_disasm.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
build=${1:-build/default}
records=${RECORDS:-200000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_bench_records" "$records" >"$work/records.vm"
"$build/app/vm_disasm" -a "$work/records.vm" >"$work/lines.txt"
"$build/app/vm_asm" "$work/lines.txt" | cmp -s - "$work/records.vm" ||
    "$build/app/vm_disasm" -a <("$build/app/vm_asm" "$work/lines.txt") | cmp - "$work/lines.txt"

. "$(dirname "$0")/instructions.sh"
asm=$(instructions "$build/app/vm_asm" "$work/lines.txt")
disasm=$(instructions "$build/app/vm_disasm" "$work/records.vm")
awk -v a="$asm" -v d="$disasm" -v n="$records" 'BEGIN {
    printf "instructions per record: vm_asm %.1f, vm_disasm %.1f, ratio %.2f (target <= 4)\n",
        a / n, d / n, a / d; exit !(a <= 4 * d) }'

for i in 1 2 3 4 5 6 7 8 9 10; do cat "$work/lines.txt"; done >"$work/more.txt"
peak() {  # peak_rss of vm_asm on FILE, read as a file or from a pipe
    if [ "$2" = pipe ]; then
        cat "$1" | "$build/bench/peak_rss" "$build/app/vm_asm" -o "$work/out.vm" 2>&1
    else
        "$build/bench/peak_rss" "$build/app/vm_asm" -o "$work/out.vm" "$1" 2>&1
    fi | sed -n 's/peak_rss_kib //p'
}
echo "vm_asm peak memory, $records lines / $((10 * records)) lines:" \
    "from a file $(peak "$work/lines.txt" file) / $(peak "$work/more.txt" file) KiB," \
    "from a pipe $(peak "$work/lines.txt" pipe) / $(peak "$work/more.txt" pipe) KiB"
