#!/usr/bin/env python3
"""vm_listing.listing() against the same listing in pure Python (a dict of
format strings), side by side in one run, on the benchmark's 200,000 records;
the time per record of iterating vm_listing.records() over 1,000,000; and
listing()'s peak memory on an mmap of 3,200,000 records against the input
and the text (a child process each, so that the peaks are their own).

Usage: PYTHONPATH=build/default/python bench/python_bench.py build/default/bench/make_bench_records
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
import pure_listing  # noqa: E402
import vm_listing  # noqa: E402


def main():
    make = sys.argv[1]
    data = subprocess.run([make, "200000"], capture_output=True, check=True).stdout
    assert vm_listing.listing(data) == pure_listing.listing(data)
    ours, theirs = [], []
    for _ in range(7):  # taking turns, so that both see the same machine
        start = time.perf_counter()
        vm_listing.listing(data)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        pure_listing.listing(data)
        theirs.append(time.perf_counter() - start)
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"listing() of 200,000 records: {a * 1e3:.1f} ms, pure Python {b * 1e3:.0f} ms: "
          f"{b / a:.0f} times faster (goal >= 50)")

    many = subprocess.run([make, "1000000"], capture_output=True, check=True).stdout
    fields = struct.Struct("<16sBBBIBII")

    def ours_one():
        n = 0
        for r in vm_listing.records(many):
            n += r.opcode

    def struct_one():
        n = 0
        for t in fields.iter_unpack(many):
            n += t[2]

    def ours_six():
        n = 0
        for r in vm_listing.records(many):
            n += r.kind + r.opcode + r.reg1 + r.value1 + r.reg2 + r.value2

    def struct_six():
        n = 0
        for t in fields.iter_unpack(many):
            n += t[1] + t[2] + t[3] + t[4] + t[5] + t[6]

    def array_six():
        a = vm_listing.as_array(many)
        int(a["kind"].sum()) + int(a["opcode"].sum()) + int(a["reg1"].sum()) + int(
            a["value1"].sum()) + int(a["reg2"].sum()) + int(a["value2"].sum())

    runs = [ours_one, struct_one, ours_six, struct_six]
    try:
        import numpy  # noqa: F401
        runs.append(array_six)
    except ImportError:
        pass
    times = {f: [] for f in runs}
    for _ in range(5):  # taking turns
        for f in runs:
            start = time.perf_counter()
            f()
            times[f].append(time.perf_counter() - start)
    per = {f: statistics.median(t) / 1_000_000 for f, t in times.items()}
    print(f"records() reading .opcode: {per[ours_one] * 1e9:.0f} ns per record, a struct.iter_unpack"
          f" loop {per[struct_one] * 1e9:.0f} ns: {per[ours_one] / per[struct_one]:.2f} times"
          " (goal <= 1)")
    print(f"records() reading six fields: {per[ours_six] * 1e9:.0f} ns per record, struct "
          f"{per[struct_six] * 1e9:.0f} ns: {per[ours_six] / per[struct_six]:.2f} times (goal <= 1)")
    if array_six in per:
        print(f"as_array() summing six fields: {per[array_six] * 1e9:.1f} ns per record: "
              f"{per[struct_six] / per[array_six]:.0f} times faster than the struct loop")
    # records() with .text against a pure-Python struct loop that formats
    # the text, taking turns.
    part = many[:32 * 200_000]
    ours, theirs = [], []
    for _ in range(5):
        start = time.perf_counter()
        for r in vm_listing.records(part):
            r.text
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        for at in range(0, len(part), 32):
            pure_listing.text(part, at)
        theirs.append(time.perf_counter() - start)
    a, b = statistics.median(ours) / 200_000, statistics.median(theirs) / 200_000
    print(f"records() with .text: {a * 1e9:.0f} ns per record, a pure-Python loop {b * 1e9:.0f} ns:"
          f" {b / a:.1f} times faster (goal >= 2)")

    records = 3_200_000
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run([make, str(records)], stdout=f, check=True)
        child = ("import mmap, sys, vm_listing\n"
                 "f = open(sys.argv[1], 'rb')\n"
                 "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                 "if sys.argv[2] == 'list': vm_listing.listing(m)\n")
        peak_rss = os.path.join(os.path.dirname(make), "peak_rss")

        def peak(what):
            run = subprocess.run([peak_rss, sys.executable, "-c", child, f.name, what],
                                 capture_output=True, check=True, text=True)
            return int(run.stderr.split("peak_rss_kib ")[1].split()[0])

        idle, listed = peak("none"), peak("list")
        size = os.path.getsize(f.name) >> 10
        with open(f.name, "rb") as source:
            big = source.read()
        text = len(vm_listing.listing(big)) >> 10
        print(f"listing() of an mmap of {records:,} records: peak {listed:,} KiB, {idle:,} KiB "
              f"without the call; input {size:,} KiB + text {text:,} KiB; beyond both "
              f"{listed - idle - size - text:+,} KiB (goal: a few MiB)")
    # The cost a record on 10M records against 200,000, taking turns.
    huge = subprocess.run([make, "10000000"], capture_output=True, check=True).stdout
    small, large = [], []
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(10):
            vm_listing.listing(data)
        small.append((time.perf_counter() - start) / 10)
        start = time.perf_counter()
        vm_listing.listing(huge)
        large.append(time.perf_counter() - start)
    a, b = statistics.median(small) / 200_000, statistics.median(large) / 10_000_000
    print(f"listing() per record: {b * 1e9:.1f} ns on 10,000,000 records, {a * 1e9:.1f} ns on "
          f"200,000: {b / a:.2f} (goal <= 1.2)")

if __name__ == "__main__":
    main()
