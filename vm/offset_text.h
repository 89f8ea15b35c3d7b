// A record's offset as vm_disasm -o shows it, "00000020: ", for the
// library's listing with offsets and for vm_disasm's own columns. Internal:
// not installed.
#pragma once

#include <cstdint>

#include "text_writers.h"

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#endif

namespace vm_listing_detail {
namespace {

/// The longest offset text with its ": ".
constexpr std::size_t max_offset_text = 16 + 2;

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
        const __m128i letters =
            _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                         _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters));
        out += 8;
#else
        out = put_hex32(out, static_cast<std::uint32_t>(offset));
#endif
    } else {
        static constexpr char digits[] = "0123456789abcdef";
        int width = 9;
        while (width < 16 && offset >> (4 * width) != 0)
            ++width;
        for (int i = width - 1; i >= 0; --i)
            *out++ = digits[offset >> (4 * i) & 15];
    }
    *out++ = ':';
    *out++ = ' ';
    return out;
}

}  // namespace
}  // namespace vm_listing_detail
