#!/usr/bin/env python3
"""How closely vm_disasm --decode agrees with GNU objdump on real code.

The .text of a large binary is decoded as 32-bit x86 by objdump, cut at
objdump's instruction boundaries into native-code records of up to 16 bytes,
and listed with vm_disasm -d. Per record, the two instruction lists are
compared: counts, mnemonics and the sizes of memory operands ("byte ptr").
objdump's "(bad)" and vm_disasm's "db 0x.." both say "no instruction here"
and count as agreeing.

Usage: x86_agreement.py path/to/vm_disasm [BINARY]   (default: cmake's binary)
"""
import collections
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
SIZE = re.compile(r"\b(byte|word|dword|qword|tbyte|fword|xmmword|ymmword|zmmword|oword)\s+ptr\b")
# objdump spells a few mnemonics in ways of its own.
SAME = {"repz": "rep", "repe": "rep", "repnz": "repne", "data16": "", "addr16": ""}
# Names of one instruction, for the count "up to synonyms": condition codes
# (objdump's je, Zydis' jz) and string operations with an explicit size.
SYNONYMS = {"je": "jz", "jne": "jnz", "ja": "jnbe", "jae": "jnb", "jb": "jb", "jbe": "jbe",
            "jg": "jnle", "jge": "jnl", "jl": "jl", "jle": "jle", "jc": "jb", "jnc": "jnb",
            "jnae": "jb", "jna": "jbe", "jpe": "jp", "jpo": "jnp", "jnge": "jl", "jng": "jle",
            "sete": "setz", "setne": "setnz", "seta": "setnbe", "setae": "setnb",
            "setg": "setnle", "setge": "setnl", "cmove": "cmovz", "cmovne": "cmovnz",
            "cmova": "cmovnbe", "cmovae": "cmovnb", "cmovg": "cmovnle", "cmovge": "cmovnl"}


def objdump_instructions(text_path):
    listing = subprocess.run(
        ["objdump", "-D", "-w", "-b", "binary", "-m", "i386", "-M", "intel", text_path],
        capture_output=True, check=True, text=True).stdout
    for line in listing.splitlines():
        m = LINE.match(line)
        if m:
            yield int(m.group(1), 16), len(m.group(2).split()), m.group(3).strip()


def mnemonic(text):
    words = [SAME.get(w, w) for w in text.split()]
    words = [w for w in words if w]
    if not words or words[0] in ("(bad)", "db", ".byte"):
        return "(none)"
    # Prefixes travel with the mnemonic: "lock xadd", "rep stos".
    head = []
    for w in words:
        head.append(w)
        if w not in ("lock", "rep", "repne", "cs", "ds", "es", "fs", "gs", "ss", "bnd", "notrack"):
            break
    return " ".join(head)


def canonical(name):
    words = name.split()
    words[-1] = SYNONYMS.get(words[-1], words[-1])
    if words[-1] in ("stos", "lods", "movs", "scas", "cmps", "ins", "outs"):
        words[-1] += "?"
    elif re.fullmatch(r"(stos|lods|movs|scas|cmps|ins|outs)[bwd]", words[-1]):
        words[-1] = words[-1][:-1] + "?"
    return " ".join(words)


def sizes(text):
    return SIZE.findall(text.lower())


def main():
    vm_disasm = sys.argv[1]
    binary = sys.argv[2] if len(sys.argv) > 2 else shutil.which("cmake")
    with tempfile.TemporaryDirectory() as work:
        text_path = os.path.join(work, "text.bin")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", binary, text_path],
                       check=True)
        code = open(text_path, "rb").read()

        # Whole instructions, packed into records of at most 16 bytes.
        records, theirs, current, start, length = [], [], [], 0, 0
        for offset, size, text in objdump_instructions(text_path):
            if length + size > 16:
                records.append((start, length))
                theirs.append(current)
                current, start, length = [], offset, 0
            current.append(text)
            length += size
        if current:
            records.append((start, length))
            theirs.append(current)
        images = bytearray()
        for start, length in records:
            images += code[start:start + length].ljust(16, b"\0")
            images += bytes([4, 0, 0]) + struct.pack("<I", length) + bytes(9)
        records_path = os.path.join(work, "records.vm")
        open(records_path, "wb").write(images)

        listing = subprocess.run([vm_disasm, "-d", records_path], capture_output=True,
                                 check=True, text=True).stdout.splitlines()
        ours, current = [], None
        for line in listing:
            if line.startswith("here x86 codes:"):
                current = []
                ours.append(current)
            else:
                current.append(line.strip())

    count_theirs = sum(len(r) for r in theirs)
    count_ours = sum(len(r) for r in ours)
    same_count = mnemonics_same = synonyms_same = compared = sizes_same = with_memory = 0
    differences, size_differences = collections.Counter(), collections.Counter()
    for a, b in zip(theirs, ours):
        if len(a) != len(b):
            continue
        same_count += 1
        for x, y in zip(a, b):
            compared += 1
            if mnemonic(x) == mnemonic(y):
                mnemonics_same += 1
            if canonical(mnemonic(x)) == canonical(mnemonic(y)):
                synonyms_same += 1
            else:
                differences[(mnemonic(x), mnemonic(y))] += 1
            if sizes(x) or sizes(y):
                with_memory += 1
                if sizes(x) == sizes(y):
                    sizes_same += 1
                else:
                    size_differences[(x.split()[0], " ".join(sizes(x)), " ".join(sizes(y)))] += 1
    print(f"binary: {binary}, .text {len(code)} bytes, {len(records)} records")
    print(f"instructions: objdump {count_theirs}, vm_disasm {count_ours} "
          f"({100 * count_ours / count_theirs:.3f}%); records with the same count: "
          f"{same_count} of {len(records)} ({100 * same_count / len(records):.3f}%)")
    print(f"mnemonics agree: {mnemonics_same} of {compared} ({100 * mnemonics_same / compared:.3f}%)")
    print(f"mnemonics agree up to synonyms (je/jz, stos/stosb): {synonyms_same} of {compared} "
          f"({100 * synonyms_same / compared:.3f}%)")
    print(f"memory operand sizes agree: {sizes_same} of {with_memory} "
          f"({100 * sizes_same / max(with_memory, 1):.3f}%)")
    print("most frequent mnemonic differences beyond synonyms (objdump / vm_disasm):")
    for (x, y), n in differences.most_common(6):
        print(f"  {n:7d}  {x!r} / {y!r}")
    print("most frequent size differences (objdump mnemonic: objdump's sizes / vm_disasm's):")
    for (m, x, y), n in size_differences.most_common(6):
        print(f"  {n:7d}  {m}: {x!r} / {y!r}")


if __name__ == "__main__":
    main()
