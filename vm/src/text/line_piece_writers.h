// The code that writes the listing's fixed pieces (line_pieces.h has their
// texts and layouts): the library's formatters and fast paths write them,
// and so does vm_disasm, whose columns must match the library's text byte
// for byte. Not installed: each writes to a pointer with room for its
// longest text, which only the listing's own buffer rules guarantee.
//
// Everything has internal linkage: the library compiles this into builds
// for several instruction sets, whose copies must not be merged. SSE2 where
// the compiler targets it, unless VM_LISTING_NO_SIMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/line_pieces.h>

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#endif

namespace vm_line_pieces {

namespace {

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
