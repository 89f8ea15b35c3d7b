#!/bin/sh
# Instructions that vm_scan spends on an empty file, from exec to exit,
# against /bin/true (callgrind): what scanning many small files one process
# each pays per file. Held at 2 times, with the x86 check on (the decoder is
# loaded only when a native record needs it).
# Usage: bench/scan_startup_ratio.sh [path/to/vm_scan]
set -eu
program=${1:-build/default/app/vm_scan}
. "$(dirname "$0")/instructions.sh"
empty=$(mktemp)
trap 'rm -f "$empty"' EXIT
ours=$(instructions "$program" "$empty")
true_=$(instructions /bin/true)
echo "vm_scan on an empty file: $ours instructions; /bin/true: $true_ instructions"
awk -v a="$ours" -v b="$true_" 'BEGIN { printf "start-up ratio vm_scan / true: %.3f (limit 2)\n", a / b; exit !(a <= 2 * b) }'
