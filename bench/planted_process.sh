# shellcheck shell=bash
# Sourced by the benches of a process's memory: start_planted_process BUILD
# WORK starts a Python process holding 1 GiB of random bytes in 512 private
# mappings (each a MiB of bytes and a MiB it cannot read), VM code planted
# in each, and waits until it is ready; its pid is in $pid.
start_planted_process() {
    local build=$1 work=$2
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
}
