#!/bin/bash
# The forms against their floors, side by side, the runs taking turns and
# the medians compared (wall time: reported, never held to a limit):
#   vm_asm on vm_disasm -a -b text against cat reading it (target <= 2), on
#   its default threads and on one, and on -a text against vm_disasm;
#   vm_disasm -d's time less plain's against ZydisDisasm -32 on the same
#   native bytes (target <= 1.1; needs zydis-tools);
#   vm_disasm --color against plain (target <= 2); all on one thread.
# Usage: bench/forms_vs_floor.sh [BUILD_DIR]   (default build/default)
# RECORDS (default 2000000), ROUNDS (default 7).
set -euo pipefail
build=${1:-build/default}
records=${RECORDS:-2000000}
rounds=${ROUNDS:-7}
disasm=$build/app/vm_disasm
asm=$build/app/vm_asm
work=$(mktemp -d "${TMPDIR:-/var/tmp}/forms_vs_floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/make_bench_records" "$records" >"$work/records.vm"
"$disasm" -j 1 -a -b "$work/records.vm" >"$work/bytes.txt"
"$disasm" -j 1 -a "$work/records.vm" >"$work/lines.txt"
"$asm" "$work/bytes.txt" | cmp -s - "$work/records.vm" || { echo "vm_asm -a -b differs" >&2; exit 1; }

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

decode=0
if "$disasm" -d -x "" >/dev/null 2>&1 && command -v ZydisDisasm >/dev/null; then
    decode=1
    # The native records' listed bytes, back to back: what ZydisDisasm decodes.
    /usr/bin/python3 - "$work/records.vm" "$work/native.bin" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
out = bytearray()
for at in range(0, len(data) - len(data) % 32, 32):
    if data[at + 16] == 4 or data[at + 17] == 13:
        count = struct.unpack_from("<i", data, at + 19)[0]
        out += data[at:at + max(0, min(count, 16))]
open(sys.argv[2], "wb").write(out)
PY
fi
for ((r = 0; r < rounds; r++)); do
    timed cat quiet cat "$work/bytes.txt"
    timed asm_bytes quiet "$asm" "$work/bytes.txt"
    timed asm_bytes_one quiet "$asm" -j 1 "$work/bytes.txt"
    timed asm_lines quiet "$asm" -j 1 "$work/lines.txt"
    timed disasm_lines quiet "$disasm" -j 1 -a "$work/records.vm"
    timed plain quiet "$disasm" -j 1 "$work/records.vm"
    timed color quiet "$disasm" -j 1 --color=always "$work/records.vm"
    if ((decode)); then
        timed decode quiet "$disasm" -j 1 -d "$work/records.vm"
        timed zydis quiet ZydisDisasm -32 "$work/native.bin"
    fi
done
echo "vm_asm on $records records of -a -b text: $(median asm_bytes) us, one thread" \
    "$(median asm_bytes_one) us, cat $(median cat) us; vm_asm / cat = $(ratio "$(median asm_bytes)" "$(median cat)")" \
    "(target <= 2), one thread / cat = $(ratio "$(median asm_bytes_one)" "$(median cat)")"
echo "vm_asm -j 1 on -a text / vm_disasm -j 1 -a = $(ratio "$(median asm_lines)" "$(median disasm_lines)")"
echo "--color / plain, one thread: $(median color) / $(median plain) us = $(ratio "$(median color)" "$(median plain)") (target <= 2)"
if ((decode)); then
    echo "-d less plain / ZydisDisasm -32 on the native bytes: ($(median decode) - $(median plain)) / $(median zydis) us" \
        "= $(ratio "$(($(median decode) - $(median plain)))" "$(median zydis)") (target <= 1.1)"
else
    echo "-d against ZydisDisasm: not measured (no decoder or no ZydisDisasm)"
fi
