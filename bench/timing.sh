# Wall-time helpers for the benchmark scripts (sourced): `timed KEY CMD...`
# runs CMD and adds its time in microseconds to KEY's list; `median KEY`.
declare -A times
now() { date +%s%N; }
timed() {
    local key=$1 start
    shift
    start=$(now)
    "$@"
    times[$key]+="$((($(now) - start) / 1000)) "
}
median() {
    tr ' ' '\n' <<<"${times[$1]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
