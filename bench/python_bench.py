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
    small_per_record = a / 200_000
    print(f"listing() of 200,000 records: {a * 1e3:.1f} ms, pure Python {b * 1e3:.0f} ms: "
          f"{b / a:.0f} times faster (goal >= 50)")

    many = subprocess.run([make, "1000000"], capture_output=True, check=True).stdout
    times = []
    for _ in range(3):
        start = time.perf_counter()
        n = 0
        for r in vm_listing.records(many):
            n += r.opcode
        times.append(time.perf_counter() - start)
    per = statistics.median(times) / 1_000_000
    print(f"records() over 1,000,000 records: {per * 1e9:.0f} ns per record")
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
        with open(f.name, "rb") as data:
            big = data.read()
        text = len(vm_listing.listing(big)) >> 10
        # The cost per record on 16 times as many records as above.
        start = time.perf_counter()
        vm_listing.listing(big)
        per_big = (time.perf_counter() - start) / records
        print(f"listing() per record: {per_big * 1e9:.1f} ns on {records:,} records, "
              f"{small_per_record * 1e9:.1f} ns on 200,000: {per_big / small_per_record:.2f}"
              " (goal: flat)")
        print(f"listing() of an mmap of {records:,} records: peak {listed:,} KiB, {idle:,} KiB "
              f"without the call; input {size:,} KiB + text {text:,} KiB; beyond both "
              f"{listed - idle - size - text:+,} KiB (goal: a few MiB)")

if __name__ == "__main__":
    main()
