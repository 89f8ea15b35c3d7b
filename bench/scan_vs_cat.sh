#!/bin/bash
# vm_scan on a dump against cat reading it to /dev/null, side by side, the
# runs taking turns and the medians compared (wall time: reported, never
# held to a limit; target <= 2 on the default threads), with its peak
# memory and what it found of the planted runs. Then the curve: found share
# and false runs per 100 MB at each threshold (bench/scan_curve).
# Usage: bench/scan_vs_cat.sh [BUILD_DIR]   (default build/default)
# MIB (default 1024), ROUNDS (default 5); CURVE=0 leaves the curve out.
set -euo pipefail
build=${1:-build/default}
mib=${MIB:-1024}
rounds=${ROUNDS:-5}
scan=$build/app/vm_scan
work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_vs_cat.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/make_scan_dump" "$mib" "$work/dump.bin" "$work/truth.txt"

. "$(dirname "$0")/timing.sh"
quiet() { "$@" >/dev/null; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat "$work/dump.bin" >/dev/null  # into the page cache
for _ in $(seq "$rounds"); do
    timed cat quiet cat "$work/dump.bin"
    timed scan quiet "$scan" "$work/dump.bin"
    timed one quiet "$scan" -j 1 "$work/dump.bin"
done
cat_us=$(median cat)
scan_us=$(median scan)
one_us=$(median one)
echo "vm_scan on $mib MiB ($(nproc) processors): $((scan_us / 1000)) ms, one thread $((one_us / 1000)) ms; cat $((cat_us / 1000)) ms"
echo "vm_scan / cat = $(ratio "$scan_us" "$cat_us") (target <= 2); one thread / cat = $(ratio "$one_us" "$cat_us")"
"$build/bench/peak_rss" "$scan" --json "$work/dump.bin" 2>"$work/rss" >"$work/found.json"
echo "peak memory: $(cat "$work/rss")"
# Found: a planted run of 16 records or more whose bounds are within 2 records.
sed 's/^{"offset":\([0-9]*\),"records":\([0-9]*\),.*/\1 \2/' "$work/found.json" >"$work/found.txt"
awk 'NR == FNR { want[$1] = $2; next }
     { off = $1 + 0; n = $2 + 0
       for (d = -64; d <= 64; d += 32) if ((off + d) in want) {
           w = want[off + d]; e = off + n * 32 - ((off + d) + w * 32)
           if (e >= -64 && e <= 64) { hit[off + d] = 1 } } }
     END { for (o in want) if (want[o] >= 16) { all++; got += (o in hit) }
           printf "planted runs of 16 or more found: %d of %d (%.1f%%)\n", got, all, 100 * got / all }' \
    "$work/truth.txt" "$work/found.txt"
if [ "${CURVE:-1}" != 0 ]; then
    "$build/bench/scan_curve" 64 4000 0
    # False runs on this machine's own binaries, nothing planted: every file
    # of /usr/lib and /usr/bin scanned as a user would, each on its own.
    find /usr/lib /usr/bin -type f -size +1k -print0 2>/dev/null | sort -z >"$work/files"
    bytes=$(xargs -0 cat <"$work/files" 2>/dev/null | wc -c)
    xargs -0 "$scan" -t 16 --json <"$work/files" 2>/dev/null >"$work/bare.json" || true
    echo "bare binaries: $(tr -cd '\0' <"$work/files" | wc -c) files of /usr/lib and /usr/bin, $((bytes / 1000000)) MB"
    for t in 32 48 56 64 72 80 96; do
        awk -v t="$t" -v mb="$((bytes / 1000000))" -F'"score":' \
            '{ split($2, a, ","); if (a[1] + 0 >= t) n++ }
             END { printf "  threshold %3d: %5d false runs, %.2f per 100 MB\n", t, n, n * 100 / mb }' \
            "$work/bare.json"
    done
fi
