// Lists two records through the installed library: one formatted into an
// array, one printed.
#include <vm_listing/listing.h>

#include <cstdio>

int main() {
    vm_instruction insn{};
    insn.opcode = 16;
    insn.reg1 = 0;
    vm_store_le32(insn.value1, 0x2c8b0d00);
    char text[vm_listing_line_size];
    const std::size_t length = format_vm_instruction(insn, text);
    std::fwrite(text, 1, length, stdout);

    insn.opcode = 21;
    insn.reg2 = 6;
    vm_store_le32(insn.value2, 0x10);
    print_vm_instruction(insn);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
