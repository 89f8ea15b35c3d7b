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
printf '%s\n' vm_pushad vm_pushfd 'vm_push ebp' 'here x86 codes:0x89 0xe5' \
    'mov eax,[ebp+0x8]' 'mov ecx,[ebp+0xc]' 'here x86 codes:0x85 0xc9' \
    'here x86 codes:0x74 0x0a' 'add eax,ecx' 'mov [0x00404010],eax' 'xor edx,edx' \
    'here x86 codes:0xf7 0xf1' 'mov [ebp+0x10],edx' 'vm_pop ebp' vm_popfd vm_popad \
    'here x86 codes:0xc3' | "$build/app/vm_asm" -o "$work/code.vm"
python3 - "$work/code.vm" "$work/ready" <<'PY' &
import ctypes, mmap, os, sys, time
code = open(sys.argv[1], "rb").read()
libc = ctypes.CDLL(None, use_errno=True)
half = 1 << 20
maps = []
for i in range(512):
    m = mmap.mmap(-1, 2 * half)
    m[:half] = os.urandom(half)
    at = 4096 + (i * 7919) % (half - len(code) - 8192)
    m[at:at + len(code)] = code
    address = ctypes.addressof(ctypes.c_char.from_buffer(m))
    libc.mprotect(ctypes.c_void_p(address + half), ctypes.c_size_t(half), 0)
    maps.append(m)
open(sys.argv[2], "w").close()
time.sleep(600)
PY
pid=$!
while [ ! -e "$work/ready" ]; do sleep 0.2; done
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
