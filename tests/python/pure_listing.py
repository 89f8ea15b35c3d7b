"""The listing in pure Python, from a dict of format strings: the tests'
independent reference, and the benchmark's plain way."""
import struct

NAMES = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"]

ROWS = {
    0: "nop\n", 1: "nop\n", 3: "vm_push 0x{v1:08x}\n", 4: "vm_push {r1}\n",
    5: "vm_movdata_mem_to_stack\n", 6: "vm_pop {r1}\n", 7: "vm_popad\n", 8: "vm_pushad\n",
    9: "vm_movdata_stack_to_mem\n", 10: "add vm_esp,4\n", 11: "vm_pushfd\n", 12: "vm_popfd\n",
    15: "mov {r1},0x{v1:08x}\n", 16: "mov {r1},[0x{v1:08x}]\n", 17: "mov [0x{v1:08x}],{r2}\n",
    18: "mov [0x{v1:08x}],0x{v2:08x}\n", 19: "mov [0x{v1:08x}],{r2}\n", 20: "mov {r1},[{r2}]\n",
    21: "mov {r1},[{r2}+0x{v2:08x}]\n", 22: "mov [{r1}],{r2}\n", 23: "mov [{r1}+0x{v1:08x}],{r2}\n",
    24: "cpuid\n", 25: "idiv {r1}\n", 26: "imul {r1}\n", 27: "int3\n", 28: "add {r1},0x{v1:08x}\n",
    29: "add {r1},{r2}\n", 30: "add {r1},[0x{v1:08x}]\n", 31: "add [0x{v1:08x}],{r1}\n",
    32: "xor {r1},0x{v1:08x}\n", 33: "xor {r1},{r2}\n", 34: "sub {r1},0x{v1:08x}\n",
    35: "sub {r1},{r2}\n",
}

FIELDS = struct.Struct("<16sBBBIBII")


def name(index):
    return NAMES[index] if index < 8 else f"badreg{index}"


def text(image, offset=0):
    code, kind, opcode, reg1, value1, reg2, value2, _ = FIELDS.unpack_from(image, offset)
    if kind == 4 or opcode == 13:
        count = value1 if value1 < 0x80000000 else 0
        return "here x86 codes:" + "".join(f"0x{b:02x} " for b in code[:min(count, 16)]) + "\n"
    row = ROWS.get(opcode)
    if row is None:
        return ""
    return row.format(r1=name(reg1), r2=name(reg2), v1=value1, v2=value2)


def listing(data, offsets=False):
    lines = []
    for at in range(0, len(data) - len(data) % 32, 32):
        line = text(data, at)
        if line:
            lines.append(f"{at:08x}: {line}" if offsets else line)
    return "".join(lines)
