#!/bin/bash
# The scanner on VM code lifted from real 32-bit x86 (Debian's i386
# libraries and this machine's compiler output at every level) in every
# dialect of the record format, planted in real hosts (x86-64 .so files,
# i386 libraries, a gcore of a Python process at work, random bytes), and on
# real files with nothing planted (those hosts, gettext catalogs, Debian
# archives, Python byte code, an SQLite database of this machine's package
# lists, /usr/share). The libraries are fetched and the code compiled once
# (in CACHE, default ~/.cache/vm_listing); what cannot be had is skipped,
# saying so.
# Usage: bench/scan_lifted.sh [BUILD_DIR]   (default build/default)
#   RUNS (default 60): runs of each length a cell holds; THRESHOLD (default
#   the scanner's)
set -euo pipefail
# shellcheck source=bench/real_hosts.sh
. "$(dirname "$0")/real_hosts.sh"
build=${1:-build/default}
cache=${CACHE:-$HOME/.cache/vm_listing}
here=$(dirname "$0")
work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_lifted.XXXXXX")
py=
trap '[ -n "$py" ] && kill "$py" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$cache"
i386=$(i386_code scan_lifted "$cache") || exit 1
"$here/compile_i386_code.sh" "$cache/compiled" >/dev/null ||
    echo "scan_lifted: no compiler output for i386: its rows skipped"
make_real_hosts "$work" 256 "$i386"
if command -v sqlite3 >/dev/null || /usr/bin/python3 -c 'import sqlite3' 2>/dev/null; then
    mkdir -p "$work/sqlite"
    /usr/bin/python3 - "$work/sqlite/packages.db" <<'PY'
import glob, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("create table files (package text, path text)")
db.execute("create index by_path on files (path)")
for listing in sorted(glob.glob("/var/lib/dpkg/info/*.list")):
    package = listing.rsplit("/", 1)[1][:-5]
    with open(listing, errors="replace") as f:
        db.executemany("insert into files values (?, ?)", ((package, line.rstrip("\n")) for line in f))
db.commit()
PY
fi
SQLITE_DIR="$work/sqlite" "$build/bench/scan_lifted" "$(dirname "$i386")" "$work" \
    "$cache/compiled" "${RUNS:-60}" ${THRESHOLD:+"$THRESHOLD"}
