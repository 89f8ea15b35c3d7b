#!/bin/sh
# Instructions that vm_listing spends from exec to exit, against /bin/true,
# counted by callgrind (repeatable, unlike wall time).
# Usage: bench/startup_ratio.sh [path/to/vm_listing]
set -eu
program=${1:-build/default/app/vm_listing}
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
ours=$(count "$program")
true_=$(count /bin/true)
echo "vm_listing: $ours instructions; /bin/true: $true_ instructions"
awk -v a="$ours" -v b="$true_" 'BEGIN { printf "start-up ratio vm_listing / true: %.3f (limit 1.05)\n", a / b; exit !(a <= 1.05 * b) }'
