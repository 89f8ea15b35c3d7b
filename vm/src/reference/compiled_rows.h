// The operation table compiled for the row formatter, at compile time: each
// row's format split into literal pieces around its conversions, checked by
// the compiler. Internal to the listing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <vm_listing/operation_table.h>
#include <vm_listing/vm_instruction.h>
#include <vm_listing/vm_listing.h>

namespace vm_listing_detail {

void malformed_table(const char* why);  // never defined: see compile_row

// The operation table's formats are split at compile time into literal pieces
// around their conversions, so that listing a record is a handful of
// fixed-size copies instead of a printf-style scan.

constexpr std::size_t piece_capacity = 32;  // no literal piece is longer
constexpr std::size_t max_args = 3;

struct compiled_row {
    vm_row_kind kind = vm_row_kind::silent;
    std::uint8_t arg_count = 0;
    vm_operand args[max_args] = {};
    std::uint8_t piece_length[max_args + 1] = {};
    char pieces[max_args + 1][piece_capacity] = {};
};

constexpr bool starts_with(const char* s, const char* prefix) {
    for (; *prefix != '\0'; ++s, ++prefix)
        if (*s != *prefix) return false;
    return true;
}

constexpr bool is_register(vm_operand op) {
    return op == vm_operand::reg1 || op == vm_operand::reg2;
}
constexpr bool is_value(vm_operand op) {
    return op == vm_operand::value1 || op == vm_operand::value2;
}

// A malformed row (unknown conversion, wrong field for a conversion, a piece too
// long) calls malformed_table, which cannot run at compile time and so stops
// the build: the table is checked by the compiler. (No throw: the library is
// built without exceptions.)
constexpr compiled_row compile_row(const vm_operation_row& row) {
    compiled_row out;
    out.kind = row.kind;
    if (row.kind != vm_row_kind::text) return out;

    std::size_t piece = 0;
    std::size_t length = 0;
    for (const char* p = row.format; *p != '\0';) {
        if (*p != '%') {
            if (length == piece_capacity) malformed_table("literal piece too long");
            out.pieces[piece][length++] = *p++;
            continue;
        }
        if (piece == max_args) malformed_table("too many conversions");
        const vm_operand arg = row.args[piece];
        if (starts_with(p, "%s")) {
            if (!is_register(arg)) malformed_table("%s needs a register field");
            p += 2;
        } else if (starts_with(p, "%08x")) {
            if (!is_value(arg)) malformed_table("%08x needs a value field");
            p += 4;
        } else {
            malformed_table("unsupported conversion");
        }
        out.args[piece] = arg;
        out.piece_length[piece] = static_cast<std::uint8_t>(length);
        ++piece;
        length = 0;
    }
    for (std::size_t i = piece; i < max_args; ++i)
        if (row.args[i] != vm_operand::none) malformed_table("argument without conversion");
    out.piece_length[piece] = static_cast<std::uint8_t>(length);
    out.arg_count = static_cast<std::uint8_t>(piece);
    // The longest text, with "badreg255" for each register, within the
    // promise of every buffer.
    std::size_t longest = 0;
    for (std::size_t i = 0; i <= out.arg_count; ++i)
        longest +=
            out.piece_length[i] + (i < out.arg_count ? (is_register(out.args[i]) ? 9 : 8) : 0);
    if (longest > VM_LISTING_MAX_LENGTH) malformed_table("text longer than VM_LISTING_MAX_LENGTH");
    if (length == 0 || out.pieces[piece][length - 1] != '\n')
        malformed_table("text without its line end");
    return out;
}

inline constexpr auto compiled_table = [] {
    std::array<compiled_row, vm_operation_count> table{};
    for (std::size_t i = 0; i < vm_operation_count; ++i)
        table[i] = compile_row(vm_operation_table[i]);
    return table;
}();

}  // namespace vm_listing_detail
