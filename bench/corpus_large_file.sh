#!/bin/bash
# vm_corpus on a few large files, scanned in pieces on every processor,
# against `find | xargs -P N vm_scan --json` (vm_scan on every thread of
# this machine), with the same runs: three files of 1.1, 2.1 and 3.0 GiB
# made of this machine's own bytes as users' images are (its x86-64
# libraries, its i386 libraries, a gcore of a Python process at work,
# random bytes), then one of them on 1, 2, 4, 8 and N workers. 3 rounds,
# in turn; the medians.
# Usage: bench/corpus_large_file.sh BUILD_DIR [CACHE]
set -euo pipefail
build=$(realpath "$1")
cache=${2:-$HOME/.cache/vm_listing}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
py=
trap '[ -n "$py" ] && kill "$py" 2>/dev/null; rm -rf "$work"' EXIT
export PYTHONPATH=$build/python
# shellcheck source=bench/corpus_timing.sh
. "$(dirname "$(realpath "$0")")/corpus_timing.sh"

# shellcheck source=bench/real_hosts.sh
. "$here/real_hosts.sh"
mkdir "$work/hosts" "$work/large"
make_real_hosts "$work/hosts" 512 "$(i386_code corpus_large_file "$cache" || echo /nonexistent)"
hosts=$(ls "$work/hosts"/{so,core,i386,random} 2>/dev/null)
make_large() {  # NAME BYTES: the hosts one after another, again and again
    local name=$1 bytes=$2 i
    # shellcheck disable=SC2086
    local rounds=$((bytes / $(stat -c %s $hosts | awk '{ n += $1 } END { print n }') + 1))
    # shellcheck disable=SC2086
    for ((i = 0; i < rounds; i++)); do cat $hosts; done 2>/dev/null |
        head -c "$bytes" >"$work/large/$name" || true  # cat's closed pipe at the end
    [ "$(stat -c %s "$work/large/$name")" = "$bytes" ]
}
make_large a.img 1181116006
make_large b.img 2254857830
make_large c.img 3221225472
rm -rf "$work/hosts"
cat "$work/large"/* >/dev/null
echo "files: $(ls -l "$work/large" | awk 'NR > 1 { printf "%s %.1f GiB  ", $9, $5 / 2^30 }'), $jobs processors"

find "$work/large" -type f -print0 | xargs -0 -P "$jobs" -n 32 "$build/app/vm_scan" --json |
    sort >"$work/xargs.jsonl"
corpus scan --db "$work/c.db" --no-progress "$work/large" 2>/dev/null
corpus report --db "$work/c.db" --json | sort >"$work/corpus.jsonl"
cmp -s "$work/xargs.jsonl" "$work/corpus.jsonl" &&
    echo "same runs as vm_scan: yes ($(wc -l <"$work/xargs.jsonl") runs)" ||
    { echo "same runs as vm_scan: NO"; exit 1; }

xargs_scan() {
    find "$work/large" -type f -print0 | xargs -0 -P "$jobs" -n 32 "$build/app/vm_scan" --json
}
before='rm -f "$work/t.db"*'
x=$(timed xargs_scan)
c=$(timed corpus scan --db "$work/t.db" --no-progress "$work/large")
awk -v c="$c" -v x="$x" 'BEGIN { printf "vm_corpus %.3f s, xargs vm_scan %.3f s: %.2f times\n", c, x, c / x }'
one=
for workers in 1 2 4 8 $jobs; do
    t=$(timed corpus scan --db "$work/t.db" -w "$workers" --no-progress "$work/large/c.img")
    one=${one:-$t}
    awk -v w="$workers" -v t="$t" -v o="$one" 'BEGIN {
        printf "the 3.0 GiB file on %2d workers: %.3f s (%.2f times 1 worker)\n", w, t, o / t }'
done
v=$(timed "$build/app/vm_scan" --json "$work/large/c.img")
awk -v v="$v" 'BEGIN { printf "vm_scan on every thread, the 3.0 GiB file: %.3f s\n", v }'
