#!/bin/bash
# vm_scan --pid against what it replaces, gdb's gcore then vm_scan on the
# dump (and the dump removed), on a process holding 1 GiB of random bytes in
# 512 mappings with VM code planted in each; the runs taking turns, medians;
# and whether both found the same runs at the same addresses.
# Usage: bench/pid_vs_gcore.sh [BUILD_DIR]   (default build/default)
# ROUNDS (default 5).
set -euo pipefail
build=${1:-build/default}
rounds=${ROUNDS:-5}
scan=$build/app/vm_scan
command -v gcore >/dev/null || { echo "pid_vs_gcore: no gcore (gdb)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/pid_vs_gcore.XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/planted_process.sh
. "$(dirname "$0")/planted_process.sh"
start_planted_process "$build" "$work"
. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null 2>&1; }
dump_and_scan() {
    gcore -o "$work/core" "$pid" >/dev/null 2>&1
    "$scan" "$work/core.$pid" >/dev/null
    rm -f "$work/core.$pid"
}
for _ in $(seq "$rounds"); do
    timed pid quiet "$scan" --pid "$pid"
    timed gcore dump_and_scan
done
"$scan" --pid "$pid" 2>/dev/null | awk '{ print $1 }' | sed 's/^0x0*//' | sort >"$work/by_pid"
gcore -o "$work/core" "$pid" >/dev/null 2>&1
"$scan" "$work/core.$pid" | awk '{ print $(NF - 1) }' | sed 's/^0x0*//' | sort >"$work/by_core"
echo "--pid: $(($(median pid) / 1000)) ms; gcore + vm_scan: $(($(median gcore) / 1000)) ms" \
    "($(wc -l <"$work/by_pid") runs by --pid, $(wc -l <"$work/by_core") in the core;" \
    "$(comm -12 "$work/by_pid" "$work/by_core" | wc -l) at the same addresses)"
