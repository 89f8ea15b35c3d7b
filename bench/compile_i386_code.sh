#!/bin/bash
# Compiles C and C++ found on this machine (this project's own sources and
# the examples Debian ships with its -dev packages) for i386 at every
# optimisation level, into DIR/O0 ... DIR/Os, as compiler output to lift for
# the scanner's benchmarks: C++ with templates and exceptions, and C, beside
# the hand-written assembly and the libraries of bench/fetch_i386_code.sh.
# Files that do not build for i386 here are left out; does nothing when DIR
# is complete. Needs gcc-multilib and g++-multilib (Debian's).
#   bench/compile_i386_code.sh DIR
set -u
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$dir/.complete" ] && exit 0
if ! echo 'int main(void){return 0;}' | gcc -m32 -x c -c -o /dev/null - 2>/dev/null; then
    echo "compile_i386_code: gcc cannot build for i386 (apt-get install g++-multilib)" >&2
    exit 1
fi
c_sources=$(find /usr/share/doc/*/examples -name '*.c' 2>/dev/null | sort)
cxx_sources=$(find "$root/vm/src" "$root/app" -name '*.cpp' | sort)
for level in 0 1 2 3 s; do
    out=$dir/O$level
    mkdir -p "$out"
    n=0
    for f in $c_sources; do
        gcc -m32 -O$level -w -c "$f" -o "$out/c$n.o" 2>/dev/null || rm -f "$out/c$n.o"
        n=$((n + 1))
    done
    for f in $cxx_sources; do
        g++ -m32 -std=c++20 -O$level -w -I"$root/vm/include" -I"$root/vm/src" -I"$root/app" \
            -c "$f" -o "$out/cxx$n.o" 2>/dev/null || rm -f "$out/cxx$n.o"
        n=$((n + 1))
    done
    echo "O$level: $(find "$out" -name '*.o' | wc -l) objects"
done
touch "$dir/.complete"
