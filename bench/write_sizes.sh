#!/bin/bash
# Which write size suits which kind of standard output: dd copies a listing's
# text (of 20,000,000 benchmark records, about 300 MB) in writes of each size to a
# regular file, to a pipe and to /dev/null, taking turns; medians of the runs.
# Usage: bench/write_sizes.sh [BUILD_DIR]   (default build/default); ROUNDS (default 7)
set -euo pipefail
build=${1:-build/default}
rounds=${ROUNDS:-7}
sizes="65536 131072 262144 524288 1048576"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/write_sizes.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/make_bench_records" "${RECORDS:-20000000}" >"$work/in.vm"
"$build/app/vm_disasm" "$work/in.vm" >"$work/text"
rm "$work/in.vm"
cat "$work/text" >/dev/null

now() { date +%s%N; }
declare -A times
for ((r = 0; r < rounds; r++)); do
    for bs in $sizes; do
        t=$(now); dd if="$work/text" of="$work/out" bs="$bs" status=none
        times[file,$bs]+="$(( ($(now) - t) / 1000 )) "
        rm -f "$work/out"
        t=$(now); dd if="$work/text" bs="$bs" status=none | cat >/dev/null
        times[pipe,$bs]+="$(( ($(now) - t) / 1000 )) "
        t=$(now); dd if="$work/text" of=/dev/null bs="$bs" status=none
        times[null,$bs]+="$(( ($(now) - t) / 1000 )) "
    done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for kind in file pipe null; do
    line="$kind:"
    for bs in $sizes; do line+=" $((bs / 1024))k $(median <<<"${times[$kind,$bs]}")us"; done
    echo "$line"
done
