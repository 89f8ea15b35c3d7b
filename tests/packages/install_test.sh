#!/bin/bash
# Installs a build into a temporary prefix, checks what went where, builds the
# consumer project against it with find_package (static and shared library)
# and the C program against the installed header and shared library, and runs
# them and the Python module. The Debian packages: package_test.sh.
# Usage: tests/packages/install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vm_listing bin/vm_disasm bin/vm_asm bin/vm_scan bin/vm_corpus share/man/man1/vm_corpus.1.gz share/man/man1/vm_asm.1.gz share/man/man1/vm_scan.1.gz share/man/man1/vm_listing.1.gz share/man/man1/vm_disasm.1.gz share/man/man3/vm_listing.3.gz \
         share/bash-completion/completions/vm_disasm share/bash-completion/completions/vm_asm \
         share/bash-completion/completions/vm_corpus \
         share/bash-completion/completions/vm_scan share/doc/vm-listing/vm_listing.schema.json \
         include/vm_listing/listing.h include/vm_listing/vm_instruction.h \
         include/vm_listing/operation_table.h include/vm_listing/vm_listing.h; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in libvm_listing.a libvm_listing.so libvm_listing.so.1 vm_listingConfig.cmake \
         vm_listingConfigVersion.cmake vm_listingTargets.cmake vm_listing.pc; do
    [ -n "$(find "$prefix" -name "$f")" ] || fail "missing $f"
done
installed_headers=$(cd "$prefix/include/vm_listing" && ls)
[ "$installed_headers" = "$(printf '%s\n' assembler.h line_pieces.h listing.h operation_table.h scan.h vm_instruction.h vm_listing.h x86_check.h)" ] ||
    fail "installed headers: $installed_headers"
so=$(find "$prefix" -name 'libvm_listing.so.1')
libdir=$(dirname "$so")
soname=$(readelf -d "$so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libvm_listing.so.1 ] || fail "SONAME $soname"
real=$(basename "$(readlink -f "$so")")
echo "shared library: $real, SONAME $soname"
sh "$here/../../packaging/check_symbols.sh" "$so" "$here/../../packaging/libvm-listing1.symbols" ||
    fail "the installed shared library does not export what its symbols file lists"
[ "$("$prefix/bin/vm_listing")" = "mov eax,[0x2c8b0d00]" ] || fail "installed vm_listing"
echo "installed files: ok"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
expected=$'mov eax,[0x2c8b0d00]\nmov eax,[esi+0x00000010]'
for consumer in consumer consumer_shared; do
    [ "$("$work/consumer/$consumer")" = "$expected" ] ||
        fail "$consumer output: $("$work/consumer/$consumer")"
done
readelf -d "$work/consumer/consumer_shared" | grep -q 'NEEDED.*libvm_listing.so.1' ||
    fail "consumer_shared does not use the shared library"
echo "consumer built with find_package(vm_listing), static and shared: ok"

# The C program, as a C user builds it: the installed header, the shared
# library through pkg-config, a strict C99 compiler.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags vm_listing) \
    "$here/../library/c_interface_test.c" -o "$work/c_interface_test" $(pkg-config --libs vm_listing) \
    -Wl,-rpath,"$libdir"
readelf -d "$work/c_interface_test" | grep -q 'NEEDED.*libvm_listing.so.1' ||
    fail "the C program does not use the shared library"
"$work/c_interface_test" || fail "the C program against the installed library"
echo "C program built with pkg-config against the installed header and shared library: ok"

# The Python module, from where it was installed, with its C extension
# installed beside it (which needs no library: it is linked with it).
package=$(dirname "$(find "$prefix" -path '*/vm_listing/__init__.py')")
[ -f "$package/py.typed" ] || fail "the Python module has no py.typed"
out=$(PYTHONPATH=$(dirname "$package") /usr/bin/python3 -c '
import importlib.metadata, os, vm_listing
assert importlib.metadata.version("vm_listing") == vm_listing.__version__
print(os.path.dirname(os.path.realpath(vm_listing._native.__file__)))
print(vm_listing.listing(vm_listing.assemble("int3")), end="")')
[ "$(sed -n 1p <<<"$out")" = "$(realpath "$package")" ] || fail "the module loaded its extension from $(sed -n 1p <<<"$out")"
[ "$(sed -n 2p <<<"$out")" = "int3" ] || fail "the installed module lists: $out"
echo "Python module from $(realpath --relative-to="$prefix" "$package"): ok"

# vm_corpus as installed (its launcher, not python3 -m), on a collection large
# enough for every path: with two workers and small pieces, and with the
# defaults (one worker a processor, pieces of 256 MiB).
# shellcheck source=tests/packages/corpus_scale.sh
. "$here/corpus_scale.sh"
corpus_assembly | "$prefix/bin/vm_asm" >"$work/code.vm"
corpus_collection "$work/corpus" "$work/code.vm"
corpus_scan_check "installed vm_corpus" "$work/corpus" "$corpus_piece" "-w 2 --piece-size 8M" \
    env -C "$work/corpus" "$prefix/bin/vm_corpus" || fail "installed vm_corpus"
corpus_scan_check "installed vm_corpus" "$work/corpus" $((256 << 20)) "" \
    env -C "$work/corpus" "$prefix/bin/vm_corpus" || fail "installed vm_corpus"
# And on a Dask cluster started apart, whose workers import the installed
# module: the same database.
if /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    PYTHONPATH=$(dirname "$package") /usr/bin/python3 -m distributed.cli.dask_scheduler \
        --host 127.0.0.1 --port "$port" --no-dashboard >"$work/scheduler.log" 2>&1 &
    scheduler=$!
    PYTHONPATH=$(dirname "$package") /usr/bin/python3 -m distributed.cli.dask_worker \
        "tcp://127.0.0.1:$port" --nworkers 3 --nthreads 1 --no-dashboard \
        --local-directory "$work/dask" >"$work/worker.log" 2>&1 &
    workers=$!
    trap 'kill $workers $scheduler 2>/dev/null || true; wait || true; rm -rf "$work"' EXIT
    /usr/bin/python3 -c "from distributed import Client; Client('tcp://127.0.0.1:$port', timeout=60).wait_for_workers(3, timeout=60)" ||
        fail "no Dask cluster for the installed vm_corpus"
    corpus_scan_check "installed vm_corpus on a cluster" "$work/corpus" "$corpus_piece" \
        "--scheduler tcp://127.0.0.1:$port --piece-size 8M" \
        env -C "$work/corpus" "$prefix/bin/vm_corpus" || fail "installed vm_corpus on a cluster"
    kill $workers $scheduler 2>/dev/null || true
    wait $workers $scheduler 2>/dev/null || true
fi
