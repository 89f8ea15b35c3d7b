# shellcheck shell=bash
# An installed vm_corpus on a collection large enough for every path: over
# a thousand files, taken by its workers a few at a time; a sparse file
# larger than the pieces, with code across a piece's end and at the file's
# end, so that its pieces are scanned on the workers and joined. Sourced by
# the install tests.

corpus_piece=$((8 << 20))
corpus_large=$((264 << 20))

# The code put in the collection, for vm_asm: 36 records.
corpus_assembly() {
    local lines=("mov ecx,0x00401000" "vm_push edx" "add esi,edi" "xor eax,0x0000002a"
        "mov [ebx+0x00000010],ecx" "vm_pop edi" "sub edx,esi" "mov eax,[0x00402000]"
        "here x86 codes:0x8b 0xc0" "idiv ebx" "vm_pushad" "add ecx,[0x00403000]")
    printf '%s\n' "${lines[@]}" "${lines[@]}" "${lines[@]}"
}

# corpus_collection PARENT CODE: makes PARENT/collection, CODE being a file
# of records that vm_scan reports as one run.
corpus_collection() {
    local dir=$1/collection code=$2 i
    mkdir -p "$dir/small"
    for ((i = 0; i < 1024; i++)); do
        printf 'file %d\n' "$i" >"$dir/small/$i"
    done
    { printf 'abc'; cat "$code"; } >"$dir/small/code"
    truncate -s "$corpus_large" "$dir/large"
    dd if="$code" of="$dir/large" bs=1 seek=$((2 * corpus_piece - 500)) conv=notrunc status=none
    dd if="$code" of="$dir/large" bs=1 seek=$((corpus_large - $(stat -c %s "$code"))) \
        conv=notrunc status=none
}

# corpus_scan_check NAME PARENT PIECE OPTIONS RUNNER...: RUNNER... runs
# vm_corpus in PARENT; `scan OPTIONS` of the collection into a new
# PARENT/corpus.db must end within two minutes, with status 0, its summary
# alone on standard error (no Dask log, no traceback), every file scanned
# and each run found where it was put, the large file joined from pieces
# of PIECE bytes.
corpus_scan_check() {
    local name=$1 parent=$2 piece=$3 options=$4
    shift 4
    local status=0 records=$((($(stat -c %s "$parent/collection/small/code") - 3) / 32))
    rm -f "$parent"/corpus.db*
    # shellcheck disable=SC2086
    timeout -k 10 120 "$@" scan --no-progress $options --db corpus.db collection \
        >"$parent/scan.out" 2>"$parent/scan.err" </dev/null || status=$?
    if [ "$status" != 0 ] || [ -s "$parent/scan.out" ] || [ "$(wc -l <"$parent/scan.err")" != 1 ] ||
        ! grep -q '^vm_corpus: 1026 files' "$parent/scan.err"; then
        echo "$name: scan $options: status $status$( ((status == 124)) && echo ' (timed out)'), and:" >&2
        head -c 2000 "$parent/scan.err" "$parent/scan.out" >&2
        return 1
    fi
    /usr/bin/python3 - "$parent/corpus.db" "$records" "$piece" 3 $((2 * corpus_piece - 500)) \
        $((corpus_large - 32 * records)) <<'EOF' || { echo "$name: scan $options: the database is wrong" >&2; return 1; }
import sqlite3, sys
db, records, piece, in_small, across, at_end = sys.argv[1], *map(int, sys.argv[2:])
with sqlite3.connect(db) as c:
    statuses = dict(c.execute("SELECT status, count(*) FROM files GROUP BY status").fetchall())
    runs = c.execute("SELECT f.path, r.offset, r.records FROM runs r JOIN files f ON f.id = r.file_id"
                     " ORDER BY f.path, r.offset").fetchall()
    large = c.execute("SELECT sha256 FROM files WHERE path = 'collection/large'").fetchone()
want = [("collection/large", across, records), ("collection/large", at_end, records),
        ("collection/small/code", in_small, records)]
problems = []
if statuses != {"scanned": 1026}:
    problems.append(f"files by status: {statuses}, not 1026 scanned")
if runs != want:
    problems.append(f"runs {runs}, not {want}")
# The digest of a file in pieces: the SHA-256 of its 8 MiB leaves' SHA-256s.
import hashlib, os
leaves = hashlib.sha256()
with open(os.path.join(os.path.dirname(db), "collection", "large"), "rb") as f:
    for leaf in iter(lambda: f.read(8 << 20), b""):
        leaves.update(hashlib.sha256(leaf).digest())
if not large or large[0] != f"pieces-{8 << 20}:{leaves.hexdigest()}":
    problems.append(f"the large file not joined from pieces ({piece} bytes): {large}")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(bool(problems))
EOF
    echo "$name: scan ${options:-(the defaults)} of 1,026 files, $((corpus_large >> 20)) MiB: ok, $(tail -1 "$parent/scan.err")"
}
