#!/usr/bin/env python3
"""Every JSON line that vm_disasm and vm_scan write, in each of their JSON
forms, against the installed schema (doc/vm_listing.schema.json): valid,
with no key the schema lacks, and keys in the schema's order.

Usage: json_schema_test.py SCHEMA path/to/vm_disasm path/to/vm_scan
Exits 77 (skipped) without python3-jsonschema.
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("skipped: no jsonschema (python3-jsonschema)")
    sys.exit(77)

schema_path, vm_disasm, vm_scan = sys.argv[1:4]
with open(schema_path, encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
failures = []


def validator(kind):
    return jsonschema.Draft202012Validator({**SCHEMA, "oneOf": [{"$ref": f"#/$defs/{kind}"}]})


def records(rng):
    out = bytearray()
    for opcode in range(40):  # every operation, and past the table
        out += bytes(16) + bytes([0, opcode, opcode % 9]) + struct.pack("<I", 0x1000 * opcode)
        out += bytes([5]) + struct.pack("<II", 0xFFFFFFFF, 7)
    for count in (0, 1, 2, 16, 17, 0xFFFFFFFF):  # native code of every count
        out += bytes.fromhex("8bc0fe07ff") + bytes(11) + bytes([4, 0, 0])
        out += struct.pack("<I", count) + bytes(9)
    out += bytes(rng.getrandbits(8) for _ in range(32 * 500))
    return bytes(out)


def code(rng):
    """VM code among random bytes, for vm_scan to find."""
    lines = ["mov ecx,0x00401000", "vm_push edx", "add esi,edi", "xor eax,0x0000002a",
             "mov [ebx+0x00000010],ecx", "vm_pop edi", "sub edx,esi", "mov eax,[0x00402000]",
             "here x86 codes:0x8b 0xc0", "idiv ebx", "vm_pushad", "add ecx,[0x00403000]"]
    text = "\n".join(lines * 3).encode()
    run = subprocess.run([vm_disasm.replace("vm_disasm", "vm_asm")], input=text,
                         capture_output=True, check=True).stdout
    return b"".join(bytes(rng.getrandbits(8) for _ in range(300)) + run for _ in range(5))


def elf_around(body):
    """A 64-bit ELF file: `body` at 0x1000, its first half in a PT_LOAD
    segment and the section .text, the rest in the section .comment."""
    names = b"\0.text\0.comment\0.shstrtab\0"
    names_at = 0x1000 + len(body)
    shoff = (names_at + len(names) + 7) & ~7
    half = len(body) // 2
    head = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    head += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x401000, 64, shoff, 0, 64, 56, 1, 64, 4, 3)
    head += struct.pack("<IIQQQQQQ", 1, 5, 0x1000, 0x401000, 0x401000, half, half, 0x1000)
    out = bytearray(head.ljust(0x1000, b"\0") + body + names)
    out += bytes(shoff - len(out))
    out += bytes(64)
    for name, kind, address, offset, size in ((1, 1, 0x401000, 0x1000, half),
                                              (7, 1, 0, 0x1000 + half, len(body) - half),
                                              (16, 3, 0, names_at, len(names))):
        out += struct.pack("<IIQQQQIIQQ", name, kind, 0, address, offset, size, 0, 0, 1, 0)
    return bytes(out)


def check(kind, args, minimum=1):
    result = subprocess.run(args, capture_output=True, check=False)
    if result.returncode == 2 and b"has no x86 decoding" in result.stderr:
        print("not checked (a build without the decoder):", " ".join(args[1:]))
        return
    if result.returncode != 0:
        failures.append(f"{args}: status {result.returncode}: {result.stderr!r}")
        return
    lines = result.stdout.decode("utf-8").splitlines()
    if len(lines) < minimum:
        failures.append(f"{args}: {len(lines)} lines, expected {minimum} or more")
    order = list(SCHEMA["$defs"][kind]["properties"])
    v = validator(kind)
    for line in lines:
        pairs = json.loads(line, object_pairs_hook=list)
        keys = [k for k, _ in pairs]
        if keys != [k for k in order if k in keys]:
            failures.append(f"{args}: keys out of the schema's order: {keys}")
        errors = list(v.iter_errors(json.loads(line)))
        if errors:
            failures.append(f"{args}: {errors[0].message}: {line[:200]}")
            return


rng = random.Random(5)
with tempfile.TemporaryDirectory() as work:
    listed, found = os.path.join(work, "records.vm"), os.path.join(work, "dump.bin")
    with open(listed, "wb") as f:
        f.write(records(rng))
    held = code(rng)  # in this process's memory too, for --pid
    with open(found, "wb") as f:
        f.write(held)
    program = os.path.join(work, "program")
    with open(program, "wb") as f:
        f.write(elf_around(code(rng)))
    check("record", [vm_disasm, "--json", listed], 500)
    check("record", [vm_disasm, "--json", "-a", "-s", "0x20", listed], 500)
    check("record", [vm_disasm, "--json", "-d", listed], 500)
    check("record", [vm_disasm, "--json", "-d", listed, listed], 1000)
    check("run", [vm_scan, "--json", found], 5)
    check("run", [vm_scan, "--json", "--list", found], 5)
    check("run", [vm_scan, "--json", "--list", found, listed, found], 10)
    check("run", [vm_scan, "--json", "--list", program, found], 10)
    check("run", [vm_scan, "--json", "--list", "--pid", str(os.getpid())], 1)

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("every JSON line of vm_disasm and vm_scan holds to the schema")
sys.exit(1 if failures else 0)
