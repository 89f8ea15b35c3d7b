#!/bin/bash
# Where vm_scan stands against its speed goals, on hosts like the users':
# x86-64 .so files, Debian's i386 libraries (bench/fetch_i386_code.sh), a
# gcore of a Python process at work (importing and computing, few zero
# pages), random bytes and a file that is all VM code (make_bench_records),
# each with VM code lifted from real i386 functions planted in it
# (bench/plant_lifted). Every figure is a ratio of commands taking turns in
# one run (ROUNDS rounds, medians), reported, never held to a limit:
#   -j1/cat     vm_scan -j 1 against cat FILE > /dev/null (and its GB/s)
#   def/cat     the default threads against cat
#   cpu def/j1  the default threads' CPU time (user+sys) against -j 1's
#   2p speedup  taskset -c 0 vm_scan -j 1 against taskset -c 0,1 vm_scan
#   -j1/yara    vm_scan -j 1 against yara -p 1 with a 2-string rule
#               ("GetProcAddress", {55 89 E5 83 EC})
#   peak MiB    maximum resident set at the default threads (time -v)
# The file of records is scanned twice: as it is, and with --no-x86-check
# (its native bytes are random); "runs" is one long run, the planted runs'
# records end to end.
# The -j 1 and default threads' runs must be the same (--json): a
# difference is reported and the status is 1.
# Usage: bench/scan_goals.sh [BUILD_DIR]   (default build/default)
#   MIB (default 512, the .so files), ALL_MIB (default 512, the file of VM
#   code and the long run), ROUNDS (default 5), CACHE (default
#   ~/.cache/vm_listing)
set -euo pipefail
# shellcheck source=bench/real_hosts.sh
. "$(dirname "$0")/real_hosts.sh"
build=${1:-build/default}
scan=$build/app/vm_scan
mib=${MIB:-512}
all_mib=${ALL_MIB:-512}
rounds=${ROUNDS:-5}
cache=${CACHE:-$HOME/.cache/vm_listing}
command -v yara >/dev/null || { echo "scan_goals: no yara (apt-get install yara)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_goals.XXXXXX")
py=
trap '[ -n "$py" ] && kill "$py" 2>/dev/null; rm -rf "$work"' EXIT
i386=$(i386_code scan_goals "$cache")

make_real_hosts "$work" "$mib" "$i386"
"$build/bench/make_bench_records" $((all_mib << 15)) >"$work/code"
for h in so i386 core random code; do
    if [ -s "$work/$h" ]; then
        "$build/bench/plant_lifted" "$i386" "$work/$h" "$work/$h.planted" 40 >/dev/null
        rm -f "$work/$h"
    fi
done
# One long run: the planted runs' own records end to end, to ALL_MIB.
"$scan" --extract=- "$work/so.planted" >"$work/once"
while [ "$(stat -c %s "$work/runs.planted" 2>/dev/null || echo 0)" -lt $((all_mib << 20)) ]; do
    cat "$work/once" >>"$work/runs.planted"
done
cat >"$work/rule.yar" <<'EOF'
rule two_strings {
    strings:
        $a = "GetProcAddress"
        $b = { 55 89 E5 83 EC }
    condition:
        any of them
}
EOF

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# `cpu KEY CMD...`: CMD's user+sys time in microseconds added to KEY's list.
cpu() {
    local key=$1
    shift
    /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >/dev/null
    times[$key]+="$(awk '{ printf "%d", ($1 + $2) * 1000000 }' "$work/cpu") "
}
status=0
echo "$(nproc) processors; $(yara --version | sed 's/^/yara /'); $rounds rounds, medians"
printf '%-20s %5s %6s %8s %7s %7s %9s %10s %8s %8s\n' host MB "cat ms" -j1/cat "GB/s" def/cat \
    "cpu def/j1" "2p speedup" -j1/yara "peak MiB"
for h in so i386 core random code code-nox runs; do
    file=$work/${h%-nox}.planted
    [ -s "$file" ] || { echo "$h: not made here, skipped"; continue; }
    x=()
    [ "$h" = code-nox ] && x=(--no-x86-check)
    if ! cmp -s <("$scan" "${x[@]}" -j 1 --json "$file") <("$scan" "${x[@]}" --json "$file"); then
        echo "$h: -j 1 and the default threads report different runs"
        status=1
    fi
    cat "$file" >/dev/null
    for _ in $(seq "$rounds"); do
        timed "cat$h" quiet cat "$file"
        timed "one$h" cpu "cone$h" "$scan" "${x[@]}" -j 1 "$file"
        timed "def$h" cpu "cdef$h" "$scan" "${x[@]}" "$file"
        timed "p1$h" quiet taskset -c 0 "$scan" "${x[@]}" -j 1 "$file"
        timed "p2$h" quiet taskset -c 0,1 "$scan" "${x[@]}" "$file"
        timed "yara$h" quiet yara -p 1 "$work/rule.yar" "$file"
    done
    /usr/bin/time -v -o "$work/rss" "$scan" "${x[@]}" "$file" >/dev/null
    size=$(stat -c %s "$file")
    c=$(median "cat$h") one=$(median "one$h") def=$(median "def$h")
    printf '%-20s %5d %6d %8s %7s %7s %9s %10s %8s %8d\n' "$h ($(grep -c . <("$scan" "${x[@]}" "$file")) runs)" \
        $((size / 1000000)) $((c / 1000)) "$(ratio "$one" "$c")" \
        "$(awk -v b="$size" -v us="$one" 'BEGIN { printf "%.2f", b / us / 1000 }')" \
        "$(ratio "$def" "$c")" "$(ratio "$(median "cdef$h")" "$(median "cone$h")")" \
        "$(ratio "$(median "p1$h")" "$(median "p2$h")")" "$(ratio "$one" "$(median "yara$h")")" \
        $(($(awk -F': ' '/Maximum resident/ { print $2 }' "$work/rss") / 1024))
done
exit $status
