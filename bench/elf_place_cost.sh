#!/bin/bash
# What an ELF input's addresses cost vm_scan: a 1 GiB core dump made with
# gdb's gcore of a process that holds 1 GiB of random bytes in 512 mappings
# of 2 MiB (each half readable, half not: 1024 and more segments), with VM
# code planted in each, scanned as it is and with its first byte changed
# (the same bytes, not ELF: offsets alone), the runs taking turns, medians.
# Usage: bench/elf_place_cost.sh [BUILD_DIR]   (default build/default)
# ROUNDS (default 7).
set -euo pipefail
build=${1:-build/default}
rounds=${ROUNDS:-7}
scan=$build/app/vm_scan
command -v gcore >/dev/null || { echo "elf_place_cost: no gcore (gdb)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/elf_place_cost.XXXXXX")
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=bench/planted_process.sh
. "$(dirname "$0")/planted_process.sh"
start_planted_process "$build" "$work"
gcore -o "$work/core" "$pid" >/dev/null 2>&1
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
core=$work/core.$(ls "$work" | sed -n 's/^core\.//p')
cp "$core" "$work/plain"
printf 'X' | dd of="$work/plain" conv=notrunc status=none
. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
cat "$core" "$work/plain" >/dev/null  # into the page cache
for _ in $(seq "$rounds"); do
    timed elf quiet "$scan" "$core"
    timed plain quiet "$scan" "$work/plain"
    timed elf1 quiet "$scan" -j 1 "$core"
    timed plain1 quiet "$scan" -j 1 "$work/plain"
done
runs=$("$scan" "$core" | wc -l)
placed=$("$scan" "$core" | grep -c '  0x[0-9a-f]*  [^ ]*$' || true)
segments=$(readelf -lW "$core" 2>/dev/null | grep -c ' LOAD ' || true)
echo "core of $(($(stat -c %s "$core") >> 20)) MiB, $segments PT_LOAD segments, $runs runs ($placed with an address)"
echo "as ELF: $(($(median elf) / 1000)) ms, not ELF: $(($(median plain) / 1000)) ms;" \
    "one thread: $(($(median elf1) / 1000)) ms against $(($(median plain1) / 1000)) ms"
