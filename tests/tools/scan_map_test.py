#!/usr/bin/env python3
"""vm_scan --map, read back by an XML parser: an SVG document with a strip
per input, a shaded rectangle per run at the run's place (the runs of
vm_scan's own report), an entropy band, and a scale; names of any bytes
give valid XML, what XML cannot carry shown as escapes; the map's file is replaced whole, keeping its mode, never
when it is an input. Renders with rsvg-convert when that is there.

Usage: scan_map_test.py path/to/vm_scan path/to/vm_asm
"""
import json
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

vm_scan, vm_asm = sys.argv[1:3]
SVG = "{http://www.w3.org/2000/svg}"
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def renders(picture):
    """rsvg-convert, when it is there, makes a PNG of the picture."""
    if shutil.which("rsvg-convert"):
        png = subprocess.run(["rsvg-convert", picture], capture_output=True, check=False)
        expect(png.returncode == 0 and png.stdout.startswith(b"\x89PNG"),
               f"rsvg-convert {os.path.basename(picture)}: {png.stderr!r}")


def scan(*args, stdin=None):
    return subprocess.run([vm_scan, *args], input=stdin, capture_output=True, check=False)


LINES = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
         "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
         "here x86 codes:0x8b 0xc0", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]
code = subprocess.run([vm_asm], input="\n".join(LINES * 3).encode(), capture_output=True,
                      check=True).stdout
rng = random.Random(4)
data = bytearray()
for i in range(12):
    data += rng.randbytes(rng.randrange(150000, 300000)) if i % 2 \
        else bytes(rng.randrange(150000, 300000))
    data += code

with tempfile.TemporaryDirectory() as work:
    dump = os.path.join(work, "dump.bin")
    odd = os.path.join(work, "odd\xff\x01<&>.bin".encode("utf-8", "surrogateescape")
                       .decode("utf-8", "surrogateescape"))
    # U+FFFE and U+FFFF are well-formed UTF-8 that XML 1.0 forbids; 0xff is
    # no UTF-8 at all.
    nonchar = os.path.join(work, os.fsdecode("not\ufffe\uffff\x7f".encode() + b"\xff.bin"))
    with open(dump, "wb") as f:
        f.write(data)
    for name in (odd, nonchar):
        with open(os.fsencode(name), "wb") as f:
            f.write(bytes(5000) + code)
    picture = os.path.join(work, "map.svg")

    report = scan("--json", dump, odd, nonchar)
    expect(report.returncode == 0, f"vm_scan --json: {report.stderr!r}")
    runs = [json.loads(line) for line in report.stdout.decode().splitlines()]
    drawn = scan("--map", picture, dump, odd, nonchar)
    expect(drawn.returncode == 0 and drawn.stderr == b"", f"vm_scan --map: {drawn.stderr!r}")
    root = ET.parse(picture).getroot()
    expect(root.tag == SVG + "svg", f"root is {root.tag}")
    renders(picture)
    inputs = root.findall(f"{SVG}g[@class='input']")
    expect(len(inputs) == 3, f"{len(inputs)} strips for 3 inputs")
    # A name as a shell reads it back: quoted where it holds what is no text.
    shown = (dump, f"$'{work}/odd\xff\\x01<&>.bin'",
             f"$'{work}/not\\xef\\xbf\\xbe\\xef\\xbf\\xbf\\x7f\\xff.bin'")
    for g, name, want in zip(inputs, (dump, odd, nonchar), shown):
        title = g.find(f"{SVG}text[@class='name']").text
        expect(title.startswith(want + " \u2014 "), f"strip named {title!r}, not {want!r}")
        strip = g.find(f"{SVG}rect[@class='strip']")
        x0, width = float(strip.get("x")), float(strip.get("width"))
        size = os.path.getsize(os.fsencode(name))
        expected = [r for r in runs if r["file"] == name]
        rects = g.findall(f"{SVG}rect[@class='run']")
        expect(len(rects) == len(expected), f"{len(rects)} runs drawn, {len(expected)} found")
        for rect, run in zip(rects, expected):
            want = f"0x{run['offset']:x}: {run['records']} records, score {run['score']:.1f}"
            expect(rect.find(f"{SVG}title").text == want, f"{rect.find(f'{SVG}title').text!r}")
            x = float(rect.get("x"))
            expect(abs(x - (x0 + width * run["offset"] / size)) < 0.2, f"run at x {x}")
            expect(rect.get("fill", "").startswith("#"), "a run without a shade")
        band = g.find(f"{SVG}rect[@class='band']")
        line = g.find(f"{SVG}polyline[@class='entropy']")
        ys = [float(p.split(",")[1]) for p in line.get("points").split()]
        top, bottom = float(band.get("y")), float(band.get("y")) + float(band.get("height"))
        expect(ys and all(top - 0.01 <= y <= bottom + 0.01 for y in ys), "entropy off its band")
        expect(len(g.findall(f"{SVG}text[@class='tick']")) >= 3, "no scale")
    # Zeros and random bytes alternate: the band shows both.
    ys = [float(p.split(",")[1]) for p in inputs[0].find(f"{SVG}polyline").get("points").split()]
    expect(max(ys) - min(ys) > 30, "the entropy band is flat over zeros and random bytes")

    # A pipe draws the runs a file does.
    piped = os.path.join(work, "piped.svg")
    expect(scan("--map", piped, "-", stdin=bytes(data)).returncode == 0, "--map on a pipe")
    titles = [t.text for t in ET.parse(piped).getroot().iter(f"{SVG}title")][1:]
    expect(titles == [r.find(f"{SVG}title").text for r in inputs[0].findall(f"{SVG}rect")
                      if r.get("class") == "run"], "a pipe's map differs from the file's")

    # An existing map is replaced whole, its mode kept; an input never is.
    os.chmod(picture, 0o640)
    expect(scan("--map", picture, dump).returncode == 0, "replacing a map")
    expect(stat.S_IMODE(os.stat(picture).st_mode) == 0o640, "the map's mode was not kept")
    before = open(dump, "rb").read()
    same = scan("--map", dump, dump)
    expect(same.returncode == 2 and b"also an input" in same.stderr, f"{same.stderr!r}")
    expect(open(dump, "rb").read() == before, "the input was replaced by its map")
    missing = scan("--map", os.path.join(work, "no", "map.svg"), dump)
    expect(missing.returncode == 1 and b"No such file or directory" in missing.stderr,
           f"a map in a missing directory: {missing.returncode} {missing.stderr!r}")
    expect(sorted(os.listdir(work)) == sorted(["dump.bin", os.path.basename(odd),
                                                os.path.basename(nonchar), "map.svg",
                                                "piped.svg"]), f"left: {os.listdir(work)}")

    renders(picture)

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("vm_scan --map draws what it finds, as valid SVG")
sys.exit(1 if failures else 0)
