// The small writers that the listing's formatters share: field offsets, hex
// digits, register names, code bytes; and the one rule for the buffers that
// the formatters inside the library write to. Plain C++, no intrinsics.
// Internal to the listing.
//
// Everything here has internal linkage: the file is compiled into each
// instruction-set build of the fast path, whose copies must not be merged.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/listing.h>
#include <vm_listing/vm_instruction.h>
#include "text/line_piece_writers.h"

namespace vm_listing_detail {
using namespace vm_line_pieces;

namespace {

// The buffer rule of the formatters inside the library (never the public
// functions, which take the caller's size): a formatter that lists one
// record at `out` may store anything in [out, out + line_room), and its text
// is at most vm_listing_max_length of it; fixed-size copies and scratch
// places need that slack. A loop over n records needs
// (n - 1) * vm_listing_max_length + line_room.
constexpr std::size_t line_room = 128;
static_assert(line_room > vm_listing_max_length);

/// Offsets of the fields in the image.
constexpr std::size_t at_kind = offsetof(vm_instruction, kind);
constexpr std::size_t at_opcode = offsetof(vm_instruction, opcode);
constexpr std::size_t at_reg1 = offsetof(vm_instruction, reg1);
constexpr std::size_t at_value1 = offsetof(vm_instruction, value1);
constexpr std::size_t at_reg2 = offsetof(vm_instruction, reg2);
constexpr std::size_t at_value2 = offsetof(vm_instruction, value2);
constexpr std::size_t at_x86_code = offsetof(vm_instruction, x86_code);

}  // namespace

// Shared tables: one copy each in the library.
/// A register name as the little-endian word of its three characters.
inline constexpr auto reg_words = [] {
    std::array<std::uint32_t, vm_reg_count> words{};
    for (std::size_t i = 0; i < vm_reg_count; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            words[i] |= static_cast<std::uint32_t>(static_cast<unsigned char>(reg_names[i][c]))
                        << (8 * c);
    return words;
}();

namespace {

constexpr bool little_endian_host = std::endian::native == std::endian::little;

/// Four bytes: the three characters of register `index` (0 to 7), then
/// `tail`'s top byte, so that the character after a name goes out with it.
inline void put_register_word(char* out, std::uint8_t index, std::uint32_t tail) {
    std::uint32_t word = reg_words[index & 7] | tail;
    if constexpr (!little_endian_host) word = __builtin_bswap32(word);
    std::memcpy(out, &word, 4);
}

/// A register field: its name, or "badreg" and the index in decimal for an
/// index without a name. Returns the end of the text.
inline char* put_register(char* out, std::uint8_t index) {
    if (index < vm_reg_count) {
        put_register_word(out, index, 0);
        return out + 3;
    }
    return put_bad_register(out, index);
}

}  // namespace

// Shared tables: one copy each in the library.
/// "0xNN " for every byte value, padded to 8 bytes for one fixed-size copy.
inline constexpr auto code_byte_text = [] {
    std::array<std::array<char, 8>, 256> table{};
    for (std::size_t b = 0; b < 256; ++b)
        table[b] = {'0', 'x', hex_digits[b >> 4], hex_digits[b & 15], ' '};
    return table;
}();

namespace {

/// One code byte as "0xNN ": writes 8 bytes, returns the end of the 5 of text.
inline char* put_code_byte(char* out, std::uint8_t byte) {
    std::memcpy(out, code_byte_text[byte].data(), 8);
    return out + 5;
}

/// Eight bytes as a little-endian number, at any alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (!little_endian_host) v = __builtin_bswap64(v);
    return v;
}

}  // namespace
}  // namespace vm_listing_detail
