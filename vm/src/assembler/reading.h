// What the assembler's parts share: character classes, the line being read,
// register names by a small hash, hex digit values, the record being made,
// and which rows a line is tried against. Internal to the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/listing.h>
#include "reference/compiled_rows.h"
#include "text/line_piece_writers.h"
#include "text/text_writers.h"

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#define VM_LISTING_ASM_SSE2 1
#endif

namespace vm_assembly {
using namespace vm_listing_detail;
namespace {

constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline bool is_word_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

inline char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text starts with `word` (lower case) in any letter case.
inline bool starts_with_folded(const char* p, const char* end, const char* word,
                               std::size_t length) {
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (folded(p[i]) != word[i]) return false;
    return true;
}

struct line {
    const char* p;
    const char* end;
};

// Two hex digits at the line's place as a byte; -1 when they are not there.
[[gnu::always_inline]] inline int hex_byte_at(const line& l) {
    const int high = l.p == l.end ? -1 : hex_value(l.p[0]);
    const int low = l.end - l.p < 2 ? -1 : hex_value(l.p[1]);
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// Register names by their last two letters: a small hash that tells them
// apart, checked against the name itself.
constexpr unsigned reg_hash(char second, char third) {
    return (static_cast<unsigned>(static_cast<unsigned char>(second)) * 7 +
            static_cast<unsigned>(static_cast<unsigned char>(third))) &
           31;
}

constexpr auto reg_by_hash = [] {
    struct table {
        std::int8_t index[32];
    } t{};
    for (auto& i : t.index)
        i = -1;
    for (std::size_t r = 0; r < vm_reg_count; ++r) {
        auto& slot = t.index[reg_hash(reg_names[r][1], reg_names[r][2])];
        if (slot != -1) malformed_table("register names share a hash");
        slot = static_cast<std::int8_t>(r);
    }
    return t;
}();

// The value of each hex digit of either case, 0x10 for any other byte.
constexpr auto hex_digit_values = [] {
    struct table {
        std::uint8_t value[256];
    } t{};
    for (int c = 0; c < 256; ++c) {
        const int v = hex_value(static_cast<char>(c));
        t.value[c] = static_cast<std::uint8_t>(v < 0 ? 0x10 : v);
    }
    return t;
}();

struct image_writer {
    std::uint8_t bytes[vm_instruction_size] = {};
    void put32(std::size_t at, std::uint32_t v) {
        if constexpr (!little_endian_host) v = __builtin_bswap32(v);
        std::memcpy(bytes + at, &v, 4);
    }
};

constexpr const auto& native_header = native_code_header;
constexpr const auto& placeholder_head = no_text_prefix;

constexpr bool is_silent(unsigned opcode) {
    return opcode > UINT8_MAX || !vm_operation_has_text(static_cast<std::uint8_t>(opcode));
}

constexpr bool rows_print_alike(const compiled_row& a, const compiled_row& b) {
    if (a.arg_count != b.arg_count) return false;
    for (std::size_t i = 0; i <= a.arg_count; ++i) {
        if (a.piece_length[i] != b.piece_length[i] || (i < a.arg_count && a.args[i] != b.args[i]))
            return false;
        for (std::size_t c = 0; c < a.piece_length[i]; ++c)
            if (a.pieces[i][c] != b.pieces[i][c]) return false;
    }
    return true;
}

// Whether the row prints text that no row before it prints: the rows that
// a line is tried against.
constexpr bool is_first_of_its_text(std::size_t opcode) {
    const compiled_row& row = compiled_table[opcode];
    if (row.kind != vm_row_kind::text) return false;
    for (std::size_t earlier = 0; earlier < opcode; ++earlier)
        if (compiled_table[earlier].kind == vm_row_kind::text &&
            rows_print_alike(compiled_table[earlier], row))
            return false;
    return true;
}

inline bool is_hex_digit(char c) {
    return hex_value(c) >= 0;
}

}  // namespace
}  // namespace vm_assembly
