#!/bin/bash
# vm_corpus against the shell's way of scanning a collection, side by side
# on one corpus it makes (binaries and libraries of this machine, random
# bytes, zeros, with VM code planted in some): `vm_corpus scan` on a local
# cluster against `find | xargs -P N vm_scan --json`, with the same runs for
# every file; the local cluster on 1, 2, 4 and 8 workers; a cluster started
# apart (dask scheduler + dask worker) giving the same database; and a
# re-scan with 1% of the files new against the first scan.
# Usage: bench/corpus_vs_xargs.sh BUILD_DIR [FILES] [MiB]   (default 2000 files, 1024 MiB)
set -euo pipefail
build=$(realpath "$1")
files=${2:-2000}
mib=${3:-1024}
work=$(mktemp -d)
scheduler_pid= worker_pid=
cleanup() {
    [ -n "$worker_pid" ] && kill "$worker_pid" 2>/dev/null || true
    [ -n "$scheduler_pid" ] && kill "$scheduler_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export PYTHONPATH=$build/python
python=/usr/bin/python3
"$python" -c 'import distributed' 2>/dev/null || { echo "corpus benchmark: no python3-distributed, skipped"; exit 0; }
corpus() { "$python" -m vm_listing.corpus "$@"; }
now() { date +%s.%N; }
jobs=$(nproc)

# The corpus: files of this machine's binaries cut to pieces, random bytes
# and zeros, a tenth with VM code planted.
"$python" - "$work/tree" "$files" "$mib" "$build/app/vm_asm" <<'EOF'
import glob, os, random, subprocess, sys
root, files, mib, vm_asm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(7)
lines = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
         "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
         "here x86 codes:0x8b 0xc0", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]
code = subprocess.run([vm_asm], input="\n".join(lines * 4).encode(), capture_output=True,
                      check=True).stdout
binaries = [p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") + glob.glob("/usr/bin/*")
            if os.path.isfile(p) and not os.path.islink(p)]
mean = mib * 2**20 // files
for i in range(files):
    folder = os.path.join(root, f"d{i % 37:02d}", f"e{i % 5}")
    os.makedirs(folder, exist_ok=True)
    size = max(1, int(rng.expovariate(1 / mean)))
    kind = i % 3
    if kind == 0 and binaries:
        with open(rng.choice(binaries), "rb") as f:
            data = f.read(size)
    elif kind == 1:
        data = rng.randbytes(size)
    else:
        data = bytes(size)
    if i % 10 == 0:
        at = rng.randrange(len(data) + 1)
        data = data[:at] + code + data[at:]
    with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
        f.write(data)
EOF
echo "corpus: $files files, $(du -sm "$work/tree" | cut -f1) MiB, $jobs processors"
sync

# The same runs for every file, both ways.
start=$(now)
find "$work/tree" -type f -print0 | sort -z |
    xargs -0 -P "$jobs" -n 32 "$build/app/vm_scan" --json >"$work/xargs.jsonl"
xargs_time=$(echo "$(now) - $start" | bc)
start=$(now)
corpus scan --db "$work/c.db" --no-progress "$work/tree" 2>"$work/scan.log"
corpus_time=$(echo "$(now) - $start" | bc)
corpus report --db "$work/c.db" --json >"$work/corpus.jsonl"
"$python" - "$work/xargs.jsonl" "$work/corpus.jsonl" <<'EOF'
import json, sys
def runs(path):
    return sorted((r["file"], r["offset"], r["records"], r["native_records"], r["score"])
                  for r in map(json.loads, open(path)))
a, b = runs(sys.argv[1]), runs(sys.argv[2])
print(f"same runs for every file: {'yes' if a == b else 'NO'} ({len(a)} runs)")
sys.exit(0 if a == b else 1)
EOF
awk -v a="$corpus_time" -v b="$xargs_time" -v j="$jobs" 'BEGIN {
    printf "vm_corpus scan (local cluster, %d workers) %.2f s, find | xargs -P %d vm_scan %.2f s: %.2f times\n", j, a, j, b, a / b }'

# Scaling of the local cluster.
for workers in 1 2 4 8; do
    rm -f "$work/w.db"*
    start=$(now)
    corpus scan --db "$work/w.db" -w "$workers" --no-progress "$work/tree" 2>/dev/null
    echo "$workers workers: $(echo "$(now) - $start" | bc | xargs printf '%.2f') s"
done

# A cluster started apart gives the same database.
port=$((20000 + RANDOM % 20000))
dask scheduler --port "$port" --no-dashboard >"$work/scheduler.log" 2>&1 &
scheduler_pid=$!
sleep 3
dask worker "tcp://127.0.0.1:$port" --nworkers 4 --nthreads 1 --no-dashboard >"$work/worker.log" 2>&1 &
worker_pid=$!
sleep 5
corpus scan --db "$work/apart.db" --scheduler "tcp://127.0.0.1:$port" --no-progress "$work/tree" 2>/dev/null
corpus report --db "$work/apart.db" --json >"$work/apart.jsonl"
cmp -s <(sort "$work/apart.jsonl") <(sort "$work/corpus.jsonl") &&
    echo "a cluster started apart (dask scheduler + 4 dask workers): the same runs" ||
    { echo "a cluster started apart: DIFFERENT runs"; exit 1; }

# A re-scan with 1% of the files new.
"$python" - "$work/tree" "$files" <<'EOF'
import os, random, sys
rng = random.Random(8)
for i in range(max(1, int(sys.argv[2]) // 100)):
    with open(os.path.join(sys.argv[1], "d00", f"new{i:04d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randrange(1000, 1 << 20)))
EOF
start=$(now)
corpus scan --db "$work/c.db" --no-progress "$work/tree" 2>"$work/rescan.log"
rescan_time=$(echo "$(now) - $start" | bc)
awk -v a="$rescan_time" -v b="$corpus_time" 'BEGIN {
    printf "re-scan with 1%% new files %.2f s against the first scan %.2f s: %.3f\n", a, b, a / b }'
tail -1 "$work/rescan.log"

