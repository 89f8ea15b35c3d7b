// The plain way to list records, to measure vm_disasm against: one printf per
// record, straight from the operation table's formats.
// Usage: baseline_lister [FILE]   (standard input without FILE)
#include <cstdio>
#include <cstring>

#include <vm_listing/listing.h>

namespace {

// Reads records in blocks, looks up each one's effective opcode in the operation table and prints
// it at once. The row's kind picks the path: native rows go through formats built once in main,
// text rows have their operands matched to the row's own printf format. Rows of other kinds, and
// opcodes beyond the table, print nothing. Here an index past the register names gives "?".
const char* reg(std::uint8_t index) {
    return index < vm_reg_count ? reg_names[index] : "?";
}

std::uint32_t value(const vm_instruction& insn, vm_operand op) {
    return op == vm_operand::value1 ? vm_value1(insn) : vm_value2(insn);
}

// "here x86 codes:" with n times "0x%02x ", for n = 0..16.
struct native_formats {
    // The prefix takes 15 characters, each "0x%02x " takes 7, then come the newline and the
    // terminator: 15 + 112 + 2 = 129 of the 130 bytes at n = 16.
    char text[17][16 + 16 * 7 + 2];
    native_formats() {
        for (int n = 0; n <= 16; ++n) {
            std::strcpy(text[n], "here x86 codes:");
            for (int i = 0; i < n; ++i)
                std::strcat(text[n], "0x%02x ");
            std::strcat(text[n], "\n");
        }
    }
};

void print_native(const vm_instruction& insn, const native_formats& formats) {
    const auto* c = insn.x86_code;
    // All 16 bytes are passed whatever the count: printf ignores arguments beyond those its format
    // consumes. The length must stay within 0 to 16 to index the formats.
    std::printf(formats.text[vm_native_code_length(insn)], c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
}

void print_row(const vm_instruction& insn, const vm_operation_row& row) {
    const vm_operand* a = row.args;
    auto is_reg = [](vm_operand op) { return op == vm_operand::reg1 || op == vm_operand::reg2; };
    // Anything but reg1 yields reg2 here, and value() likewise falls back to value2, so test with
    // is_reg before choosing between them.
    auto name = [&](vm_operand op) { return reg(op == vm_operand::reg1 ? insn.reg1 : insn.reg2); };
    // Each argument is passed as the type its conversion wants.
    const int count =
        (a[0] != vm_operand::none) + (a[1] != vm_operand::none) + (a[2] != vm_operand::none);
    switch (count) {
        case 0:
            std::printf(row.format, 0);
            break;
        case 1:
            if (is_reg(a[0]))
                std::printf(row.format, name(a[0]));
            else
                std::printf(row.format, value(insn, a[0]));
            break;
        case 2:
            if (is_reg(a[0]) && is_reg(a[1]))
                std::printf(row.format, name(a[0]), name(a[1]));
            else if (is_reg(a[0]))
                std::printf(row.format, name(a[0]), value(insn, a[1]));
            else if (is_reg(a[1]))
                std::printf(row.format, value(insn, a[0]), name(a[1]));
            else
                std::printf(row.format, value(insn, a[0]), value(insn, a[1]));
            break;
        default:
            if (is_reg(a[1]))  // reg, reg, value
                std::printf(row.format, name(a[0]), name(a[1]), value(insn, a[2]));
            else  // reg, value, reg
                std::printf(row.format, name(a[0]), value(insn, a[1]), name(a[2]));
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
    if (in == nullptr) return 1;
    const native_formats formats;
    static unsigned char buffer[64 * 1024];
    std::size_t n;
    // fread counts whole records only, so a partial record at the end of the input is dropped.
    while ((n = std::fread(buffer, vm_instruction_size, sizeof buffer / vm_instruction_size, in)) >
           0) {
        for (std::size_t i = 0; i < n; ++i) {
            const vm_instruction insn = vm_instruction_from_bytes(buffer + i * vm_instruction_size);
            const std::uint8_t opcode = vm_effective_opcode(insn);
            // This check must come before the table lookup, which has no bounds check of its own.
            if (opcode >= vm_operation_count) continue;
            const vm_operation_row& row = vm_operation_table[opcode];
            if (row.kind == vm_row_kind::native)
                print_native(insn, formats);
            else if (row.kind == vm_row_kind::text)
                print_row(insn, row);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
