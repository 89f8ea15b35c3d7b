#!/bin/sh
# Instructions that vm_listing spends from exec to exit, against /bin/true,
# counted by callgrind (repeatable, unlike wall time).
# Usage: bench/startup_ratio.sh [path/to/vm_listing]
set -eu
program=${1:-build/default/app/vm_listing}
. "$(dirname "$0")/instructions.sh"
ours=$(instructions "$program")
true_=$(instructions /bin/true)
echo "vm_listing: $ours instructions; /bin/true: $true_ instructions"
awk -v a="$ours" -v b="$true_" 'BEGIN { printf "start-up ratio vm_listing / true: %.3f (limit 1.05)\n", a / b; exit !(a <= 1.05 * b) }'
