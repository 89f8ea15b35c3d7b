// Pieces of a listed line, for a program that puts columns of its own
// around the bulk listing's text (vm_disasm does; format_vm_records_lines
// tells it where each line is): whether a record has a line at all, hex
// digits, and the offset as vm_disasm -o shows it ("00000020: "). The
// library's listing with offsets is made of the same pieces, so that the two
// cannot differ.
//
// Header-only, C++17. Everything has internal linkage: the library compiles
// it into builds for several instruction sets, whose copies must not be
// merged. SSE2 where the compiler targets it, unless VM_LISTING_NO_SIMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "listing.h"
#include "vm_instruction.h"

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#endif

namespace vm_line_pieces {

// The listing's fixed texts and layouts, each at home here: the formatters,
// the fast paths, the assembler and vm_disasm all take them from here.

/// Lower-case hex digits, by value.
inline constexpr char hex_digits[] = "0123456789abcdef";
/// A native-code line: this, then "0xNN " for each code byte listed.
inline constexpr char native_code_header[] = "here x86 codes:";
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

namespace {

/// Whether the image is listed as native code (kind 4, or operation 13).
[[gnu::always_inline]] inline bool is_native_image(const std::uint8_t* image) {
    return image[offsetof(vm_instruction, kind)] == vm_kind_native ||
           image[offsetof(vm_instruction, opcode)] == vm_opcode_native;
}

/// Whether the listing has a line for the image (silent rows and unknown
/// numbers have none).
[[gnu::always_inline]] inline bool has_listed_text(const std::uint8_t* image) {
    const std::uint8_t opcode = vm_effective_opcode(image);
    return opcode < vm_operation_count && vm_operation_table[opcode].kind != vm_row_kind::silent;
}

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
/// Bytes that each hold a nibble (0 to 15), made lower-case hex digits: a
/// compare picks the letters, two adds make the digits (Wojciech Muła's SIMD
/// hex encoding).
[[gnu::always_inline]] inline __m128i hex_digits_of_nibbles(__m128i nibbles) {
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}
#endif

/// A register index without a name (8 to 255): "badreg" and the index in
/// decimal. Returns the end of the text.
inline char* put_bad_register(char* out, std::uint8_t index) {
    std::memcpy(out, bad_register_prefix, sizeof bad_register_prefix - 1);
    out += sizeof bad_register_prefix - 1;
    if (index >= 100) *out++ = static_cast<char>('0' + index / 100);
    if (index >= 10) *out++ = static_cast<char>('0' + index / 10 % 10);
    *out++ = static_cast<char>('0' + index % 10);
    return out;
}

/// Eight lower-case hex digits without a loop: spread the nibbles into bytes,
/// then turn each into its digit at once: SWAR (SIMD within a register), as
/// in Wojciech Muła's notes on hex encoding.
/// Returns the end of the text.
inline char* put_hex32(char* out, std::uint32_t value) {
    std::uint64_t x = value;
    x = (x & 0xffff0000u) << 16 | (x & 0x0000ffffu);
    x = (x & 0x0000ff000000ff00u) << 8 | (x & 0x000000ff000000ffu);
    x = (x & 0x00f000f000f000f0u) << 4 | (x & 0x000f000f000f000fu);
    // Now byte k holds nibble k. 0x06 + nibble carries into bit 4 for a..f.
    const std::uint64_t letters = (x + 0x0606060606060606u) >> 4 & 0x0101010101010101u;
    x += 0x3030303030303030u + letters * ('a' - '0' - 10);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap64(x);
#endif
    std::memcpy(out, &x, 8);
    return out + 8;
}

/// Writes the offset (eight hex digits, more only past 4 GiB, so that
/// offsets stay exact) and ": "; returns the end.
[[gnu::always_inline]] inline char* put_offset_text(char* out, std::uint64_t offset) {
    if (offset <= UINT32_MAX) {
#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
        // The bytes most significant first, split into nibbles, made digits.
        const __m128i bytes = _mm_cvtsi32_si128(
            static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(offset))));
        const __m128i low_nibble = _mm_set1_epi8(0x0f);
        const __m128i nibbles = _mm_unpacklo_epi8(
            _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble), _mm_and_si128(bytes, low_nibble));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), hex_digits_of_nibbles(nibbles));
        out += 8;
#else
        out = put_hex32(out, static_cast<std::uint32_t>(offset));
#endif
    } else {
        int width = 9;
        while (width < 16 && offset >> (4 * width) != 0)
            ++width;
        for (int i = width - 1; i >= 0; --i)
            *out++ = hex_digits[offset >> (4 * i) & 15];
    }
    *out++ = ':';
    *out++ = ' ';
    return out;
}

}  // namespace
}  // namespace vm_line_pieces
