#!/bin/bash
# pip installs the Python module offline into a virtual environment, its C
# extension built with this machine's compiler and linked with the library,
# so that it imports with no variable set and no library installed, and
# knows its own version; pip builds it with the package's own backend,
# leaving the source tree as it was. pip's vm_corpus,
# in a venv that sees Debian's Dask, scans a collection on a local cluster.
# Exit 77 (a skip) when this machine has no venv or pip for it.
# Usage: tests/packages/python_pip_test.sh PROJECT_DIR
set -euo pipefail
project=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "pip test: $*" >&2; exit 1; }

# A plain venv: pip with nothing but the standard library to build with,
# and no network.
/usr/bin/python3 -m venv "$work/venv" >/dev/null 2>&1 || { echo "no python3 venv"; exit 77; }
py=$work/venv/bin/python
"$py" -m pip --version >/dev/null 2>&1 || { echo "no pip in the venv"; exit 77; }
# What pip leaves in the source tree, but for the byte code Python caches
# beside the backend it imports from there (as for any module imported
# from a tree; git ignores it).
tree() {
    (cd "$project/python" && find . |
        grep -vxE '\./build_backend/__pycache__(/vm_listing_build\.[a-z0-9_-]+\.pyc)?' | sort)
}
before=$(tree)
"$py" -m pip install --no-index --quiet "$project/python" >"$work/pip.log" 2>&1 ||
    { cat "$work/pip.log" >&2; fail "pip install failed"; }
after=$(tree)
[ "$before" = "$after" ] || fail "pip left files in the source tree: $(diff <(echo "$before") <(echo "$after"))"
# Any other CPython here (pyenv's, say) installs it the same way.
for other in /root/.pyenv/versions/*/bin/python3 /usr/local/bin/python3; do
    [ -x "$other" ] && [ "$("$other" -c 'import sys; print(sys.version_info >= (3, 8))')" = True ] || continue
    "$other" -m venv "$work/other" >/dev/null 2>&1 || continue
    "$work/other/bin/python" -m pip install --no-index --quiet "$project/python" >"$work/pip.log" 2>&1 ||
        { cat "$work/pip.log" >&2; fail "pip install with $other failed"; }
    env -u VM_LISTING_LIBRARY "$work/other/bin/python" -c '
import vm_listing
(r,) = vm_listing.records(vm_listing.assemble("int3"), 64)
assert (r.offset, r.opcode, r.text) == (64, 27, "int3\n"), r' ||
        fail "the module pip installed with $other does not import"
    rm -rf "$work/other"
done
cd "$work"  # away from any vm_listing folder
# The extension needs no library beside it: libc and libm alone.
native=$("$py" -c 'import vm_listing._native as n; print(n.__file__)')
needed=$(readelf -d "$native" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libm.so.6 " ] || fail "the extension needs $needed"
out=$(env -u VM_LISTING_LIBRARY "$py" -c '
import importlib.metadata, vm_listing
assert vm_listing.__version__ == importlib.metadata.version("vm_listing"), vm_listing.__version__
print(vm_listing.listing(vm_listing.assemble("int3"), offsets=True, offset=32), end="")')
[ "$out" = "00000020: int3" ] || fail "the installed module lists: $out"
# The program that comes with it, on the venv's PATH.
"$work/venv/bin/vm_corpus" --version | grep -q "^vm_corpus (vm_listing)" ||
    fail "pip installed no working vm_corpus"
# pip's vm_corpus (pip's own script, not python3 -m) on a collection large
# enough for every path, on this machine's processors: in the venv, which
# has no Dask.
# shellcheck source=tests/packages/corpus_scale.sh
. "$here/corpus_scale.sh"
corpus_assembly | "$py" -c '
import sys, vm_listing
sys.stdout.buffer.write(vm_listing.assemble(sys.stdin.read()))' >"$work/code.vm"
corpus_collection "$work/corpus" "$work/code.vm"
! "$py" -c 'import distributed' 2>/dev/null || fail "the venv sees a Dask"
corpus_scan_check "pip's vm_corpus" "$work/corpus" "$corpus_piece" "-w 2 --piece-size 8M" \
    env -C "$work/corpus" "$work/venv/bin/vm_corpus" || fail "pip's vm_corpus"
echo "pip install of the module into a venv: ok, version $("$py" -c 'import importlib.metadata as m; print(m.version("vm_listing"))')"
