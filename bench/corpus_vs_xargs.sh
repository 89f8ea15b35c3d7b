#!/bin/bash
# vm_corpus against the shell's way of scanning a collection, side by side
# on one collection: `vm_corpus scan` on this machine against
# `find | xargs -P N vm_scan --json`, with the same runs for every file (3
# rounds each, in turn; the medians); this machine's workers 1 to N; a
# cluster started apart (dask scheduler + dask worker) of 1 to N worker
# processes, with the same runs; and a re-scan with 1% of the files new or
# changed against the first scan.
# Usage: bench/corpus_vs_xargs.sh BUILD_DIR [FILES] [MiB]   (default 2000 files, 1024 MiB)
#        TREE=/usr/lib bench/corpus_vs_xargs.sh BUILD_DIR    (a copy of a real tree instead)
set -euo pipefail
build=$(realpath "$1")
files=${2:-2000}
mib=${3:-1024}
work=$(mktemp -d)
scheduler_pid= worker_pid=
cleanup() {
    [ -n "$worker_pid" ] && kill "$worker_pid" 2>/dev/null || true
    [ -n "$scheduler_pid" ] && kill "$scheduler_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export PYTHONPATH=$build/python
# shellcheck source=bench/corpus_timing.sh
. "$(dirname "$(realpath "$0")")/corpus_timing.sh"

if [ -n "${TREE:-}" ]; then
    cp -a "$TREE" "$work/tree"
    files=$(find "$work/tree" -type f | wc -l)
else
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
fi
echo "corpus: $files files, $(du -sm "$work/tree" | cut -f1) MiB, $jobs processors"
sync
find "$work/tree" -type f -exec cat {} + >/dev/null

# The same runs for every file, both ways.
find "$work/tree" -type f -print0 | sort -z |
    xargs -0 -P "$jobs" -n 32 "$build/app/vm_scan" --json >"$work/xargs.jsonl" 2>/dev/null || true
corpus scan --db "$work/c.db" --no-progress "$work/tree" 2>"$work/scan.log" || true
corpus report --db "$work/c.db" --json >"$work/corpus.jsonl"
same_runs() {
    "$python" - "$1" "$2" <<'EOF'
import json, sys
def runs(path):
    return sorted((r["file"], r["offset"], r["records"], r["native_records"], r["score"])
                  for r in map(json.loads, open(path)))
a, b = runs(sys.argv[1]), runs(sys.argv[2])
print(f"same runs for every file: {'yes' if a == b else 'NO'} ({len(a)} runs)")
sys.exit(0 if a == b else 1)
EOF
}
same_runs "$work/xargs.jsonl" "$work/corpus.jsonl"

xargs_scan() {
    find "$work/tree" -type f -print0 | xargs -0 -P "$jobs" -n 32 "$build/app/vm_scan" --json
}
before='rm -f "$work/t.db"*'
xargs_time=$(timed xargs_scan)
corpus_time=$(timed corpus scan --db "$work/t.db" --no-progress "$work/tree")
awk -v a="$corpus_time" -v b="$xargs_time" -v j="$jobs" 'BEGIN {
    printf "vm_corpus scan (this machine, %d workers) %.3f s, find | xargs -P %d vm_scan %.3f s: %.2f times\n", j, a, j, b, a / b }'

# This machine's workers.
one=
for workers in 1 2 4 8 $jobs; do
    t=$(timed corpus scan --db "$work/t.db" -w "$workers" --no-progress "$work/tree")
    one=${one:-$t}
    awk -v w="$workers" -v t="$t" -v o="$one" 'BEGIN {
        printf "this machine, %2d workers: %.3f s (%.2f times 1 worker)\n", w, t, o / t }'
    eval "local_$workers=$t"
done

# Clusters started apart: the same runs, and throughput per worker process
# against this machine's path on as many.
if [ -z "${NO_CLUSTER:-}" ] && "$python" -c 'import distributed' 2>/dev/null && command -v dask >/dev/null; then
    port=$((20000 + RANDOM % 20000))
    dask scheduler --host 127.0.0.1 --port "$port" --no-dashboard >"$work/scheduler.log" 2>&1 &
    scheduler_pid=$!
    sleep 3
    for workers in 1 2 4 8 $jobs; do
        dask worker "tcp://127.0.0.1:$port" --nworkers "$workers" --nthreads 1 \
            --no-dashboard >"$work/worker.log" 2>&1 &
        worker_pid=$!
        "$python" -c "from distributed import Client; Client('tcp://127.0.0.1:$port').wait_for_workers($workers, timeout=120)"
        t=$(timed corpus scan --db "$work/t.db" --scheduler "tcp://127.0.0.1:$port" --no-progress "$work/tree")
        corpus report --db "$work/t.db" --json >"$work/apart.jsonl"
        same_runs "$work/xargs.jsonl" "$work/apart.jsonl" >/dev/null ||
            { echo "a cluster of $workers workers: DIFFERENT runs"; exit 1; }
        eval "l=\$local_$workers"
        awk -v w="$workers" -v t="$t" -v l="$l" 'BEGIN {
            printf "cluster started apart, %2d workers: %.3f s, the same runs; per worker %.2f of this machine'"'"'s\n", w, t, l / t }'
        kill "$worker_pid"; wait "$worker_pid" 2>/dev/null || true; worker_pid=
        sleep 2
    done
else
    echo "no cluster (NO_CLUSTER, or no python3-distributed): its lines skipped"
fi

# A re-scan with 1% of the files new or changed (half each; a changed file
# rewritten at its size).
before='rm -f "$work/f.db"*'
first_time=$(timed corpus scan --db "$work/f.db" --no-progress "$work/tree")
rm -f "$work/c.db"*
corpus scan --db "$work/c.db" --no-progress "$work/tree" 2>/dev/null || true
"$python" - "$work/tree" <<'EOF'
import os, random, sys
rng = random.Random(8)
names = sorted(os.path.join(d, f) for d, _, fs in os.walk(sys.argv[1]) for f in fs)
count = max(2, len(names) // 100)
for name in rng.sample(names, count // 2):
    with open(name, "r+b") as f:
        data = f.read()
        f.seek(0)
        f.write(bytes(reversed(data)))
for i in range(count - count // 2):
    with open(os.path.join(sys.argv[1], f"new{i:05d}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randrange(1000, 1 << 16)))
EOF
start=$(now)
corpus scan --db "$work/c.db" --no-progress "$work/tree" 2>"$work/rescan.log" || true
rescan_time=$(echo "$(now) - $start" | bc)
awk -v a="$rescan_time" -v b="$first_time" 'BEGIN {
    printf "re-scan with 1%% new or changed files %.3f s against the first scan %.3f s: %.3f\n", a, b, a / b }'
tail -1 "$work/rescan.log"
