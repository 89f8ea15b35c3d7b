/*
 * Turns record images into listing text, one at a time or back to back. The decoded record picks
 * one of three ways: no text, a header with native code bytes, or literal pieces alternating with
 * operands. Each writer returns the position after its output, so a text's length is a pointer
 * difference.
 */
#include "reference/row_formatter.h"

#include <cstring>

#include <vm_listing/listing.h>
#include "reference/compiled_rows.h"
#include "text/sized_listing.h"
#include "text/text_writers.h"

namespace vm_listing_detail {
namespace {

char* put_native_code(char* out, const std::uint8_t* image, std::size_t count) {
    // The - 1 keeps the header's closing null out of the line.
    std::memcpy(out, native_code_header, sizeof native_code_header - 1);
    out += sizeof native_code_header - 1;
    for (std::size_t i = 0; i < count; ++i)
        out = put_code_byte(out, image[at_x86_code + i]);
    *out++ = '\n';
    return out;
}

char* put_operand(char* out, vm_operand operand, const std::uint8_t* image) {
    switch (operand) {
        case vm_operand::reg1:
            return put_register(out, image[at_reg1]);
        case vm_operand::reg2:
            return put_register(out, image[at_reg2]);
        case vm_operand::value1:
            return put_hex32(out, vm_load_le32(image + at_value1));
        case vm_operand::value2:
            return put_hex32(out, vm_load_le32(image + at_value2));
        // Not reached from a compiled row: compile_row accepts only register and value fields for
        // its conversions.
        case vm_operand::none:
            break;
    }
    return out;
}

}  // namespace

std::size_t format_by_row(const std::uint8_t* image, char* out) noexcept {
    const vm_decoded_record record = vm_decode_record(image);
    if (!record.has_text) return 0;
    if (record.is_native)
        return static_cast<std::size_t>(put_native_code(out, image, record.native_count) - out);
    // The index has no range check here, so the has_text test must come first.
    const compiled_row& row = compiled_table[record.opcode];
    char* p = out;
    // Pieces outnumber operands by one, hence the exit mid-loop: "a %s, %08x\n" has arg_count 2,
    // and i = 2 copies just "\n".
    for (std::size_t i = 0;; ++i) {
        std::memcpy(p, row.pieces[i], row.piece_length[i]);
        p += row.piece_length[i];
        if (i == row.arg_count) break;
        p = put_operand(p, row.args[i], image);
    }
    return static_cast<std::size_t>(p - out);
}

vm_records_listed list_images_by_row(const std::uint8_t* images, std::size_t count, char* out,
                                     std::size_t size, std::uint8_t* lengths) noexcept {
    auto by_row = [](const std::uint8_t* first, std::size_t n, char* p, std::uint8_t* to) {
        const char* const start = p;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t length = format_by_row(first + i * vm_instruction_size, p);
            // A record without text stores 0 and leaves p in place.
            if (to != nullptr) to[i] = static_cast<std::uint8_t>(length);
            p += length;
        }
        return static_cast<std::size_t>(p - start);
    };
    return list_within(by_row, images, count, out, size, lengths);
}

}  // namespace vm_listing_detail
