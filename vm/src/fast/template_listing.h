// The listing's fast path: records whose line is a template with fixed
// places (line_templates.h), formatted with no branch on the operation; what
// the templates cannot list (native code, a register index without a name)
// is left to native_avx2.h and the row formatter, as bulk_loop.h chooses.
// Internal to the listing.
//
// This file is compiled once per build of the fast path, and everything here
// has internal linkage so that the builds' copies stay apart. Which branches
// a build compiles follows VM_LISTING_SIMD:
//
// clang-format off
// | build    | compiled in                          | VM_LISTING_SIMD | hex digits          | register names | template check   | line copy    |
// |----------|--------------------------------------|-----------------|---------------------|----------------|------------------|--------------|
// | portable | bulk_portable.cpp; every file when   | 0               | scalar (nibbles     | table words    | three byte tests | memcpy       |
// |          | VM_LISTING_PORTABLE is on            |                 | spread in a word)   |                |                  |              |
// | sse2     | listing.cpp, bulk_sse2.cpp (x86-64's | 1               | SSE2 unpack and     | table words    | three byte tests | memcpy       |
// |          | baseline flags)                      |                 | compare             |                |                  |              |
// | avx2     | bulk_avx2.cpp, -mavx2 (x86-64)       | 2               | SSSE3 shuffles      | SSSE3 shuffles | SSE4.1 ptest     | AVX 32 bytes |
// clang-format on
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/listing.h>
#include <vm_listing/vm_instruction.h>
#include "fast/line_templates.h"
#include "reference/row_formatter.h"
#include "text/line_piece_writers.h"
#include "text/sized_listing.h"
#include "text/text_writers.h"

#if defined(VM_LISTING_NO_SIMD) || !defined(__SSE2__)
#define VM_LISTING_SIMD 0
#elif defined(__AVX2__)
#define VM_LISTING_SIMD 2
#else
#define VM_LISTING_SIMD 1
#endif

#if VM_LISTING_SIMD > 0
#include <immintrin.h>
#endif

namespace vm_listing_detail {
namespace {

/// Two values as eight hex digits each: value1's, then value2's.
struct hex_pair {
#if VM_LISTING_SIMD > 0
    __m128i digits;
#else
    char digits[16];
#endif
};

/// The image's `value1` and `value2` as eight hex digits each.
inline hex_pair hex_digits(const std::uint8_t* image) {
#if VM_LISTING_SIMD == 2
    // One load holds both values; one shuffle puts their bytes in text order
    // (most significant first), a second turns nibbles into digits.
    static_assert(at_value1 - at_kind == 3 && at_value2 - at_kind == 8);
    const __m128i fields = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + at_kind));
    const __m128i bytes = _mm_shuffle_epi8(
        fields, _mm_setr_epi8(6, 5, 4, 3, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble),
                                              _mm_and_si128(bytes, low_nibble));
    return {_mm_shuffle_epi8(_mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                           'b', 'c', 'd', 'e', 'f'),
                             nibbles)};
#elif VM_LISTING_SIMD == 1
    // Both values in one vector: split each byte into its two digits, put the
    // bytes of each value in text order (most significant first), and turn
    // all sixteen nibbles into digits at once.
    std::int32_t v1, v2;
    std::memcpy(&v1, image + at_value1, 4);
    std::memcpy(&v2, image + at_value2, 4);
    const __m128i bytes = _mm_unpacklo_epi32(_mm_cvtsi32_si128(v1), _mm_cvtsi32_si128(v2));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble),
                                        _mm_and_si128(bytes, low_nibble));
    // One 16-bit word per byte now; reverse the four words of each value.
    nibbles = _mm_shufflehi_epi16(_mm_shufflelo_epi16(nibbles, 0x1b), 0x1b);
    return {hex_digits_of_nibbles(nibbles)};
#else
    hex_pair hex;
    put_hex32(hex.digits, vm_load_le32(image + at_value1));
    put_hex32(hex.digits + 8, vm_load_le32(image + at_value2));
    return hex;
#endif
}

/// Writes value1's digits at `at1` and value2's at `at2`.
inline void put_hex_pair(const hex_pair& hex, char* at1, char* at2) {
#if VM_LISTING_SIMD > 0
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at1), hex.digits);
    // storeh_pi, not storeh_pd: the latter is a typed double store in GCC's
    // header, which may not be misaligned.
    _mm_storeh_pi(reinterpret_cast<__m64*>(at2), _mm_castsi128_ps(hex.digits));
#else
    std::memcpy(at1, hex.digits, 8);
    std::memcpy(at2, hex.digits + 8, 8);
#endif
}

/// Whether template `t` can list the image: its check finds nothing.
inline bool fits_template(const std::uint8_t* image, const line_template& t) {
#if VM_LISTING_SIMD == 2
    const __m128i fields = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + checked_from));
    return _mm_testz_si128(fields, _mm_load_si128(reinterpret_cast<const __m128i*>(t.check))) != 0;
#else
    constexpr std::size_t opcode = at_opcode - checked_from, reg1 = at_reg1 - checked_from,
                          reg2 = at_reg2 - checked_from;
    return ((image[at_opcode] & t.check[opcode]) | (image[at_reg1] & t.check[reg1]) |
            (image[at_reg2] & t.check[reg2])) == 0;
#endif
}

/// A template's places and length.
struct template_places {
    std::size_t length, reg1_at, reg2_at, value1_at, value2_at;
    std::uint32_t reg1_tail, reg2_tail;
};

inline template_places places_of(const line_template& t) {
    if constexpr (little_endian_host) {
        // The five bytes from `length` on in one load, the two tails in another.
        static_assert(offsetof(line_template, reg1_at) == offsetof(line_template, length) + 1 &&
                      offsetof(line_template, reg2_at) == offsetof(line_template, length) + 2 &&
                      offsetof(line_template, value1_at) == offsetof(line_template, length) + 3 &&
                      offsetof(line_template, value2_at) == offsetof(line_template, length) + 4 &&
                      offsetof(line_template, length) + 8 <= offsetof(line_template, reg1_tail) &&
                      offsetof(line_template, reg2_tail) == offsetof(line_template, reg1_tail) + 4);
        std::uint64_t bytes, tails;
        std::memcpy(&bytes, &t.length, 8);
        std::memcpy(&tails, &t.reg1_tail, 8);
        return {bytes & 0xff,
                bytes >> 8 & 0xff,
                bytes >> 16 & 0xff,
                bytes >> 24 & 0xff,
                bytes >> 32 & 0xff,
                static_cast<std::uint32_t>(tails),
                static_cast<std::uint32_t>(tails >> 32)};
    } else {
        return {t.length, t.reg1_at, t.reg2_at, t.value1_at, t.value2_at, t.reg1_tail, t.reg2_tail};
    }
}

#if VM_LISTING_SIMD == 2
/// Register names for a byte shuffle: the second letters, then the third.
/// Every name starts with the same letter, which the template's tail words
/// hold.
static_assert(vm_reg_count == 8);

/// Both register words of the image at once, in vector lanes: reg1's word
/// (three letters, then the template's byte after it) in bytes 0 to 3,
/// reg2's in 4 to 7.
inline __m128i register_words(const std::uint8_t* image, const line_template& t) {
    constexpr std::size_t r1 = at_reg1 - at_kind, r2 = at_reg2 - at_kind;
    const __m128i fields = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + at_kind));
    // Letter k of a name is at index + 8 * (k - 1) in the table; 0x80 picks nothing.
    const __m128i spread = _mm_shuffle_epi8(
        fields, _mm_setr_epi8(-1, r1, r1, -1, -1, r2, r2, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m128i index = _mm_add_epi8(
        spread, _mm_setr_epi8(-128, 0, 8, -128, -128, 0, 8, -128, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m128i letters = _mm_shuffle_epi8(
        _mm_setr_epi8(reg_names[0][1], reg_names[1][1], reg_names[2][1], reg_names[3][1],
                      reg_names[4][1], reg_names[5][1], reg_names[6][1], reg_names[7][1],
                      reg_names[0][2], reg_names[1][2], reg_names[2][2], reg_names[3][2],
                      reg_names[4][2], reg_names[5][2], reg_names[6][2], reg_names[7][2]),
        index);
    const __m128i tails = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&t.reg1_tail));
    return _mm_or_si128(letters, tails);
}
#endif

/// Copies the template's line: with AVX in one 32-byte move, one load fewer.
inline void put_line(char* out, const line_template& t) {
#if VM_LISTING_SIMD == 2
    static_assert(line_capacity == 32 && alignof(line_template) >= 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t.line)));
#else
    std::memcpy(out, t.line, line_capacity);
#endif
}

/// What format_by_template returns for a record it leaves to the row formatter.
inline constexpr std::size_t not_by_template = ~std::size_t{0};

/// Lists one record into `out` (the buffer rule: line_room) with its line
/// template, taking no branch on the operation: every text row is a line
/// template with its fields written at fixed places. Native code and register
/// indices without a name (the line's width then changes) are left to the
/// row's own formatter: `not_by_template`, and nothing written.
///
/// Loads and the scalar units are what this loop waits on (measured with
/// bench/listing_bench, format_mixed_records, and perf counters), so the
/// small fields come in few loads and are taken apart in registers (the
/// image's kind and operation in one, the template's places and length in
/// one), and the vector units make the digits and the register names.
[[gnu::always_inline]] inline std::size_t format_by_template(const std::uint8_t* image, char* out) {
    static_assert(at_opcode == at_kind + 1 && at_reg1 == at_kind + 2 && at_reg2 == at_kind + 7);
    const std::uint64_t head = load_le64(image + at_kind);
    const auto opcode = static_cast<std::uint8_t>(head >> 8);
    const line_template& t = line_templates[opcode];
    if (static_cast<std::uint8_t>(head) == vm_kind_native) [[unlikely]]
        return not_by_template;
    if (!fits_template(image, t)) [[unlikely]]
        return not_by_template;
    const template_places places = places_of(t);
    // Digits and names before the first store: a store through char* might
    // alias the image, and the fields would be loaded again.
    const hex_pair hex = hex_digits(image);
#if VM_LISTING_SIMD == 2
    const __m128i words = register_words(image, t);
#endif
    put_line(out, t);
    put_hex_pair(hex, out + places.value1_at, out + places.value2_at);
#if VM_LISTING_SIMD == 2
    _mm_storeu_si32(out + places.reg1_at, words);
    _mm_storeu_si32(out + places.reg2_at, _mm_srli_si128(words, 4));
#else
    put_register_word(out + places.reg1_at, static_cast<std::uint8_t>(head >> 16),
                      places.reg1_tail);
    put_register_word(out + places.reg2_at, static_cast<std::uint8_t>(head >> 56),
                      places.reg2_tail);
#endif
    return places.length;
}

#if VM_LISTING_SIMD == 2
/// Lists two records, `a` then `b`, into `out` (the buffer rule for two)
/// with their templates, one in each 128-bit lane of the vector steps; or
/// returns `not_by_template` when either is left to the row formatter.
[[gnu::always_inline]] inline std::size_t format_two_by_template(const std::uint8_t* a,
                                                                 const std::uint8_t* b, char* out,
                                                                 std::size_t& length_a) {
    const std::uint64_t head_a = load_le64(a + at_kind), head_b = load_le64(b + at_kind);
    const line_template& ta = line_templates[static_cast<std::uint8_t>(head_a >> 8)];
    const line_template& tb = line_templates[static_cast<std::uint8_t>(head_b >> 8)];
    if ((static_cast<std::uint8_t>(head_a) == vm_kind_native) |
        (static_cast<std::uint8_t>(head_b) == vm_kind_native)) [[unlikely]]
        return not_by_template;
    static_assert(checked_from == at_kind);
    const __m256i fields = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at_kind))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at_kind)), 1);
    const __m256i checks = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(ta.check))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(tb.check)), 1);
    if (!_mm256_testz_si256(fields, checks)) [[unlikely]]
        return not_by_template;
    // Each place a byte load of its own: fewer steps than taking a word apart.
    const template_places pa{ta.length, ta.reg1_at, ta.reg2_at, ta.value1_at, ta.value2_at, 0, 0};
    const template_places pb{tb.length, tb.reg1_at, tb.reg2_at, tb.value1_at, tb.value2_at, 0, 0};

    // As hex_digits and register_words, for both records at once.
    const __m256i bytes = _mm256_shuffle_epi8(
        fields, _mm256_setr_epi8(6, 5, 4, 3, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1, 6, 5, 4,
                                 3, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m256i low_nibble = _mm256_set1_epi8(0x0f);
    const __m256i nibbles =
        _mm256_unpacklo_epi8(_mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibble),
                             _mm256_and_si256(bytes, low_nibble));
    const __m256i hex =
        // A byte shuffle as a table of the 16 hex digits, as in Wojciech
        // Muła's SIMD hex encoding.
        _mm256_shuffle_epi8(_mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                             'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                             '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'),
                            nibbles);
    constexpr char r1 = at_reg1 - at_kind, r2 = at_reg2 - at_kind;
    const __m256i spread = _mm256_shuffle_epi8(
        fields, _mm256_setr_epi8(-1, r1, r1, -1, -1, r2, r2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 r1, r1, -1, -1, r2, r2, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const __m256i index = _mm256_add_epi8(
        spread, _mm256_setr_epi8(-128, 0, 8, -128, -128, 0, 8, -128, 0, 0, 0, 0, 0, 0, 0, 0, -128,
                                 0, 8, -128, -128, 0, 8, -128, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m128i names =
        _mm_setr_epi8(reg_names[0][1], reg_names[1][1], reg_names[2][1], reg_names[3][1],
                      reg_names[4][1], reg_names[5][1], reg_names[6][1], reg_names[7][1],
                      reg_names[0][2], reg_names[1][2], reg_names[2][2], reg_names[3][2],
                      reg_names[4][2], reg_names[5][2], reg_names[6][2], reg_names[7][2]);
    const __m256i letters = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(names), index);
    const __m256i tails = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&ta.reg1_tail))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&tb.reg1_tail)), 1);
    const __m256i words = _mm256_or_si256(letters, tails);

    // a's line, then b's right after it, then the fields of each: b's line
    // covers a's unused bytes, and the scratch places of both lie past b's line.
    char* const out_b = out + pa.length;
    put_line(out, ta);
    put_line(out_b, tb);
    const hex_pair hex_a{_mm256_castsi256_si128(hex)};
    put_hex_pair(hex_a, out + pa.value1_at, out + pa.value2_at);
    const __m128i words_a = _mm256_castsi256_si128(words);
    _mm_storeu_si32(out + pa.reg1_at, words_a);
    _mm_storeu_si32(out + pa.reg2_at, _mm_srli_si128(words_a, 4));
    const hex_pair hex_b{_mm256_extracti128_si256(hex, 1)};
    put_hex_pair(hex_b, out_b + pb.value1_at, out_b + pb.value2_at);
    const __m128i words_b = _mm256_extracti128_si256(words, 1);
    _mm_storeu_si32(out_b + pb.reg1_at, words_b);
    _mm_storeu_si32(out_b + pb.reg2_at, _mm_srli_si128(words_b, 4));
    length_a = pa.length;
    return pa.length + pb.length;
}
#endif

}  // namespace
}  // namespace vm_listing_detail
