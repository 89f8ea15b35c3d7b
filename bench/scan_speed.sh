#!/bin/bash
# Two builds of vm_scan side by side on one thread, on real hosts with VM
# code lifted from real i386 functions planted in them (bench/plant_lifted):
# x86-64 .so files, Debian's i386 libraries (when bench/fetch_i386_code.sh
# has them in CACHE), a gcore of a Python process at work (importing and
# computing, few zero pages), random bytes, and a file that is all VM code.
# The two take turns run by run; the medians' ratio is reported, never held
# to a limit. Their runs must be the same (--json, one thread and the
# default threads): a difference is reported and the status is 1.
# Usage: bench/scan_speed.sh OLD_VM_SCAN NEW_VM_SCAN [BUILD_DIR]
#   MIB (default 512, the .so files), ROUNDS (default 5), CACHE (default
#   ~/.cache/vm_listing)
set -euo pipefail
# shellcheck source=bench/real_hosts.sh
. "$(dirname "$0")/real_hosts.sh"
old=$1 new=$2 build=${3:-build/default}
mib=${MIB:-512}
rounds=${ROUNDS:-5}
cache=${CACHE:-$HOME/.cache/vm_listing}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_speed.XXXXXX")
py=
trap '[ -n "$py" ] && kill "$py" 2>/dev/null; rm -rf "$work"' EXIT
i386=$(i386_code scan_speed "$cache")

make_real_hosts "$work" "$mib" "$i386"
hosts="so i386 core random"
for h in $hosts; do
    if [ -s "$work/$h" ]; then
        "$build/bench/plant_lifted" "$i386" "$work/$h" "$work/$h.planted" 40 >/dev/null
    fi
done
# All VM code: the planted runs' own records, end to end, to 64 MiB.
"$new" --extract=- "$work/so.planted" >"$work/once"
while [ "$(stat -c %s "$work/all" 2>/dev/null || echo 0)" -lt $((64 << 20)) ]; do
    cat "$work/once" >>"$work/all"
done

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
status=0
printf '%-34s %8s %8s %9s %9s %10s\n' host MB "old ms" "new ms" "new/old" "new GB/s"
for f in so.planted i386.planted core.planted random.planted all; do
    [ -s "$work/$f" ] || { echo "$f: not made here, skipped"; continue; }
    file=$work/$f
    for j in 1 0; do
        jobs=(); [ $j = 1 ] && jobs=(-j 1)
        if ! cmp -s <("$old" "${jobs[@]}" --json "$file") <("$new" "${jobs[@]}" --json "$file"); then
            echo "$f: the builds' runs differ (${jobs[*]:-default threads})"
            status=1
        fi
    done
    cat "$file" >/dev/null
    for _ in $(seq "$rounds"); do
        timed "old$f" quiet "$old" -j 1 "$file"
        timed "new$f" quiet "$new" -j 1 "$file"
    done
    o=$(median "old$f") n=$(median "new$f") size=$(stat -c %s "$file")
    printf '%-34s %8d %8d %9d %9s %10s\n' "$f ($(grep -c . <("$new" -j 1 "$file")) runs)" \
        $((size / 1000000)) $((o / 1000)) $((n / 1000)) "$(ratio "$n" "$o")" \
        "$(awk -v b="$size" -v us="$n" 'BEGIN { printf "%.2f", b / us / 1000 }')"
done
exit $status
