#!/bin/bash
# vm_scan on threads where a file is one long run of VM code, against one
# thread, beside a file of x86-64 .so files: the commands take turns in one
# run (ROUNDS rounds, medians), and each -j's time is held to -j 1's. The
# long runs: "distinct", records of few bytes (make_bench_records
# --distinct), possible records at most phases; "lifted", a stretch of the
# longest run of code lifted from real i386 functions (bench/plant_lifted,
# vm_scan --extract) end to end, which joins itself as code. Every -j's
# runs must be -j 1's (--json): a difference is reported and the status
# is 1. Peak memory at the default threads from /usr/bin/time -v.
# With OTHER (another build's vm_scan, as before a change), its times are
# taken in the same rounds and shown on a line of their own.
# Usage: bench/scan_long_run.sh [BUILD_DIR] [OTHER]   (default build/default)
#   MIB (default 512), ROUNDS (default 5), CACHE (default ~/.cache/vm_listing)
set -euo pipefail
# shellcheck source=bench/real_hosts.sh
. "$(dirname "$0")/real_hosts.sh"
build=${1:-build/default}
scan=$build/app/vm_scan
other=${2:-}
mib=${MIB:-512}
rounds=${ROUNDS:-5}
cache=${CACHE:-$HOME/.cache/vm_listing}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_long_run.XXXXXX")
py=
trap '[ -n "$py" ] && kill "$py" 2>/dev/null; rm -rf "$work"' EXIT
i386=$(i386_code scan_long_run "$cache")

"$build/bench/make_bench_records" $((mib << 15)) --distinct >"$work/distinct"
make_real_hosts "$work" "$mib" "$i386" >/dev/null
rm -f "$work/i386" "$work/random" "$work/core"
"$build/bench/plant_lifted" "$i386" "$work/so" "$work/so.planted" 40 >/dev/null
"$scan" --extract=- "$work/so.planted" >"$work/once"
# The longest run but 1000 records at each end, where code may be weak.
read -r at records < <("$scan" "$work/once" | sort -k2,2n | tail -1 | awk '{ print $1, $2 }')
dd if="$work/once" of="$work/stretch" bs=32 skip=$(($(printf '%d' "$at") / 32 + 1000)) \
    count=$((records - 2000)) status=none
while [ "$(stat -c %s "$work/lifted" 2>/dev/null || echo 0)" -lt $((mib << 20)) ]; do
    cat "$work/stretch" >>"$work/lifted"
done
rm -f "$work/so.planted" "$work/once" "$work/stretch"

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
jobs=(1 def 2 4 8)
status=0
echo "$(nproc) processors; $rounds rounds, medians; time of -j 1 / time of -j N"
printf '%-22s %5s %5s %7s %7s %6s %6s %6s %6s %9s\n' host MB runs "-j1 ms" "def ms" \
    "j1/def" "j1/j2" "j1/j4" "j1/j8" "peak MiB"
for h in distinct lifted so; do
    file=$work/$h
    "$scan" -j 1 --json "$file" >"$work/want"
    for j in def 2 4 8; do
        a=()
        [ "$j" = def ] || a=(-j "$j")
        if ! "$scan" "${a[@]}" --json "$file" | cmp -s - "$work/want"; then
            echo "$h: -j $j and -j 1 report different runs"
            status=1
        fi
    done
    cat "$file" >/dev/null
    bins=(new)
    [ -n "$other" ] && bins+=(other)
    for _ in $(seq "$rounds"); do
        for b in "${bins[@]}"; do
            s=$scan
            [ "$b" = other ] && s=$other
            for j in "${jobs[@]}"; do
                a=()
                [ "$j" = def ] || a=(-j "$j")
                timed "$b$h$j" quiet "$s" "${a[@]}" "$file"
            done
        done
    done
    for b in "${bins[@]}"; do
        s=$scan
        [ "$b" = other ] && s=$other
        /usr/bin/time -v -o "$work/rss" "$s" "$file" >/dev/null
        one=$(median "$b${h}1")
        name=$h
        [ "$b" = other ] && name="$h (other)"
        printf '%-22s %5d %5d %7d %7d %6s %6s %6s %6s %9d\n' "$name" \
            $(($(stat -c %s "$file") / 1000000)) "$(grep -c . <("$s" "$file"))" $((one / 1000)) \
            $(($(median "$b${h}def") / 1000)) "$(ratio "$one" "$(median "$b${h}def")")" \
            "$(ratio "$one" "$(median "$b${h}2")")" "$(ratio "$one" "$(median "$b${h}4")")" \
            "$(ratio "$one" "$(median "$b${h}8")")" \
            $(($(awk -F': ' '/Maximum resident/ { print $2 }' "$work/rss") / 1024))
    done
done
exit $status
