#!/bin/bash
# vm_corpus on one large file, scanned in pieces by different workers of a
# local cluster: 1, 2, 4 and 8 workers against vm_scan on every thread of
# this machine, each with the same runs as vm_scan.
# Usage: bench/corpus_large_file.sh BUILD_DIR [MiB]   (default 4096 MiB)
set -euo pipefail
build=$(realpath "$1")
mib=${2:-4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$build/python
python=/usr/bin/python3
"$python" -c 'import distributed' 2>/dev/null || { echo "large-file benchmark: no python3-distributed, skipped"; exit 0; }
corpus() { "$python" -m vm_listing.corpus "$@"; }
now() { date +%s.%N; }
mkdir "$work/large"
# Random bytes with VM code planted in every seventh MiB.
"$python" - "$work/large/image.bin" "$mib" <<'PY'
import random, sys, vm_listing
rng = random.Random(11)
code = vm_listing.assemble("\n".join(["mov ecx,0x00401000", "vm_push edx", "add esi,edi",
                                      "here x86 codes:0x8b 0xc0", "idiv ebx"] * 40))
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        block = bytearray(rng.randbytes(1 << 20))
        if i % 7 == 0:
            at = rng.randrange(0, len(block) - len(code))
            block[at:at + len(code)] = code
        f.write(block)
PY
same() {  # vm_corpus report --json against vm_scan --json: the same runs
    "$python" - "$1" "$2" <<'PY'
import json, sys
key = lambda r: (r["offset"], r["records"], r["native_records"], round(r["score"], 1))
a = sorted(key(json.loads(l)) for l in open(sys.argv[1]))
b = sorted(key(json.loads(l)) for l in open(sys.argv[2]))
sys.exit(0 if a == b and a else 1)
PY
}
start=$(now)
"$build/app/vm_scan" --json "$work/large/image.bin" >"$work/vm_scan.jsonl"
line="one $mib MiB file: vm_scan on $(nproc) threads $(printf %.2f "$(echo "$(now) - $start" | bc)") s;"
line+=" vm_corpus in 256 MiB pieces on"
for w in 1 2 4 8; do
    rm -f "$work/c.db"
    start=$(now)
    corpus scan --db "$work/c.db" -w "$w" --no-progress "$work/large" 2>/dev/null
    t=$(echo "$(now) - $start" | bc)
    corpus report --db "$work/c.db" --json >"$work/corpus.jsonl"
    same "$work/corpus.jsonl" "$work/vm_scan.jsonl" ||
        { echo "pieces on $w workers: not vm_scan's runs"; exit 1; }
    line+=" $w workers $(printf %.2f "$t") s,"
done
echo "$line each with vm_scan's $(wc -l <"$work/vm_scan.jsonl") runs"
