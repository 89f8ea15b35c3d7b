// Turns a `vm_instruction` into its assembly-like text.
//
// A VM operation is listed as one line from the operation table
// (operation_table.h), e.g. "mov eax,[0x2c8b0d00]\n". A native-code record
// (kind 4, or operation 13) is listed as "here x86 codes:" followed by
// "0x%02x " for each of its first `value1` code bytes, then "\n".
// Operations 2, 14 and 36 to 255 have no text: the listing is empty.
//
// Any record can be listed; no record makes the listing read outside the
// record or its tables:
//  - A register index of 8 or more, in a field that the row prints, is
//    printed as "badreg" followed by the index in decimal ("badreg101"):
//    one token, always the same for the same index, that no x86 register is
//    named.
//  - A native-code count (`value1`, as a signed 32-bit number) of 0 or less
//    lists no bytes; a count above 16 lists the 16 bytes of `x86_code`.
//
// The listing keeps no state: it may be called from any thread, on any
// records, in any order.
//
// Public header: C++17 and later. The C interface is vm_listing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "operation_table.h"
#include "vm_instruction.h"
#include "vm_listing.h"

/// Longest text that one record can produce, line end included, NUL not (a
/// native-code record listing all 16 bytes).
inline constexpr std::size_t vm_listing_max_length = VM_LISTING_MAX_LENGTH;

/// A buffer of this size always holds one record's text and its NUL.
inline constexpr std::size_t vm_listing_line_size = VM_LISTING_LINE_SIZE;
/// A buffer of this size always takes one record with its offset, of any width.
inline constexpr std::size_t vm_listing_offset_line_size = VM_LISTING_OFFSET_LINE_SIZE;

static_assert(VM_LISTING_RECORD_SIZE == vm_instruction_size);

/// The operation number that the listing uses: `vm_opcode_native` for a
/// native-code record (kind 4), `opcode` otherwise.
constexpr std::uint8_t vm_effective_opcode(const vm_instruction& insn) {
    return insn.kind == vm_kind_native ? vm_opcode_native : insn.opcode;
}

/// The same for a record's 32 bytes at `image`, of any alignment.
constexpr std::uint8_t vm_effective_opcode(const std::uint8_t* image) {
    return image[offsetof(vm_instruction, kind)] == vm_kind_native
               ? vm_opcode_native
               : image[offsetof(vm_instruction, opcode)];
}

/// Number of code bytes the native-code listing shows for a count `value1`:
/// taken as a signed 32-bit number and held to 0..16.
constexpr std::size_t vm_native_code_count(std::uint32_t value1) {
    const auto count = static_cast<std::int32_t>(value1);
    if (count <= 0) return 0;
    return count > static_cast<std::int32_t>(vm_x86_code_capacity)
               ? vm_x86_code_capacity
               : static_cast<std::size_t>(count);
}

/// Whether the listing has a line for operation `opcode` (as
/// `vm_effective_opcode` gives it): not a silent row, not past the table.
constexpr bool vm_operation_has_text(std::uint8_t opcode) {
    return opcode < vm_operation_count && vm_operation_table[opcode].kind != vm_row_kind::silent;
}

/// A record as everything that reads records takes it (the listing, the
/// assembler, the scanner, vm_disasm's forms), so that the rules of kind 4
/// and of operations without text live in one place. Any record decodes.
struct vm_decoded_record {
    /// The operation listed: `vm_opcode_native` for kind 4, `opcode` otherwise.
    std::uint8_t opcode;
    /// Its row in `vm_operation_table`; null for 36 to 255.
    const vm_operation_row* row;
    /// Whether the listing has a line for it (not a silent row, not past the table).
    bool has_text;
    /// Whether it is listed as native code (kind 4, or operation 13).
    bool is_native;
    /// Code bytes its line shows: `vm_native_code_count(value1)` for native
    /// code, 0 otherwise.
    std::size_t native_count;
};

/// Decodes the record's 32 bytes at `image`, of any alignment.
constexpr vm_decoded_record vm_decode_record(const std::uint8_t* image) {
    const std::uint8_t opcode = vm_effective_opcode(image);
    const vm_operation_row* row =
        opcode < vm_operation_count ? &vm_operation_table[opcode] : nullptr;
    const bool is_native = opcode == vm_opcode_native;
    return {opcode, row, vm_operation_has_text(opcode), is_native,
            is_native ? vm_native_code_count(vm_load_le32(image + offsetof(vm_instruction, value1)))
                      : 0};
}

/// The same for a record.
inline vm_decoded_record vm_decode_record(const vm_instruction& insn) {
    return vm_decode_record(reinterpret_cast<const std::uint8_t*>(&insn));
}

/// Whether the record is listed as native code (kind 4, or operation 13).
constexpr bool vm_is_native_code(const vm_instruction& insn) {
    return vm_effective_opcode(insn) == vm_opcode_native;
}

/// Number of code bytes the native-code listing shows for `insn`.
constexpr std::size_t vm_native_code_length(const vm_instruction& insn) {
    return vm_native_code_count(vm_value1(insn));
}

// Buffers follow snprintf's rules: `size` is the size of `out`; nothing is
// written at or past out[size]; when size > 0 the text is followed by a NUL;
// with size 0, `out` may be null and nothing is written.

/// Writes the text of `insn` to `out` and returns the text's full length, as
/// snprintf does: 0 when the operation has no text, never more than
/// `vm_listing_max_length`. The text was cut if the result is `size` or more.
VM_LISTING_API std::size_t format_vm_instruction(const vm_instruction& insn, char* out,
                                                 std::size_t size) noexcept;

/// The same into an array that always holds the whole text (at least
/// `vm_listing_line_size` chars); a shorter array does not compile.
template <std::size_t Size, typename = std::enable_if_t<(Size >= vm_listing_line_size)>>
std::size_t format_vm_instruction(const vm_instruction& insn, char (&out)[Size]) noexcept {
    return format_vm_instruction(insn, out, Size);
}

/// The same for the 32-byte record image at `image`, at any alignment (a record
/// in a file buffer), read in place.
VM_LISTING_API std::size_t format_vm_record(const void* image, char* out,
                                            std::size_t size) noexcept;

/// What `format_vm_records` listed.
struct vm_records_listed {
    std::size_t records;  ///< records listed, those without text included
    std::size_t length;   ///< length of their text, without the NUL
};

/// Lists `count` record images lying back to back at `images` (any alignment),
/// in order, into `out`: whole lines only, never a cut one, then a NUL (when
/// size > 0). The same text as `format_vm_record` on each, in fewer steps.
/// List the rest with another call: a buffer of `vm_listing_line_size` chars
/// or more always takes at least one record.
VM_LISTING_API vm_records_listed format_vm_records(const void* images, std::size_t count, char* out,
                                                   std::size_t size) noexcept;

/// The same, and where each record's line is: `line_lengths[i]` is the
/// length of the i-th listed record's line, its line end included, or 0 for
/// a record without text (no line), so that a caller that puts columns of
/// its own around the lines (vm_disasm -a -b) finds them without reading the
/// text. `line_lengths` holds `count` entries; those past the records
/// listed are left undefined.
VM_LISTING_API vm_records_listed format_vm_records_lines(const void* images, std::size_t count,
                                                         char* out, std::size_t size,
                                                         std::uint8_t* line_lengths) noexcept;

/// The same with each line started by its record's byte offset as vm_disasm
/// -o shows it ("00000020: ", more digits only past 4 GiB), counting from
/// `first_offset` for the first image. Records without text take no line.
/// A buffer of `vm_listing_offset_line_size` chars or more always takes at
/// least one record.
VM_LISTING_API vm_records_listed format_vm_records_with_offsets(const void* images,
                                                                std::size_t count,
                                                                std::uint64_t first_offset,
                                                                char* out,
                                                                std::size_t size) noexcept;

/// Writes the text of `insn` to standard output. Write errors are left for the
/// caller to find on `stdout` (ferror/fflush).
VM_LISTING_API void print_vm_instruction(const vm_instruction& insn);
