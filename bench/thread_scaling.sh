#!/bin/bash
# vm_disasm on many threads against one thread and against the floor that
# reading the input and writing the output set, side by side: the runs take
# turns, and the medians are compared. Also where threads start to pay, and
# the peak memory with every thread.
# Usage: bench/thread_scaling.sh [BUILD_DIR]   (default build/default)
# ROUNDS (default 11) runs of each; BIG_RECORDS (default 20000000, 640 MB).
set -euo pipefail
build=${1:-build/default}
rounds=${ROUNDS:-11}
disasm=$build/app/vm_disasm
work=$(mktemp -d "${TMPDIR:-/var/tmp}/thread_scaling.XXXXXX")
trap 'rm -rf "$work"' EXIT
all=$(nproc)
"$build/bench/make_bench_records" "${BIG_RECORDS:-20000000}" >"$work/big.vm"
"$disasm" -j 1 "$work/big.vm" >"$work/big.txt"
"$disasm" "$work/big.vm" | cmp -s - "$work/big.txt" || { echo "threaded listing differs" >&2; exit 1; }
sync
echo "input: $(($(stat -c %s "$work/big.vm") / 1000000)) MB, output $(($(stat -c %s "$work/big.txt") / 1000000)) MB, $all processors"

. "$(dirname "$0")/timing.sh"
to_file() { "$disasm" "$@" >"$work/out"; }
file_floor() {
    dd if="$work/big.vm" of=/dev/null bs=64k status=none
    dd if="$work/big.txt" of="$work/out" bs=64k status=none
}
write_only() { dd if="$work/big.txt" of="$work/out" bs=256k status=none; }
null_floor() { cat "$work/big.vm" >/dev/null; cat "$work/big.txt" >/dev/null; }
to_null() { "$disasm" "$@" >/dev/null; }

for ((r = 0; r < rounds; r++)); do
    rm -f "$work/out"; timed file_default to_file "$work/big.vm"
    rm -f "$work/out"; timed file_one to_file -j 1 "$work/big.vm"
    rm -f "$work/out"; timed file_floor file_floor
    rm -f "$work/out"; timed write_only write_only
    timed null_floor null_floor
    timed null_default to_null "$work/big.vm"
    for j in 1 2 4 8 "$all"; do timed "null_$j" to_null -j "$j" "$work/big.vm"; done
done
rm -f "$work/out"
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2f", a / b }'; }
echo "to a file: default $(median file_default) us, one thread $(median file_one) us," \
    "floor (dd bs=64k in + dd bs=64k out) $(median file_floor) us;" \
    "default / floor = $(ratio file_default file_floor) (target <= 0.7);" \
    "default / the output's write alone (dd bs=256k) = $(ratio file_default write_only)"
echo "to /dev/null: default $(median null_default) us, floor (cat in + cat out)" \
    "$(median null_floor) us; default / floor = $(ratio null_default null_floor) (target <= 0.5)"
line="scaling to /dev/null, time of one thread / time of N:"
for j in 1 2 4 8 "$all"; do line+=" $j: $(ratio null_1 "null_$j")"; done
echo "$line"

# Where threads start to pay: every thread against one on inputs of a few MB.
for mib in 2 4 8 16 32; do
    "$build/bench/make_bench_records" $((mib * 32768)) >"$work/part.vm"
    wall=$("$build/bench/wall_ratio" "${WALL_RUNS:-40}" "$disasm" -j 1 "$work/part.vm" -- \
        "$disasm" -j "$all" "$work/part.vm")
    awk -v m="$mib" '{ v[$1] = $2 } END {
        printf "%d MiB: one thread / %s threads = %.2f\n", m, "'"$all"'", v["ratio"] }' <<<"$wall"
done
# 6.4 MB, the default against one thread (the default stays on one here).
"$build/bench/make_bench_records" 200000 >"$work/part.vm"
wall=$("$build/bench/wall_ratio" "${WALL_RUNS:-200}" "$disasm" "$work/part.vm" -- \
    "$disasm" -j 1 "$work/part.vm")
awk '{ v[$1] = $2 } END { printf "6.4 MB: default / one thread = %.3f\n", v["ratio"] }' <<<"$wall"

for option in "" --json "-b -a"; do
    kib=$("$build/bench/peak_rss" "$disasm" -j "$all" $option "$work/big.vm" 2>&1 >/dev/null |
        sed -n 's/peak_rss_kib //p')
    echo "peak memory with $all threads${option:+ and $option}: $kib KiB (limit 65536 KiB)"
done

# Every form on threads, to a file and to /dev/null, on 32 MiB (1M records):
# the default against one thread and against the best -j N, in ROUNDS turns
# of 3 (the targets: no form slower by default than on one thread, the
# default within 10% of the best).
"$build/bench/make_bench_records" 1048576 >"$work/forms.vm"
decode=-d
"$disasm" -d -x "" >/dev/null 2>&1 || decode=""  # a build without the decoder
for form in plain -a -b --json $decode; do
    opts=()
    [ "$form" = plain ] || opts=("$form")
    for dest in file null; do
        unset times
        declare -A times
        for ((r = 0; r < ${FORM_ROUNDS:-3}; r++)); do
            for j in default 1 2 4 8 "$all"; do
                jobs=()
                [ "$j" = default ] || jobs=(-j "$j")
                if [ "$dest" = file ]; then
                    rm -f "$work/out"; timed "$j" to_file "${jobs[@]}" "${opts[@]}" "$work/forms.vm"
                else
                    timed "$j" to_null "${jobs[@]}" "${opts[@]}" "$work/forms.vm"
                fi
            done
        done
        best=1
        for j in 2 4 8 "$all"; do
            (($(median "$j") < $(median "$best"))) && best=$j
        done
        echo "$form to $dest: default $(median default) us, one thread $(median 1) us," \
            "best -j $best $(median "$best") us; default / one = $(ratio default 1)," \
            "default / best = $(ratio default "$best")"
    done
done
rm -f "$work/out"

# --color and --json to a file on 320 MB (10M records): one thread / the
# default (target >= 1.5), and the default against writing its output alone
# (dd bs=256k), the floor that a single output file sets.
"$build/bench/make_bench_records" "${FORM_RECORDS:-10000000}" >"$work/forms.vm"
for form in --color=always --json; do
    unset times
    declare -A times
    "$disasm" "$form" "$work/forms.vm" >"$work/form.txt"
    for ((r = 0; r < ${FORM_ROUNDS:-3}; r++)); do
        rm -f "$work/out"; timed default to_file "$form" "$work/forms.vm"
        rm -f "$work/out"; timed one to_file -j 1 "$form" "$work/forms.vm"
        rm -f "$work/out"; timed write dd if="$work/form.txt" of="$work/out" bs=256k status=none
    done
    echo "$form to a file, $(($(stat -c %s "$work/form.txt") / 1000000)) MB: default" \
        "$(median default) us, one thread $(median one) us, the write alone $(median write) us;" \
        "one / default = $(ratio one default) (target >= 1.5), default / write = $(ratio default write)"
    rm -f "$work/out" "$work/form.txt"
done
