// Cost of formatting one record, by kind of row.
#include <benchmark/benchmark.h>

#include <vector>

#include <vm_listing/listing.h>

namespace {

// Times the formatter on single records, one for each kind of row, and then in bulk over a
// generated mix. Each single-record case is built once here, with fixed registers and second
// value, and handed to format_one, so the cases differ only in kind, opcode and first value. The
// bulk case fills raw record images before its timed loop starts.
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
    char buffer[128];  // room for the fast path's stores: formatted in place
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

namespace {

// The bulk formatter over a uniform mix of operations, as vm_disasm lists a file.
void format_mixed_records(benchmark::State& state) {
    constexpr std::size_t count = 4096;
    std::vector<std::uint8_t> images(count * vm_instruction_size);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* r = images.data() + i * vm_instruction_size;
        // The seed is fixed, so each run formats the same bytes. The shift takes bits 16 to 23,
        // since the low bits of such a generator repeat after short periods.
        for (std::size_t b = 0; b < vm_instruction_size; ++b)
            r[b] = (seed = seed * 1103515245 + 12345) >> 16;
        r[16] = 0;
        // 256 is 7 * 36 + 4, so operations 0 to 3 come up slightly more often than the others.
        r[17] = static_cast<std::uint8_t>(r[17] % 36);
        r[18] &= 7;
        r[23] &= 7;
        // Operation 13 takes its byte count from value1, little-endian at offsets 19 to 22; this
        // holds it to 0 to 16.
        if (r[17] == 13) r[19] = r[19] % 17, r[20] = r[21] = r[22] = 0;
    }
    std::vector<char> out(count * vm_listing_max_length + vm_listing_line_size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(format_vm_records(images.data(), count, out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(format_mixed_records);

}  // namespace
