# shellcheck shell=bash
# Sourced by the corpus benchmarks: vm_corpus from BUILD's module, and the
# time a command takes, the median of 3 runs ($before runs first each time).
python=/usr/bin/python3
corpus() { "$python" -m vm_listing.corpus "$@"; }
now() { date +%s.%N; }
jobs=$(nproc)
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
before=
timed() {
    for round in 1 2 3; do
        eval "$before"
        local start; start=$(now)
        "$@" >/dev/null 2>&1
        echo "$(now) - $start" | bc
    done | median
}
