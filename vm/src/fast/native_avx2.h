// The native-code line in AVX2 byte shuffles ("here x86 codes:", then
// "0xNN " for each code byte), for the AVX2 build: the row formatter's text
// in vector steps. Internal to the listing; internal linkage, as
// template_listing.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/listing.h>
#include "fast/template_listing.h"
#include "reference/compiled_rows.h"
#include "text/line_piece_writers.h"
#include "text/text_writers.h"

namespace vm_listing_detail {
namespace {

#if VM_LISTING_SIMD == 2
/// Byte shuffles that lay out the "0xNN " groups of the native-code line:
/// for each 16 bytes of the groups, the digit to take (-1: none) and the
/// constant text around it. Group i of the line is at 5 i past the header.
struct native_layout {
    alignas(32) std::int8_t take[5][16];
    alignas(32) char text[5][16];
};

constexpr auto native_layout_of = [] {
    native_layout l{};
    // Digit k of the code's text (2 per byte) is in the source of chunk c at
    // k - first_digit[c]: chunks 0 and 1 take digits 0 to 15, chunk 2 digits 8
    // to 23, chunks 3 and 4 digits 16 to 31.
    constexpr int first_digit[5] = {0, 0, 8, 16, 16};
    for (int c = 0; c < 5; ++c)
        for (int b = 0; b < 16; ++b) {
            const int j = 16 * c + b, group = j / 5, role = j % 5;
            l.take[c][b] = -1;
            if (role >= 2 && role <= 3) {
                const int k = 2 * group + role - 2 - first_digit[c];
                if (k < 0 || k > 15) malformed_table("native layout");
                l.take[c][b] = static_cast<std::int8_t>(k);
            } else {
                l.text[c][b] = role == 0 ? '0' : role == 1 ? 'x' : ' ';
            }
        }
    return l;
}();

// The header padded for one 16-byte copy.
constexpr auto native_text = [] {
    std::array<char, 17> padded{};
    for (std::size_t i = 0; i + 1 < sizeof native_code_header; ++i)
        padded[i] = native_code_header[i];
    return padded;
}();
static_assert(sizeof native_code_header - 1 == 15 &&
              15 + 5 * vm_x86_code_capacity + 1 == vm_listing_max_length);

/// A native-code record's line ("here x86 codes:", then "0xNN " for each
/// code byte shown) in vector steps. Writes 96 bytes (the buffer rule);
/// returns the length.
inline std::size_t format_native(const std::uint8_t* image, char* out) {
    static_assert(vm_x86_code_capacity == 16);
    const std::size_t count = vm_native_code_count(vm_load_le32(image + at_value1));
    const __m128i code = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + at_x86_code));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(code, 4), low_nibble);
    const __m128i low = _mm_and_si128(code, low_nibble);
    const __m256i nibbles = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_unpacklo_epi8(high, low)), _mm_unpackhi_epi8(high, low), 1);
    const __m256i digits =
        // The hex digits as a byte-shuffle table (Wojciech Muła's SIMD hex
        // encoding).
        _mm256_shuffle_epi8(_mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                             'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                             '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'),
                            nibbles);
    const __m128i first = _mm256_castsi256_si128(digits);      // digits 0 to 15
    const __m128i last = _mm256_extracti128_si256(digits, 1);  // digits 16 to 31
    const __m128i middle = _mm_alignr_epi8(last, first, 8);    // digits 8 to 23
    const native_layout& l = native_layout_of;
    auto chunk = [&](const __m128i& from, int c) {
        return _mm_or_si128(
            _mm_shuffle_epi8(from, _mm_load_si128(reinterpret_cast<const __m128i*>(l.take[c]))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(l.text[c])));
    };
    constexpr std::size_t header = sizeof native_code_header - 1;
    char* const groups = out + header;
    std::memcpy(out, native_text.data(), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups), chunk(first, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + 16), chunk(first, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + 32), chunk(middle, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + 48), chunk(last, 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups + 64), chunk(last, 4));
    groups[5 * count] = '\n';
    return header + 5 * count + 1;
}
#endif

}  // namespace
}  // namespace vm_listing_detail
