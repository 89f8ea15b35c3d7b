// The listing's fixed texts and layouts, for a program that puts columns of
// its own around the bulk listing's text (vm_disasm does;
// format_vm_records_lines tells it where each line is): hex digits, the
// native-code header, the placeholder of a record without text, the bytes
// column and the offset column. Each has its one home here: the formatters,
// the fast paths, the assembler and vm_disasm all take them from here, so
// that they cannot differ. Whether a record has a line is vm_decode_record's
// (listing.h).
//
// Constants only, C++17.
#pragma once

#include <cstddef>

#include "listing.h"
#include "vm_instruction.h"

namespace vm_line_pieces {

/// Lower-case hex digits, by value.
inline constexpr char hex_digits[] = "0123456789abcdef";
/// A native-code line: this, then "0xNN " for each code byte listed.
inline constexpr char native_code_header[] = "here x86 codes:";
/// The longest line is a native-code record's of 16 bytes, with its line end.
static_assert(vm_listing_max_length ==
              sizeof native_code_header - 1 + 16 * sizeof "0x00 " - 16 + 1);
/// A register index without a name (8 to 255): this, then the index in decimal.
inline constexpr char bad_register_prefix[] = "badreg";
/// vm_disasm -a's line for a record without text: this, the operation
/// number in decimal, then ")".
inline constexpr char no_text_prefix[] = "(no text: operation ";
/// vm_disasm -b's bytes column: the record's bytes in hex, a space after
/// each field group, which ends at these byte offsets (x86_code, kind,
/// opcode, reg1, value1, reg2, value2, extra), then one more space.
inline constexpr unsigned char byte_group_ends[] = {16, 17, 18, 19, 23, 24, 28, 32};
static_assert(byte_group_ends[7] == sizeof(vm_instruction));
inline constexpr std::size_t byte_group_count = sizeof byte_group_ends;
/// The bytes column's length: two digits a byte, a space a group, one more.
inline constexpr std::size_t bytes_column_length =
    2 * sizeof(vm_instruction) + byte_group_count + 1;
/// The longest offset text with its ": ".
inline constexpr std::size_t max_offset_text = VM_LISTING_MAX_OFFSET_LENGTH;

}  // namespace vm_line_pieces
