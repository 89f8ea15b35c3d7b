# Sourced by the scanner's benchmarks: make_real_hosts WORK MIB I386 writes
# the hosts VM code is planted in, as users' files are: WORK/so (MIB MiB of
# x86-64 .so files), WORK/i386 (the machine's i386 libraries, else those in
# I386), WORK/random (256 MiB) and WORK/core (a gcore of a Python process at
# work: importing and computing, few zero pages; missing without gcore).
# The Python's pid is in $py while it runs, for the caller's EXIT trap.
# i386_code NAME CACHE prints the folder of Debian's i386 libraries that
# code is lifted from, fetched into CACHE once (bench/fetch_i386_code.sh).
i386_code() {
    local i386=$2/i386/unpacked
    [ -d "$i386" ] || "$(dirname "${BASH_SOURCE[0]}")/fetch_i386_code.sh" "$2/i386" >/dev/null 2>&1 || true
    if [ ! -d "$i386" ]; then
        echo "$1: no i386 libraries to lift (bench/fetch_i386_code.sh $2/i386)" >&2
        return 1
    fi
    echo "$i386"
}

make_real_hosts() {
    local work=$1 mib=$2 i386=$3
    find /usr/lib/x86_64-linux-gnu -name '*.so*' -type f -size +100k 2>/dev/null | sort |
        xargs cat 2>/dev/null | head -c $((mib << 20)) >"$work/so" || true
    if [ -d /usr/lib/i386-linux-gnu ]; then
        find /usr/lib/i386-linux-gnu -name '*.so*' -type f | sort | xargs cat >"$work/i386"
    else
        find "$i386" -name '*.so*' -type f | sort | xargs cat >"$work/i386"
    fi
    head -c $((256 << 20)) /dev/urandom >"$work/random"
    if command -v gcore >/dev/null && [ -x /usr/bin/python3 ]; then
        /usr/bin/python3 -c '
import json, re, collections, decimal, email.parser, sqlite3, asyncio, xml.dom.minidom, argparse
data = [{"n": i, "s": str(i) * 3, "f": i / 7} for i in range(300000)]
while True:
    text = json.dumps(data[:100000])
    words = collections.Counter(re.findall(r"[0-9]+", text))
    db = sqlite3.connect(":memory:")
    db.execute("create table t (a, b)")
    db.executemany("insert into t values (?, ?)", ((i, str(i)) for i in range(50000)))
    total = sum(decimal.Decimal(i) / 7 for i in range(20000))' &
        py=$!
        sleep 6
        gcore -o "$work/core" "$py" >/dev/null 2>&1 || true
        kill "$py" 2>/dev/null || true
        wait "$py" 2>/dev/null || true
        [ -f "$work/core.$py" ] && mv "$work/core.$py" "$work/core"
        py=
    fi
    if [ -s "$work/core" ]; then
        /usr/bin/python3 -c '
import sys
d = open(sys.argv[1], "rb").read()
pages = [d[i:i + 4096] for i in range(0, len(d), 4096)]
zero = sum(1 for p in pages if not p.strip(b"\0"))
print("core: %d MB, %.1f%% zero pages" % (len(d) // 1000000, 100 * zero / len(pages)))' "$work/core"
    fi
}
