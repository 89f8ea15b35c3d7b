// Cost of formatting one record, by kind of row.
#include <benchmark/benchmark.h>

#include "vm/listing.h"

namespace {

vm_instruction record(std::uint8_t kind, std::uint8_t opcode, std::uint32_t value1) {
    vm_instruction insn{};
    insn.kind = kind;
    insn.opcode = opcode;
    insn.reg1 = 1;
    insn.reg2 = 6;
    vm_store_le32(insn.value1, value1);
    vm_store_le32(insn.value2, 0x9abcdef0);
    return insn;
}

void format_one(benchmark::State& state, vm_instruction insn) {
    char buffer[vm_listing_buffer_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_vm_instruction(insn, buffer));
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(format_one, fixed_text, record(0, 9, 0));
BENCHMARK_CAPTURE(format_one, reg_value, record(0, 16, 0x2c8b0d00));
BENCHMARK_CAPTURE(format_one, reg_reg_value, record(0, 21, 0x2c8b0d00));
BENCHMARK_CAPTURE(format_one, native_16_bytes, record(4, 0, 16));
BENCHMARK_CAPTURE(format_one, silent, record(0, 200, 0));

}  // namespace
