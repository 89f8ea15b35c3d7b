#!/bin/sh
# Makes memory dumps of real processes in DIR with gdb's gcore, as hosts for
# the scanner's false-run row: a Python that has imported and built things,
# and Node.js (a JIT) after some work; does nothing when DIR has them. A
# program that is not here is skipped, with a word.
#   bench/make_core_dumps.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
command -v gcore >/dev/null || { echo "make_core_dumps: no gcore (gdb): no dumps" >&2; exit 0; }
dump() {  # NAME COMMAND...
    name=$1; shift
    [ -s "$dir/$name.core" ] && return 0
    command -v "$1" >/dev/null || { echo "make_core_dumps: no $1: no $name dump" >&2; return 0; }
    "$@" &
    pid=$!
    sleep 3
    gcore -o "$dir/$name" "$pid" >/dev/null 2>&1 || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -f "$dir/$name.$pid" ] && mv "$dir/$name.$pid" "$dir/$name.core"
    return 0
}
dump python python3 -c '
import json, re, collections, decimal, email.parser, sqlite3, time
data = [{"n": i, "s": str(i) * 3, "f": i / 7} for i in range(200000)]
text = json.dumps(data)
words = collections.Counter(re.findall(r"[0-9]+", text))
db = sqlite3.connect(":memory:")
db.execute("create table t (a, b)")
db.executemany("insert into t values (?, ?)", ((i, str(i)) for i in range(100000)))
time.sleep(60)'
dump node node -e '
const a = [];
for (let i = 0; i < 300000; i++) a.push({n: i, s: "x" + i, f: () => i * 2});
const m = new Map(a.map(o => [o.s, o]));
let t = 0; for (const o of a) t += o.f();
setTimeout(() => {}, 60000);'
