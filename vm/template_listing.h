// The listing's fast path: records whose line is a template with fixed
// places (see compiled_rows.h), formatted with no branch on the operation.
// Internal to the listing. It is compiled once per instruction set that the
// library dispatches on, so everything here has internal linkage, and what
// it cannot list goes to the row formatters of listing.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiled_rows.h"
#include "listing.h"
#include "vm_instruction.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vm_listing_detail {

/// Lists a record that the templates cannot: native code, or a register
/// index without a name. Defined in listing.cpp.
std::size_t format_by_row(const std::uint8_t* image, char* out) noexcept;

/// format_images as compiled for AVX2 (listing_avx2.cpp), where the build has it.
std::size_t format_images_avx2(const std::uint8_t* images, std::size_t count, char* out) noexcept;

/// Offsets of the fields in the image.
inline constexpr std::size_t at_kind = offsetof(vm_instruction, kind);
inline constexpr std::size_t at_opcode = offsetof(vm_instruction, opcode);
inline constexpr std::size_t at_reg1 = offsetof(vm_instruction, reg1);
inline constexpr std::size_t at_value1 = offsetof(vm_instruction, value1);
inline constexpr std::size_t at_reg2 = offsetof(vm_instruction, reg2);
inline constexpr std::size_t at_value2 = offsetof(vm_instruction, value2);

// Every store of the fast path lands inside the caller's buffer.
static_assert(scratch_value1 + 8 <= scratch_value2 && scratch_value2 + 8 <= vm_listing_buffer_size);
static_assert(line_capacity <= scratch_reg1 && scratch_reg2 + 4 <= scratch_value1);

namespace {

// Internal, so that position-independent code reaches it without the GOT.
/// A register name as the little-endian word of its three characters.
constexpr auto reg_words = [] {
    std::array<std::uint32_t, reg_count> words{};
    for (std::size_t i = 0; i < reg_count; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            words[i] |= static_cast<std::uint32_t>(static_cast<unsigned char>(reg_names[i][c]))
                        << (8 * c);
    return words;
}();

/// Three characters of a register name and `tail`'s top byte after them.
inline void put_register_word(char* out, std::uint8_t index, std::uint32_t tail) {
    std::uint32_t word = reg_words[index & 7] | tail;
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(out, &word, 4);
}

/// Eight lower-case hex digits without a loop: spread the nibbles into bytes,
/// then turn each into its digit at once.
inline char* put_hex32(char* out, std::uint32_t value) {
    std::uint64_t x = value;
    x = (x & 0xffff0000u) << 16 | (x & 0x0000ffffu);
    x = (x & 0x0000ff000000ff00u) << 8 | (x & 0x000000ff000000ffu);
    x = (x & 0x00f000f000f000f0u) << 4 | (x & 0x000f000f000f000fu);
    // Now byte k holds nibble k. 0x06 + nibble carries into bit 4 for a..f.
    const std::uint64_t letters = (x + 0x0606060606060606u) >> 4 & 0x0101010101010101u;
    x += 0x3030303030303030u + letters * ('a' - '0' - 10);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    std::memcpy(out, &x, 8);
    return out + 8;
}

/// Two values as eight hex digits each: value1's, then value2's.
struct hex_pair {
#if defined(__SSE2__)
    __m128i digits;
#else
    char digits[16];
#endif
};

/// The image's `value1` and `value2` as eight hex digits each.
inline hex_pair hex_digits(const std::uint8_t* image) {
#if defined(__SSSE3__)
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
#elif defined(__SSE2__)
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
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return {_mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters)};
#else
    hex_pair hex;
    put_hex32(hex.digits, vm_load_le32(image + at_value1));
    put_hex32(hex.digits + 8, vm_load_le32(image + at_value2));
    return hex;
#endif
}

/// Writes value1's digits at `at1` and value2's at `at2`.
inline void put_hex_pair(const hex_pair& hex, char* at1, char* at2) {
#if defined(__SSE2__)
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
#if defined(__SSE4_1__)
    const __m128i fields = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + checked_from));
    return _mm_testz_si128(fields, _mm_load_si128(reinterpret_cast<const __m128i*>(t.check))) != 0;
#else
    constexpr std::size_t opcode = at_opcode - checked_from, reg1 = at_reg1 - checked_from,
                          reg2 = at_reg2 - checked_from;
    return ((image[at_opcode] & t.check[opcode]) | (image[at_reg1] & t.check[reg1]) |
            (image[at_reg2] & t.check[reg2])) == 0;
#endif
}

/// Eight bytes as a little-endian number, at any alignment.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

/// A template's places and length.
struct template_places {
    std::size_t length, reg1_at, reg2_at, value1_at, value2_at;
    std::uint32_t reg1_tail, reg2_tail;
};

inline template_places places_of(const line_template& t) {
    if constexpr (std::endian::native == std::endian::little) {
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

#if defined(__SSSE3__)
/// Register names for a byte shuffle: the second letters, then the third.
/// Every name starts with the same letter, which is a constant.
constexpr char reg_first_letter = reg_names[0][0];
constexpr bool names_share_first_letter = [] {
    for (const char* name : reg_names)
        if (name[0] != reg_first_letter) return false;
    return true;
}();
static_assert(reg_count == 8 && names_share_first_letter);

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
    const __m128i first =
        _mm_setr_epi8(reg_first_letter, 0, 0, 0, reg_first_letter, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i tails = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&t.reg1_tail));
    return _mm_or_si128(_mm_or_si128(letters, first), tails);
}
#endif

/// Copies the template's line: with AVX in one 32-byte move, one load fewer.
inline void put_line(char* out, const line_template& t) {
#if defined(__AVX__)
    static_assert(line_capacity == 32 && alignof(line_template) >= 32);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t.line)));
#else
    std::memcpy(out, t.line, line_capacity);
#endif
}

/// What format_by_template returns for a record it leaves to the row formatter.
inline constexpr std::size_t not_by_template = ~std::size_t{0};

/// Lists one record into `out` (`vm_listing_buffer_size` bytes) with its line
/// template, taking no branch on the operation: every text row is a line
/// template with its fields written at fixed places. Native code and register
/// indices without a name (the line's width then changes) are left to the
/// row's own formatter: `not_by_template`, and nothing written.
///
/// Loads and the scalar units are what this loop waits on (measured), so the
/// small fields come in few loads and are taken apart in registers (the
/// image's kind and operation in one, the template's places and length in
/// one), and the vector units make the digits and the register names.
[[gnu::always_inline]] inline std::size_t format_by_template(const std::uint8_t* bytes, char* out) {
    static_assert(at_opcode == at_kind + 1 && at_reg1 == at_kind + 2 && at_reg2 == at_kind + 7);
    const std::uint64_t head = load_le64(bytes + at_kind);
    const auto opcode = static_cast<std::uint8_t>(head >> 8);
    const line_template& t =
        line_templates[opcode < vm_operation_count ? opcode : vm_operation_count];
    if (static_cast<std::uint8_t>(head) == vm_kind_native) [[unlikely]]
        return not_by_template;
    if (!fits_template(bytes, t)) [[unlikely]]
        return not_by_template;
    const template_places places = places_of(t);
    // Digits and names before the first store: a store through char* might
    // alias the image, and the fields would be loaded again.
    const hex_pair hex = hex_digits(bytes);
#if defined(__SSSE3__)
    const __m128i words = register_words(bytes, t);
#endif
    put_line(out, t);
    put_hex_pair(hex, out + places.value1_at, out + places.value2_at);
#if defined(__SSSE3__)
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

/// Lists one record into `out` (`vm_listing_buffer_size` bytes).
[[gnu::always_inline]] inline std::size_t format_image(const std::uint8_t* bytes, char* out) {
    const std::size_t length = format_by_template(bytes, out);
    return length != not_by_template ? length : format_by_row(bytes, out);
}

/// Lists `count` images back to back into `out`; returns the length. The
/// inner loop makes no call, so its constants stay in registers.
inline std::size_t format_images(const std::uint8_t* bytes, std::size_t count, char* out) noexcept {
    char* p = out;
    std::size_t i = 0;
    while (i < count) {
        for (; i < count; ++i) {
            const std::size_t length = format_by_template(bytes + i * vm_instruction_size, p);
            if (length == not_by_template) break;
            p += length;
        }
        if (i == count) break;
        p += format_by_row(bytes + i * vm_instruction_size, p);
        ++i;
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace
}  // namespace vm_listing_detail
