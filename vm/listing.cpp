/*
 * Writes the text of one VM record into a caller's buffer and returns its length, with no
 * terminator and no state kept between calls. The struct entry point passes its argument on as raw
 * bytes to the image entry point, which hands over to format_image. The row path picks a formatter
 * by operation number; each formatter is a template instance whose pieces and operands are fixed
 * at compile time, so only field values are read at run time. The helpers take the write position
 * and return the new one, often storing more bytes than they advance, so the buffer needs slack
 * after the text.
 */
#include "listing.h"

#include "compiled_rows.h"
#include "template_listing.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using namespace vm_listing_detail;

// "0xNN " for every byte value, padded to 8 bytes.
constexpr auto code_byte_text = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 8>, 256> table{};
    // For b = 0x4f the nibbles 4 and 15 pick '4' and 'f', giving "0x4f "; the last three chars
    // stay zero.
    for (std::size_t b = 0; b < 256; ++b)
        table[b] = {'0', 'x', digits[b >> 4], digits[b & 15], ' '};
    return table;
}();

constexpr char native_header[] = "here x86 codes:";
constexpr char bad_register_prefix[] = "badreg";

char* put_register(char* out, std::uint8_t index) {
    if (index < reg_count) {
        put_register_word(out, index, 0);
        return out + 3;
    }
    std::memcpy(out, bad_register_prefix, sizeof bad_register_prefix - 1);
    out += sizeof bad_register_prefix - 1;
    // Index 101 gives '1', '0', '1': the tens test looks at the whole index, so an inner zero is
    // kept.
    if (index >= 100) *out++ = static_cast<char>('0' + index / 100);
    if (index >= 10) *out++ = static_cast<char>('0' + index / 10 % 10);
    *out++ = static_cast<char>('0' + index % 10);
    return out;
}

char* put_native_code(char* out, const std::uint8_t* image) {
    // Copies the terminator too, 16 bytes in all; the next write lands on it.
    std::memcpy(out, native_header, sizeof native_header);
    out += sizeof native_header - 1;
    // The count is clamped to 0..16, so the loop stays inside x86_code: 40 lists 16 bytes,
    // 0xffffffff is -1 and lists none.
    const std::size_t count = vm_native_code_count(vm_load_le32(image + at_value1));
    const std::uint8_t* code = image + offsetof(vm_instruction, x86_code);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out, code_byte_text[code[i]].data(), 8);
        // Eight bytes were stored but five count; the next group or the line end overwrites the
        // first of the padding.
        out += 5;
    }
    *out++ = '\n';
    return out;
}

// A literal piece of known length, copied as one block of 8, 16 or 32 bytes.
template <std::size_t Length>
char* put_piece(char* out, const char* piece) {
    if constexpr (Length == 0) {
        return out;
    } else {
        // The block is rounded up from Length, so the source must be readable for the whole block:
        // a 9-char piece reads 16 bytes.
        constexpr std::size_t block = Length <= 8 ? 8 : Length <= 16 ? 16 : piece_capacity;
        std::memcpy(out, piece, block);
        return out + Length;
    }
}

template <vm_operand Operand>
char* put_operand(char* out, const std::uint8_t* image) {
    if constexpr (Operand == vm_operand::reg1) return put_register(out, image[at_reg1]);
    if constexpr (Operand == vm_operand::reg2) return put_register(out, image[at_reg2]);
    if constexpr (Operand == vm_operand::value1)
        return put_hex32(out, vm_load_le32(image + at_value1));
    if constexpr (Operand == vm_operand::value2)
        return put_hex32(out, vm_load_le32(image + at_value2));
    return out;
}

// One formatter per operation number, each the row walked at compile time.
template <std::size_t Opcode>
std::size_t format_row(const std::uint8_t* image, char* out) noexcept {
    constexpr const compiled_row& row = compiled_table[Opcode];
    if constexpr (row.kind == vm_row_kind::silent) {
        return 0;
    } else if constexpr (row.kind == vm_row_kind::native) {
        return static_cast<std::size_t>(put_native_code(out, image) - out);
    } else {
        char* p = out;
        if constexpr (row.arg_count > 0) {
            p = put_piece<row.piece_length[0]>(p, row.pieces[0]);
            p = put_operand<row.args[0]>(p, image);
        }
        if constexpr (row.arg_count > 1) {
            p = put_piece<row.piece_length[1]>(p, row.pieces[1]);
            p = put_operand<row.args[1]>(p, image);
        }
        if constexpr (row.arg_count > 2) {
            p = put_piece<row.piece_length[2]>(p, row.pieces[2]);
            p = put_operand<row.args[2]>(p, image);
        }
        // A row with n operands has n + 1 pieces; this last one follows the final operand.
        p = put_piece<row.piece_length[row.arg_count]>(p, row.pieces[row.arg_count]);
        return static_cast<std::size_t>(p - out);
    }
}

using row_formatter = std::size_t (*)(const std::uint8_t*, char*) noexcept;

constexpr auto row_formatters = []<std::size_t... Opcode>(std::index_sequence<Opcode...>) {
    // Entry i is format_row<i>, so the array index must stay below vm_operation_count.
    return std::array<row_formatter, sizeof...(Opcode)>{&format_row<Opcode>...};
}
(std::make_index_sequence<vm_operation_count>{});

}  // namespace

std::size_t vm_listing_detail::format_by_row(const std::uint8_t* image, char* out) noexcept {
    // Kind is tested first because it overrides whatever the opcode byte holds.
    if (image[at_kind] == vm_kind_native) return format_row<vm_opcode_native>(image, out);
    const std::uint8_t opcode = image[at_opcode];
    return opcode < vm_operation_count ? row_formatters[opcode](image, out) : 0;
}

std::size_t format_vm_record(const void* image, char* out) noexcept {
    return format_image(static_cast<const std::uint8_t*>(image), out);
}

std::size_t format_vm_instruction(const vm_instruction& insn, char* out) noexcept {
    return format_vm_record(&insn, out);
}

void print_vm_instruction(const vm_instruction& insn) {
    char text[vm_listing_buffer_size];
    const std::size_t length = format_vm_instruction(insn, text);
    // The length bounds the write, as the text has no terminator.
    if (length != 0) std::fwrite(text, 1, length, stdout);
}
