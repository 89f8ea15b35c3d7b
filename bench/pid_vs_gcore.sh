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
    m = mmap.mmap(-1, 2 * half, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    m[:half] = os.urandom(half)
    at = 4096 + (i * 7919) % (half - len(code) - 8192)
    m[at:at + len(code)] = code
    address = ctypes.addressof(ctypes.c_char.from_buffer(m))
    libc.mprotect(ctypes.c_void_p(address + half), ctypes.c_size_t(half), 0)
    maps.append(m)
open(sys.argv[2], "w").close()
time.sleep(3600)
PY
pid=$!
while [ ! -e "$work/ready" ]; do sleep 0.2; done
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
