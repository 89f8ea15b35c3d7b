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
#pragma once

#include <cstddef>
#include <cstdint>

#include "operation_table.h"
#include "vm_instruction.h"

/// Longest text that one record can produce, line end included (a native-code
/// record listing all 16 bytes).
inline constexpr std::size_t vm_listing_max_length = 15 + 16 * 5 + 1;

/// Size of the buffer that `format_vm_instruction` needs. It is larger than the
/// longest text because the formatter copies in fixed-size blocks; bytes past the
/// returned length are scratch.
inline constexpr std::size_t vm_listing_buffer_size = 128;
static_assert(vm_listing_buffer_size > vm_listing_max_length);

/// The operation number that the listing uses: `vm_opcode_native` for a
/// native-code record (kind 4), `opcode` otherwise.
constexpr std::uint8_t vm_effective_opcode(const vm_instruction& insn) {
    return insn.kind == vm_kind_native ? vm_opcode_native : insn.opcode;
}

/// Whether the record is listed as native code (kind 4, or operation 13).
constexpr bool vm_is_native_code(const vm_instruction& insn) {
    return vm_effective_opcode(insn) == vm_opcode_native;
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

/// Number of code bytes the native-code listing shows for `insn`.
constexpr std::size_t vm_native_code_length(const vm_instruction& insn) {
    return vm_native_code_count(vm_value1(insn));
}

/// Writes the text of `insn` to `out`, which must have room for
/// `vm_listing_buffer_size` chars, and returns its length (0 when the operation
/// has no text, never more than `vm_listing_max_length`). The text is not
/// NUL-terminated.
std::size_t format_vm_instruction(const vm_instruction& insn, char* out) noexcept;

/// The same for the 32-byte record image at `image`, at any alignment (a record
/// in a file buffer), read in place.
std::size_t format_vm_record(const void* image, char* out) noexcept;

/// Size of the buffer that `format_vm_records` needs for `count` records.
constexpr std::size_t vm_listing_buffer_size_for(std::size_t count) {
    return count * vm_listing_max_length + vm_listing_buffer_size;
}

/// Lists `count` record images lying back to back at `images` (any alignment),
/// one after the other into `out`, which must have room for
/// `vm_listing_buffer_size_for(count)` chars. Returns the length of the text.
/// The same text as `format_vm_record` on each, in fewer steps.
std::size_t format_vm_records(const void* images, std::size_t count, char* out) noexcept;

/// Writes the text of `insn` to standard output. Write errors are left for the
/// caller to find on `stdout` (ferror/fflush).
void print_vm_instruction(const vm_instruction& insn);
