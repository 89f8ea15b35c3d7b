// Coloured listings: each row's text with its colours built at compile time
// from the operation table (the operation, registers and numbers each in a
// colour of their own, by the word rule of put_colored_text), its fields
// written between the pieces, so that no text is scanned for its words. A
// row the rule cannot colour at compile time (a word that starts with a
// value's first digit) is coloured by scanning, as before.
#include <cstring>

#include <vm_listing/listing.h>
#include "columns_and_json.h"
#include "decoders/instruction_decoder.h"
#include "forms/batches.h"
#include "forms/listing_form.h"
#include "text/line_piece_writers.h"

namespace {

constexpr std::size_t max_fields = 3;
constexpr std::size_t piece_room = 160;  // 32 bytes to spare for block copies

struct colored_row {
    bool colored = false;  ///< false: scan the text
    std::uint8_t field_count = 0;
    vm_operand fields[max_fields] = {};
    std::uint8_t length[max_fields + 1] = {};
    char pieces[max_fields + 1][piece_room] = {};
};

constexpr colored_row color_row(const vm_operation_row& row) {
    colored_row out;
    if (row.kind != vm_row_kind::text) return out;
    std::size_t piece = 0, n = 0;
    bool failed = false;
    auto put = [&](const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (n + 32 == piece_room) failed = true;
            if (!failed) out.pieces[piece][n++] = text[i];
        }
    };
    auto put_color = [&](const char* code) {
        std::size_t length = 0;
        while (code[length] != '\0')
            ++length;
        put(code, length);
    };
    bool in_word = false, first_word = true;
    for (const char* p = row.format; *p != '\0' && !failed;) {
        const bool conversion = *p == '%';
        const char c = *p;
        if (!conversion && is_word_separator(c)) {
            if (in_word) put_color(color_reset);
            in_word = false;
            put(p, 1);
            ++p;
            continue;
        }
        if (!in_word) {
            // A word's colour is its first character's: the first word is the
            // operation, a digit starts a number, a letter a register.
            if (first_word) {
                put_color(color_operation);
            } else if (conversion) {
                if (p[1] != 's') failed = true;  // a value's first digit decides
                put_color(color_register);
            } else {
                put_color(c >= '0' && c <= '9' ? color_number : color_register);
            }
            if (first_word && conversion) failed = true;
            first_word = false;
            in_word = true;
        }
        if (!conversion) {
            put(p, 1);
            ++p;
            continue;
        }
        if (piece == max_fields) failed = true;
        if (failed) break;
        out.length[piece] = static_cast<std::uint8_t>(n);
        out.fields[piece] = row.args[piece];
        ++piece;
        n = 0;
        p += p[1] == 's' ? 2 : 4;  // "%s" or "%08x"
    }
    if (in_word) put_color(color_reset);
    if (failed) return colored_row{};
    out.length[piece] = static_cast<std::uint8_t>(n);
    out.field_count = static_cast<std::uint8_t>(piece);
    out.colored = true;
    return out;
}

constexpr auto colored_rows = [] {
    struct table {
        colored_row rows[vm_operation_count];
    } t{};
    for (std::size_t i = 0; i < vm_operation_count; ++i)
        t.rows[i] = color_row(vm_operation_table[i]);
    return t;
}();

// Each code byte's coloured text and the space after it, padded to 16 bytes
// for one fixed-size copy: "\033[33m0x8b\033[m ".
constexpr std::size_t colored_code_byte_length =
    sizeof color_number - 1 + 4 + sizeof color_reset - 1 + 1;
static_assert(colored_code_byte_length <= 16);
constexpr auto colored_code_bytes = [] {
    struct table {
        char text[256][16];
    } t{};
    for (std::size_t b = 0; b < 256; ++b) {
        std::size_t n = 0;
        for (const char* c = color_number; *c != '\0'; ++c)
            t.text[b][n++] = *c;
        t.text[b][n++] = '0';
        t.text[b][n++] = 'x';
        t.text[b][n++] = vm_line_pieces::hex_digits[b >> 4];
        t.text[b][n++] = vm_line_pieces::hex_digits[b & 15];
        for (const char* c = color_reset; *c != '\0'; ++c)
            t.text[b][n++] = *c;
        t.text[b][n++] = ' ';
    }
    return t;
}();

template <std::size_t N>
char* put_code(char* out, const char (&code)[N]) {
    std::memcpy(out, code, N - 1);
    return out + N - 1;
}

char* put_register_name(char* out, std::uint8_t index) {
    if (index >= vm_reg_count) return vm_line_pieces::put_bad_register(out, index);
    std::memcpy(out, reg_names[index], 3);
    return out + 3;
}

char* put_field(char* out, vm_operand field, const vm_instruction& insn) {
    switch (field) {
        case vm_operand::reg1:
            return put_register_name(out, insn.reg1);
        case vm_operand::reg2:
            return put_register_name(out, insn.reg2);
        case vm_operand::value1:
            return vm_line_pieces::put_hex32(out, vm_value1(insn));
        case vm_operand::value2:
            return vm_line_pieces::put_hex32(out, vm_value2(insn));
        case vm_operand::none:
            break;
    }
    return out;
}

// The record's coloured text at `out`, line end included; null when its row
// is coloured by scanning, or it has no text.
char* put_colored_record(char* out, const vm_instruction& insn) {
    const vm_decoded_record record = vm_decode_record(insn);
    if (record.is_native) {
        constexpr auto& header = vm_line_pieces::native_code_header;
        out = put_code(out, color_operation);
        std::memcpy(out, header, sizeof header - 1);
        out = put_code(out + sizeof header - 1, color_reset);
        for (std::size_t i = 0; i < record.native_count; ++i) {
            std::memcpy(out, colored_code_bytes.text[insn.x86_code[i]], 16);
            out += colored_code_byte_length;
        }
        *out++ = '\n';
        return out;
    }
    if (record.row == nullptr) return nullptr;
    const colored_row& row = colored_rows.rows[record.opcode];
    if (!row.colored) return nullptr;
    for (std::size_t i = 0;; ++i) {
        // Whole blocks: what runs past the piece is overwritten next (the
        // record's room allows it).
        for (std::size_t k = 0; k < row.length[i]; k += 32)
            std::memcpy(out + k, row.pieces[i] + k, 32);
        out += row.length[i];
        if (i == row.field_count) return out;
        out = put_field(out, row.fields[i], insn);
    }
}

bool list_colored(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    auto put = [&style](char* p, const std::uint8_t* record, std::uint64_t offset) {
        const vm_instruction insn = vm_instruction_from_bytes(record);
        const vm_decoded_record decoded = vm_decode_record(insn);
        const bool has_text = decoded.has_text;
        // No text: no line, not even an offset.
        if (!has_text && !style.has(with_placeholders)) return p;
        char* const line = p;
        if (style.has(with_offsets)) p = put_offset(p, offset);
        if (style.has(with_bytes)) p = put_record_bytes(p, record);
        const std::size_t indent = static_cast<std::size_t>(p - line) + 4;
        if (!has_text) return put_placeholder(p, record);
        if (char* end = put_colored_record(p, insn); end != nullptr) {
            p = end;
        } else {
            char text[vm_listing_line_size];
            p = put_colored_text(p, text, format_vm_record(record, text, sizeof text));
        }
        if (style.decoder == nullptr || !decoded.is_native) return p;
        char decoded_lines[16 * (max_offset_text + bytes_text_length + 4 + 64 + 256)];
        const std::size_t n =
            decode_lines(*style.decoder, insn.x86_code, decoded.native_count, indent, decoded_lines,
                         style.has(with_bytes), nullptr, nullptr, offset + code_place);
        return put_dimmed_lines(p, decoded_lines, n);
    };
    return list_one_at_a_time(records, count, first_offset, record_room(style), out, put);
}

}  // namespace

const listing_form colored_form = {
    in_color | with_offsets | with_placeholders | with_bytes | decoded, record_room, list_colored};
