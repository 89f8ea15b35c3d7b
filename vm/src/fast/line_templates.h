// Line templates, compiled from the operation table's rows at compile time,
// for the fast path (template_listing.h): the line of each text row with
// fixed-width places for its fields, for records whose registers all have
// names (every field then has a fixed width). Internal to the listing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "reference/compiled_rows.h"
#include "text/text_writers.h"

namespace vm_listing_detail {

// The line of a text row with fixed-width places for its fields: three
// characters for a register, eight digits for a value. A record whose
// registers all have names is listed by copying `line` and writing each field
// at its place. Fields that the row does not print are written to places past
// the line (scratch), so that listing needs no branch on the row's shape.
// Scratch lies well past the line and the next lines of a bulk listing
// (measured with bench/listing_bench, format_mixed_records: scratch right
// behind the next lines cost a third more time).
constexpr std::size_t line_capacity = 32;
constexpr std::uint8_t scratch_reg1 = 96, scratch_reg2 = 100, scratch_value1 = 104,
                       scratch_value2 = 112;

// Every store of the fast path stays within the buffer rule's line_room.
static_assert(line_capacity <= scratch_reg1 && scratch_reg1 + 4 <= scratch_reg2 &&
              scratch_reg2 + 4 <= scratch_value1 && scratch_value1 + 8 <= scratch_value2 &&
              scratch_value2 + 8 <= line_room);

/// The image's bytes from `kind` on, which a template checks in one step.
constexpr std::size_t checked_from = offsetof(vm_instruction, kind);
constexpr std::size_t checked_length = 16;
static_assert(checked_from + checked_length == vm_instruction_size);

struct alignas(64) line_template {
    char line[line_capacity] = {};
    /// ANDed with the image's bytes from `checked_from`: anything left means
    /// the template cannot list the record. 0xf8 at a register the row prints
    /// (a register index without a name), 0xff at the operation for a row
    /// with no template (native code: every such number is non-zero).
    std::uint8_t check[checked_length] = {};
    std::uint8_t length = 0;  ///< 0 for a row without text
    std::uint8_t reg1_at = scratch_reg1, reg2_at = scratch_reg2;
    std::uint8_t value1_at = scratch_value1, value2_at = scratch_value2;
    /// The word that a register name is ORed into: the names' shared first
    /// letter in the low byte, the line's byte after the register's place in
    /// the top byte, so that a name goes out as one 4-byte word that keeps it.
    std::uint32_t reg1_tail = 0, reg2_tail = 0;
};
static_assert(sizeof(line_template) == 64);

/// Every register name starts with the same letter.
constexpr char reg_first_letter = reg_names[0][0];
constexpr bool names_share_first_letter = [] {
    for (const char* name : reg_names)
        if (name[0] != reg_first_letter) return false;
    return true;
}();
static_assert(names_share_first_letter);

/// Whether the row's line fits a template: at most `line_capacity` bytes,
/// each register place followed by a literal byte of the line.
constexpr bool fits_line_template(const compiled_row& row) {
    std::size_t n = 0;
    for (std::size_t i = 0; i <= row.arg_count; ++i) {
        n += row.piece_length[i];
        if (i == row.arg_count) break;
        n += is_register(row.args[i]) ? 3 : 8;
        if (is_register(row.args[i]) && row.piece_length[i + 1] == 0) return false;
    }
    return n <= line_capacity;
}

/// The template of a row; a row without one (native code, a line that does
/// not fit) has a check that sends every record of it to the row formatter:
/// 0xff at the operation, which is not 0 for such a row.
constexpr line_template make_line_template(const compiled_row& row, std::size_t opcode) {
    constexpr auto first_letter =
        static_cast<std::uint32_t>(static_cast<unsigned char>(reg_first_letter));
    line_template t;
    constexpr std::size_t check_opcode = offsetof(vm_instruction, opcode) - checked_from;
    constexpr std::size_t check_reg1 = offsetof(vm_instruction, reg1) - checked_from;
    constexpr std::size_t check_reg2 = offsetof(vm_instruction, reg2) - checked_from;
    if (row.kind == vm_row_kind::native ||
        (row.kind == vm_row_kind::text && !fits_line_template(row))) {
        if (opcode == 0) malformed_table("operation 0 must be listed by a line template");
        t.check[check_opcode] = 0xff;
        return t;
    }
    if (row.kind != vm_row_kind::text) return t;
    std::size_t n = 0;
    auto append = [&](const char* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            t.line[n++] = text[i];
    };
    for (std::size_t i = 0; i <= row.arg_count; ++i) {
        append(row.pieces[i], row.piece_length[i]);
        if (i == row.arg_count) break;
        const auto at = static_cast<std::uint8_t>(n);
        switch (row.args[i]) {
            case vm_operand::reg1:
                t.reg1_at = at, t.check[check_reg1] = 0xf8;
                append("???", 3);
                break;
            case vm_operand::reg2:
                t.reg2_at = at, t.check[check_reg2] = 0xf8;
                append("???", 3);
                break;
            case vm_operand::value1:
                t.value1_at = at;
                append("00000000", 8);
                break;
            case vm_operand::value2:
                t.value2_at = at;
                append("00000000", 8);
                break;
            case vm_operand::none:
                malformed_table("missing argument");
        }
    }
    t.length = static_cast<std::uint8_t>(n);
    // Every register place is followed by a literal character of the line.
    auto tail = [&](std::uint8_t at) {
        if (at >= n) return std::uint32_t{first_letter};                // scratch
        if (at + 3u >= n) malformed_table("a register ends the line");  // fits_line_template
        return static_cast<std::uint32_t>(static_cast<unsigned char>(t.line[at + 3])) << 24 |
               first_letter;
    };
    t.reg1_tail = tail(t.reg1_at);
    t.reg2_tail = tail(t.reg2_at);
    return t;
}

/// Whether the fast path lists the row's records (those with named
/// registers) by its template; the others go the row formatter's way.
constexpr bool has_line_template(std::size_t opcode) {
    return opcode < vm_operation_count && compiled_table[opcode].kind == vm_row_kind::text &&
           fits_line_template(compiled_table[opcode]);
}

/// Templates by operation byte, all 256 of them: the numbers at or above
/// `vm_operation_count` have the template without text, so that the listing
/// needs no bound check (those entries are never loaded for valid records).
inline constexpr auto line_templates = [] {
    std::array<line_template, 256> table{};
    for (std::size_t i = 0; i < vm_operation_count; ++i)
        table[i] = make_line_template(compiled_table[i], i);
    return table;
}();

}  // namespace vm_listing_detail
