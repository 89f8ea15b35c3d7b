// Writes N records to stdout with a uniform mix of operations: every operation
// number 0 to 35 equally often, valid registers, native counts 0 to 16 (half
// of the native records by kind 4, half by operation 13). With --any, records
// of any bytes instead, held to operation numbers below 40 three times in
// four, so that they reach every row with any register index and count.
// With --distinct, VM code of few bytes that vm_scan finds as one run from
// end to end: operations with their fields all different, every third
// record native code ("mov eax,REG"), possible records at most phases.
// Deterministic.
// Usage: make_bench_records N [--any | --distinct] > records
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <vm_listing/vm_instruction.h>

int main(int argc, char** argv) {
    const unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    std::mt19937 random(20261222);
    // Written 1 MiB at a time, as cp or a compiler writes a file, rather than
    // stdio's 4 KiB: how the page cache holds the file changes the cost of
    // reading it back (5 to 10% of vm_disasm's time on 200,000 records here).
    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const bool any = argc > 2 && std::strcmp(argv[2], "--any") == 0;
    const bool distinct = argc > 2 && std::strcmp(argv[2], "--distinct") == 0;
    for (unsigned long long i = 0; i < count; ++i) {
        vm_instruction insn;
        if (distinct) {
            static const std::uint8_t ops[] = {15, 16, 21, 23, 29, 33, 35, 28, 20, 22, 30, 32};
            insn = {};
            if (i % 3 == 2) {
                insn.x86_code[0] = 0x8b;
                insn.x86_code[1] = static_cast<std::uint8_t>(0xc0 + i % 8);
                insn.kind = vm_kind_native;
                vm_store_le32(insn.value1, 2);
            } else {
                insn.opcode = ops[i % sizeof ops];
                insn.reg1 = static_cast<std::uint8_t>(1 + i % 7);
                insn.reg2 = static_cast<std::uint8_t>(1 + (i * 3) % 7);
                const auto v = static_cast<std::uint32_t>(0x00401000u + i * 7919);
                vm_store_le32(insn.value1, v);
                vm_store_le32(insn.value2, v);
            }
            if (std::fwrite(&insn, sizeof insn, 1, stdout) != 1) return 1;
            continue;
        }
        if (any) {
            std::uint8_t image[sizeof insn];
            for (auto& b : image)
                b = static_cast<std::uint8_t>(random());
            if (i % 4 != 0) image[offsetof(vm_instruction, opcode)] %= 40;
            if (std::fwrite(image, sizeof image, 1, stdout) != 1) return 1;
            continue;
        }
        for (auto& b : insn.x86_code)
            b = static_cast<std::uint8_t>(random());
        const auto opcode = static_cast<std::uint8_t>(i % 36);
        insn.kind = opcode == 13 && random() % 2 == 0 ? vm_kind_native : 0;
        insn.opcode = insn.kind == vm_kind_native ? static_cast<std::uint8_t>(random()) : opcode;
        insn.reg1 = static_cast<std::uint8_t>(random() % 8);
        insn.reg2 = static_cast<std::uint8_t>(random() % 8);
        vm_store_le32(insn.value1, opcode == 13 ? random() % 17 : random());
        vm_store_le32(insn.value2, random());
        vm_store_le32(insn.extra, random());
        if (std::fwrite(&insn, sizeof insn, 1, stdout) != 1) return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
