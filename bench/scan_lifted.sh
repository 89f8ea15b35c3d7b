#!/bin/bash
# The scanner on VM code lifted from Debian's i386 libraries in every
# dialect of the record format, and on real hosts with nothing planted
# (gettext catalogs, i386 and x86-64 binaries, Debian archives, memory dumps
# of real processes), at the default threshold and at a lower one. The
# libraries are fetched and the dumps made when absent (in CACHE, default
# ~/.cache/vm_listing); a machine that cannot fetch them skips their rows,
# saying so.
# Usage: bench/scan_lifted.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
build=${1:-build/default}
cache=${CACHE:-$HOME/.cache/vm_listing}
here=$(dirname "$0")
mkdir -p "$cache"
if ! "$here/fetch_i386_code.sh" "$cache/i386" >"$cache/fetch.log" 2>&1; then
    echo "scan_lifted: could not fetch Debian's i386 libraries (see $cache/fetch.log): lifted rows skipped"
fi
"$here/make_core_dumps.sh" "$cache/dumps" || true
for threshold in 56 40; do
    "$build/bench/scan_lifted" "$cache/i386" "$cache/dumps" 300 "$threshold"
done
