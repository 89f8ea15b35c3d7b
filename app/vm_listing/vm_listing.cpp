// vm_listing: lists the built-in sample instruction and exits.
//
// It takes no options: arguments, environment and standard input are ignored.

#include <vm_listing/listing.h>
#include "common/tool_status.h"

int main() {
    report_oversized_writes();
    const vm_instruction sample_instruction = {
        .x86_code = {0x66, 0x3d, 0xa3, 0x88, 0x48, 0xb6, 0x21, 0xbe, 0xcd, 0x0c, 0x5c, 0x8d, 0x54,
                     0x12, 0x65, 0x90},
        .kind = 0x00,
        .opcode = 0x10,  // operation 16: mov reg,[addr]
        .reg1 = 0x00,    // eax
        .value1 = {0x00, 0x0d, 0x8b, 0x2c},
        .reg2 = 0x65,  // not a register; operation 16 does not read it
        .value2 = {0xe0, 0x58, 0xcc, 0xe4},
        .extra = {0xb5, 0x01, 0x85, 0x2f},
    };
    print_vm_instruction(sample_instruction);
    return finish_stdout("vm_listing");
}
