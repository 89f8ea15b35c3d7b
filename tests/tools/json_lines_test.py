#!/usr/bin/env python3
"""vm_disasm --json, checked by a real JSON parser: every line is one object
with the documented keys, one per record, and it agrees with the record's
bytes and with the text listing (-a, -d).

Usage: json_lines_test.py path/to/vm_disasm
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

KEYS = ["offset", "bytes", "kind", "opcode", "reg1", "value1", "reg2", "value2", "extra", "text"]


def records():
    rng = random.Random(12)
    out = bytearray()
    for opcode in range(40):
        out += bytes(16) + bytes([0, opcode, opcode % 9]) + struct.pack("<I", 0x1000 * opcode)
        out += bytes([5]) + struct.pack("<II", 0xDEADBEEF, 7)
    for i in range(3000):
        r = bytearray(rng.getrandbits(8) for _ in range(32))
        r[17] %= 40
        if i % 2:
            r[18] %= 8
            r[23] %= 8
        if i % 9 == 0:
            r[16] = 4
        out += r
    return bytes(out)


def run(vm_disasm, *args):
    result = subprocess.run([vm_disasm, *args], capture_output=True, check=False)
    if result.returncode != 0 or result.stderr:
        sys.exit(f"json_lines_test: {args}: status {result.returncode}: {result.stderr!r}")
    return result.stdout.decode("ascii")


def check(condition, what):
    if not condition:
        sys.exit(f"json_lines_test: {what}")


def main():
    vm_disasm = sys.argv[1]
    data = records()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "records.vm")
        with open(path, "wb") as f:
            f.write(data)
        count = len(data) // 32

        lines = run(vm_disasm, "--json", path).splitlines()
        texts = run(vm_disasm, "-a", path).splitlines()
        check(len(lines) == count and len(texts) == count, "one object per record")
        for i, line in enumerate(lines):
            obj = json.loads(line)
            check(list(obj) == KEYS, f"record {i}: keys {list(obj)}")
            r = data[32 * i : 32 * i + 32]
            check(obj["offset"] == 32 * i, f"record {i}: offset")
            check(obj["bytes"] == r.hex(), f"record {i}: bytes")
            v1, = struct.unpack_from("<I", r, 19)
            v2, extra = struct.unpack_from("<II", r, 24)
            fields = (r[16], r[17], r[18], v1, r[23], v2, extra)
            check(tuple(obj[k] for k in KEYS[2:9]) == fields, f"record {i}: fields")
            text = texts[i]
            expected = "" if text.startswith("(no text: operation ") else text
            check(obj["text"] == expected, f"record {i}: text {obj['text']!r} != {expected!r}")

        # Ranges and several inputs: offsets stay the input's, and no headers.
        ranged = run(vm_disasm, "--json", "-s", "0x100", "-n", "3", path, path).splitlines()
        check([json.loads(l)["offset"] for l in ranged] == [256, 288, 320] * 2, "ranges")

        # With --decode every object has an "x86" array, the decoded lines.
        probe = subprocess.run([vm_disasm, "-d", "-x", ""], capture_output=True, check=False)
        if probe.returncode == 2:
            print(f"json_lines_test: {count} records: ok (no x86 decoding in this build)")
            return
        decoded = run(vm_disasm, "--json", "-d", path).splitlines()
        listing = run(vm_disasm, "-a", "-d", "-b", path).splitlines()
        at = 0
        for i, line in enumerate(decoded):
            obj = json.loads(line)
            check(list(obj) == KEYS + ["x86", "x86_lengths"], f"record {i}: keys with --decode")
            at += 1  # the record's own line
            x86, lengths, places = [], [], []
            # With -b each x86 line is "+N: bytes   text", objdump's way.
            while at < len(listing) and listing[at].startswith("    "):
                place, rest = listing[at].strip().split(": ", 1)
                code, text = rest.split("   ", 1)
                places.append(int(place[1:], 16))
                lengths.append(len(code.split()))
                x86.append(text.strip())
                at += 1
            check(obj["x86"] == x86, f"record {i}: x86 {obj['x86']} != {x86}")
            check(obj["x86_lengths"] == lengths, f"record {i}: x86_lengths {obj['x86_lengths']}")
            check(places == [sum(lengths[:k]) for k in range(len(lengths))], f"record {i}: places")
            code = bytes.fromhex(obj["bytes"][:32])
            shown = [code[p:p + n].hex(" ") for p, n in zip(places, lengths)]
            check(" ".join(shown) == code[:sum(lengths)].hex(" "), f"record {i}: bytes")
    print(f"json_lines_test: {count} records: ok")


if __name__ == "__main__":
    main()
