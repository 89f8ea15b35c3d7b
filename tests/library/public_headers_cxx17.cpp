// The public headers compile as C++17 (this file is built with -std=c++17
// -Werror), the C header as C++ too, and they leave generic names free for
// their users.
#include <vm_listing/assembler.h>
#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include <vm_listing/operation_table.h>
#include <vm_listing/vm_instruction.h>
#include <vm_listing/vm_listing.h>
#include <vm_listing/x86_check.h>

// Names a user's program may well have of its own.
[[maybe_unused]] static int reg_count, rows, operand, row_kind, max_length, load_le32, put_hex32,
    has_listed_text, decoded_record, hex_digits_of_nibbles;

[[maybe_unused]] static std::size_t format_sample() {
    vm_instruction insn{};
    insn.opcode = 16;
    vm_store_le32(insn.value1, 0x2c8b0d00);
    char text[vm_listing_line_size];
    return format_vm_instruction(insn, text) + vm_listing_format(&insn, text, sizeof text);
}
