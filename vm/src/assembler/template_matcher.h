// The template matcher: the fast way for a line whose registers have names,
// the listing's line templates read backwards. Internal to the listing;
// inlined into the line reader's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "assembler/reading.h"
#include "fast/line_templates.h"

namespace vm_assembly {
namespace {

// The fast way for a line whose registers have names: the listing's line
// templates (line_templates.h) read backwards. A template row's line has a
// fixed length and its fields fixed places, so a line is compared with the
// few templates of its length under a mask of their literal bytes, and its
// fields are read at their places. Any line that no template takes goes the
// row matcher's way, which takes the same lines and more (badreg, faults).
struct parse_template {
    std::uint64_t line[line_capacity / 8] = {};  // little-endian words of the line
    std::uint64_t mask[line_capacity / 8] = {};  // 0xff at the literal bytes
    std::uint8_t opcode = 0;
    std::uint8_t fields = 0;  // has_reg1 | has_reg2 | has_value1 | has_value2
    std::uint8_t reg1_at = 0, reg2_at = 0, value1_at = 0, value2_at = 0;
};
constexpr std::uint8_t has_reg1 = 1, has_reg2 = 2, has_value1 = 4, has_value2 = 8;

// Templates by line length and first character (always a literal one): at
// most two rows share a key; 0 is none, k is templates[k - 1]. Where two do,
// a byte where both have literals tells them apart: a line with `split_byte`
// at `split_at` can only be the first one's, any other only the second's.
struct template_index {
    parse_template templates[vm_operation_count] = {};
    std::uint8_t template_count = 0;
    std::uint8_t first[line_capacity][128] = {}, second[line_capacity][128] = {};
    std::uint8_t split_at[line_capacity][128] = {}, split_byte[line_capacity][128] = {};
};

constexpr std::uint8_t literal_at(const parse_template& p, std::size_t i) {
    return static_cast<std::uint8_t>(p.line[i / 8] >> (8 * (i % 8)));
}

constexpr bool is_literal_at(const parse_template& p, std::size_t i) {
    return (p.mask[i / 8] >> (8 * (i % 8)) & 0xff) != 0;
}

// A line length where some row's template cannot be indexed (it starts with
// a field, three share a key, two of a key differ nowhere) is left to the
// row matcher whole, so that no template takes a line that a row before it
// would print: the lowest operation still wins.
constexpr auto templates_by_key = [] {
    template_index t{};
    bool unusable[line_capacity] = {};
    for (std::size_t opcode = 0; opcode < vm_operation_count; ++opcode) {
        if (!is_first_of_its_text(opcode) || !has_line_template(opcode)) continue;
        const line_template& lt = line_templates[opcode];
        const std::size_t length = lt.length - 1u;  // without the line end
        parse_template p;
        p.opcode = static_cast<std::uint8_t>(opcode);
        p.reg1_at = lt.reg1_at, p.reg2_at = lt.reg2_at;
        p.value1_at = lt.value1_at, p.value2_at = lt.value2_at;
        p.fields = static_cast<std::uint8_t>(
            (lt.reg1_at < length ? has_reg1 : 0) | (lt.reg2_at < length ? has_reg2 : 0) |
            (lt.value1_at < length ? has_value1 : 0) | (lt.value2_at < length ? has_value2 : 0));
        auto in = [](std::size_t i, std::size_t at, std::size_t width, bool present) {
            return present && i >= at && i < at + width;
        };
        for (std::size_t i = 0; i < length; ++i) {
            const bool field = in(i, p.reg1_at, 3, p.fields & has_reg1) ||
                               in(i, p.reg2_at, 3, p.fields & has_reg2) ||
                               in(i, p.value1_at, 8, p.fields & has_value1) ||
                               in(i, p.value2_at, 8, p.fields & has_value2);
            if (field) continue;
            p.line[i / 8] |= std::uint64_t{static_cast<unsigned char>(lt.line[i])} << (8 * (i % 8));
            p.mask[i / 8] |= std::uint64_t{0xff} << (8 * (i % 8));
        }
        const auto first = static_cast<unsigned char>(lt.line[0]);
        if ((p.mask[0] & 0xff) == 0 || first >= 128) {
            unusable[length] = true;
            continue;
        }
        const auto k = static_cast<std::uint8_t>(++t.template_count);
        t.templates[k - 1] = p;
        if (t.first[length][first] == 0)
            t.first[length][first] = k;
        else if (t.second[length][first] == 0)
            t.second[length][first] = k;
        else
            unusable[length] = true;
    }
    for (std::size_t length = 0; length < line_capacity; ++length)
        for (std::size_t c = 0; c < 128; ++c) {
            if (t.second[length][c] == 0) continue;
            // A literal of one template that the other's line never has there:
            // another literal, or a field (letters and digits only) against a
            // byte that is neither.
            auto splits = [&](const parse_template& a, const parse_template& b, std::size_t i) {
                if (!is_literal_at(a, i)) return false;
                if (is_literal_at(b, i)) return literal_at(a, i) != literal_at(b, i);
                const char x = static_cast<char>(literal_at(a, i));
                return !((x >= '0' && x <= '9') || (x >= 'a' && x <= 'z') ||
                         (x >= 'A' && x <= 'Z'));
            };
            for (int pass = 0; pass < 2 && t.split_at[length][c] == 0; ++pass) {
                if (pass == 1) {  // the other way round
                    const std::uint8_t k = t.first[length][c];
                    t.first[length][c] = t.second[length][c];
                    t.second[length][c] = k;
                }
                const parse_template& a = t.templates[t.first[length][c] - 1];
                const parse_template& b = t.templates[t.second[length][c] - 1];
                for (std::size_t i = 1; i < length && t.split_at[length][c] == 0; ++i)
                    if (splits(a, b, i)) {
                        t.split_at[length][c] = static_cast<std::uint8_t>(i);
                        t.split_byte[length][c] = literal_at(a, i);
                    }
            }
            if (t.split_at[length][c] == 0) unusable[length] = true;
        }
    for (std::size_t length = 0; length < line_capacity; ++length)
        if (unusable[length])
            for (std::size_t c = 0; c < 128; ++c)
                t.first[length][c] = t.second[length][c] = 0;
    return t;
}();

inline std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (!little_endian_host) v = __builtin_bswap64(v);
    return v;
}

// Three letters at `at` as a register index, or -1 when they name none.
inline int named_register(const unsigned char* at) {
    const int r = reg_by_hash.index[reg_hash(static_cast<char>(at[1]), static_cast<char>(at[2]))];
    if (r < 0) return -1;
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    if constexpr (!little_endian_host) word = __builtin_bswap32(word);
    return (word & 0xffffff) == reg_words[static_cast<std::size_t>(r)] ? r : -1;
}

#ifndef VM_LISTING_ASM_SSE2
// Eight hex digits of either case at `at`, all checked and converted in one
// word: false when one is not a hex digit.
[[gnu::always_inline]] inline bool hex_value_word(const unsigned char* at, std::uint32_t& value) {
    const std::uint64_t x = load_word(at);
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    // Bytes of v from `from` to `to` (no high bit), without a borrow between
    // bytes: "determine if a word has a byte between m and n" from Sean Eron
    // Anderson's Bit Twiddling Hacks.
    auto within = [&](std::uint64_t v, std::uint64_t from, std::uint64_t to) {
        return ((v | high) - ones * from) & (ones * (to + 0x80) - (v & ~high)) & ~v & high;
    };
    const std::uint64_t letters = within(x | 0x2020202020202020u, 'a', 'f');
    if ((within(x, '0', '9') | letters) != high) return false;
    std::uint64_t v = (x & 0x0f0f0f0f0f0f0f0fu) + (letters >> 7) * 9;
    // Text order, the most significant digit first: pairs, then fours, then all.
    v = ((v & 0x0f000f000f000f00u) >> 8) | ((v & 0x000f000f000f000fu) << 4);
    v = ((v & 0x00ff000000ff0000u) >> 16) | ((v & 0x000000ff000000ffu) << 8);
    v = ((v & 0x0000ffff00000000u) >> 32) | ((v & 0x000000000000ffffu) << 16);
    value = static_cast<std::uint32_t>(v);
    return true;
}
#endif

#ifdef VM_LISTING_ASM_SSE2
// Sixteen hex digits of either case, eight at `a` and eight at `b`, checked
// and converted in one vector: false when one is not a hex digit.
// Sixteen hex digits of either case as eight bytes, each pair of digits, high
// then low, in the low byte of the 16-bit lane that holds it; false when one
// is not a hex digit. Signed compares: a byte of 128 or more is below every
// bound.
[[gnu::always_inline]] inline bool hex_digit_pairs(__m128i x, __m128i& bytes) {
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4),
                         _mm_srli_epi16(nibbles, 8));
    return true;
}

[[gnu::always_inline]] inline bool hex_value_pair(const unsigned char* a, const unsigned char* b,
                                                  std::uint32_t& value_a, std::uint32_t& value_b) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    __m128i bytes;
    if (!hex_digit_pairs(x, bytes)) return false;
    // The eight bytes in text order, the most significant of each value first.
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(bytes, bytes)));
    value_a = __builtin_bswap32(static_cast<std::uint32_t>(both));
    value_b = __builtin_bswap32(static_cast<std::uint32_t>(both >> 32));
    return true;
}
#endif

[[gnu::always_inline]] inline bool try_template(const parse_template& t, const unsigned char* text,
                                                void* image) {
    std::uint64_t differ = 0;
    for (std::size_t w = 0; w < line_capacity / 8; ++w)
        differ |= (load_word(text + 8 * w) ^ t.line[w]) & t.mask[w];
    if (differ != 0) return false;
    int reg1 = 0, reg2 = 0;
    std::uint32_t value1 = 0, value2 = 0;
    if ((t.fields & has_reg1) && (reg1 = named_register(text + t.reg1_at)) < 0) return false;
    if ((t.fields & has_reg2) && (reg2 = named_register(text + t.reg2_at)) < 0) return false;
#ifdef VM_LISTING_ASM_SSE2
    // Both values at once; a row with one value reads its digits twice.
    if (t.fields & (has_value1 | has_value2)) {
        const unsigned char* a = text + ((t.fields & has_value1) ? t.value1_at : t.value2_at);
        const unsigned char* b = text + ((t.fields & has_value2) ? t.value2_at : t.value1_at);
        std::uint32_t value_a, value_b;
        if (!hex_value_pair(a, b, value_a, value_b)) return false;
        if (t.fields & has_value1) value1 = value_a;
        if (t.fields & has_value2) value2 = value_b;
    }
#else
    if ((t.fields & has_value1) && !hex_value_word(text + t.value1_at, value1)) return false;
    if ((t.fields & has_value2) && !hex_value_word(text + t.value2_at, value2)) return false;
#endif
    // Every check has passed: the image is written now, and only now.
    auto* bytes = static_cast<unsigned char*>(image);
    std::memset(bytes, 0, vm_instruction_size);
    bytes[at_opcode] = t.opcode;
    bytes[at_reg1] = static_cast<std::uint8_t>(reg1);
    bytes[at_reg2] = static_cast<std::uint8_t>(reg2);
    if constexpr (!little_endian_host) {
        value1 = __builtin_bswap32(value1);
        value2 = __builtin_bswap32(value2);
    }
    std::memcpy(bytes + at_value1, &value1, 4);
    std::memcpy(bytes + at_value2, &value2, 4);
    return true;
}

// Takes the line of `n` bytes at `p` when a template does; writes the image
// only then. `readable` bytes from `p` on may be read (n or more).
[[gnu::always_inline]] inline bool assemble_by_template(const char* p, std::size_t n,
                                                        std::size_t readable, void* image) {
    if (n - 2 >= line_capacity - 2 || static_cast<unsigned char>(*p) >= 128) return false;
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t first = templates_by_key.first[n][c];
    if (first == 0) return false;
    // The masks pass over what follows the line: read in place when a
    // template's width can be read, else from a copy of the line alone.
    unsigned char copy[line_capacity];
    const unsigned char* text = copy;
    if (readable >= line_capacity) {
        text = reinterpret_cast<const unsigned char*>(p);
    } else if (std::memset(copy, 0, sizeof copy); n >= 16) {
        std::memcpy(copy, p, 16);
        std::memcpy(copy + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(copy, p, 8);
        std::memcpy(copy + n - 8, p + n - 8, 8);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            copy[i] = static_cast<unsigned char>(p[i]);
    }
    const std::uint8_t second = templates_by_key.second[n][c];
    const bool is_first =
        second == 0 || text[templates_by_key.split_at[n][c]] == templates_by_key.split_byte[n][c];
    return try_template(templates_by_key.templates[(is_first ? first : second) - 1], text, image);
}

// vm_disasm's own native-code lines ("here x86 codes:0x8b 0xc0 ") and
// placeholders ("(no text: operation 14)") exactly as the listing prints
// them, taken in the line reader's loop; any other spelling goes the row
// matcher's way. The image is written only when the line is taken.
[[gnu::always_inline]] inline bool assemble_native_as_listed(const char* p, std::size_t n,
                                                             void* image) {
    constexpr std::size_t header = sizeof native_code_header - 1;
    if (n < header || (n - header) % 5 != 0 || (n - header) / 5 > vm_x86_code_capacity ||
        std::memcmp(p, native_code_header, header) != 0)
        return false;
    image_writer made;
    const std::size_t count = (n - header) / 5;
    for (std::size_t k = 0; k < count; ++k) {
        const auto* group = reinterpret_cast<const unsigned char*>(p + header + 5 * k);
        const std::uint8_t high = hex_digit_values.value[group[2]];
        const std::uint8_t low = hex_digit_values.value[group[3]];
        if (group[0] != '0' || group[1] != 'x' || group[4] != ' ' || ((high | low) & 0x10) != 0)
            return false;
        made.bytes[at_x86_code + k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    made.bytes[at_kind] = vm_kind_native;
    made.put32(at_value1, static_cast<std::uint32_t>(count));
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return true;
}

[[gnu::always_inline]] inline bool assemble_placeholder_as_listed(const char* p, std::size_t n,
                                                                  void* image) {
    constexpr std::size_t head = sizeof no_text_prefix - 1;
    if (n < head + 2 || n > head + 4 || p[n - 1] != ')' ||
        std::memcmp(p, no_text_prefix, head) != 0)
        return false;
    unsigned opcode = 0;
    for (std::size_t i = head; i + 1 < n; ++i) {
        if (!is_digit(p[i]) || (i == head && p[i] == '0' && n > head + 2)) return false;
        opcode = opcode * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (opcode > 255 || !is_silent(opcode)) return false;
    image_writer made;
    made.bytes[at_opcode] = static_cast<std::uint8_t>(opcode);
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return true;
}

// vm_disasm -b's lines as it prints them: the record's 32 bytes in hex in
// their field groups, two spaces, then its listing (or -a's placeholder).
// The bytes decide the record; the text is checked against the record's
// listing in one compare. Any other spelling, and every fault, go the row
// matcher's way.
constexpr std::size_t bytes_text_at = bytes_column_length;

// Sixteen hex digits as eight bytes in text order; false when one is not a
// hex digit.
[[gnu::always_inline]] inline bool hex_to_bytes8(const unsigned char* text, unsigned char* out) {
#ifdef VM_LISTING_ASM_SSE2
    __m128i bytes;
    if (!hex_digit_pairs(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), bytes))
        return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(bytes, bytes));
    return true;
#else
    std::uint8_t bad = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t high = hex_digit_values.value[text[2 * i]];
        const std::uint8_t low = hex_digit_values.value[text[2 * i + 1]];
        bad |= high | low;
        out[i] = static_cast<unsigned char>(high << 4 | (low & 15));
    }
    return (bad & 0x10) == 0;
#endif
}

template <std::size_t G>
[[gnu::always_inline]] inline bool gather_byte_group(const unsigned char* text,
                                                     unsigned char* digits) {
    constexpr std::size_t start = G == 0 ? 0 : byte_group_ends[G - 1];
    constexpr std::size_t end = byte_group_ends[G];
    std::memcpy(digits + 2 * start, text + 2 * start + G, 2 * (end - start));
    return text[2 * end + G] == ' ';
}

template <std::size_t... G>
[[gnu::always_inline]] inline bool gather_byte_groups(const unsigned char* text,
                                                      unsigned char* digits,
                                                      std::index_sequence<G...>) {
    return (gather_byte_group<G>(text, digits) && ...);
}

[[gnu::always_inline]] inline bool assemble_bytes_as_listed(const char* p, std::size_t n,
                                                            void* image) {
    static_assert(byte_group_count == 8 && byte_group_ends[0] == 16);
    const auto* text = reinterpret_cast<const unsigned char*>(p);
    if (n < bytes_text_at || text[bytes_text_at - 1] != ' ') return false;
    // The digits gathered out of their groups, in copies of sizes fixed at
    // compile time; each group is followed by a space.
    unsigned char digits[2 * vm_instruction_size];
    if (!gather_byte_groups(text, digits, std::make_index_sequence<byte_group_count>{}))
        return false;
    unsigned char bytes[vm_instruction_size];
    for (std::size_t i = 0; i < 4; ++i)
        if (!hex_to_bytes8(digits + 16 * i, bytes + 8 * i)) return false;
    char listed[128];  // room for the listing's stores in place (its line_room)
    std::size_t length = format_vm_record(bytes, listed, sizeof listed);
    if (length == 0) {  // -a's placeholder
        std::memcpy(listed, no_text_prefix, sizeof no_text_prefix - 1);
        length = sizeof no_text_prefix - 1;
        const unsigned opcode = bytes[at_opcode];
        if (opcode >= 100) listed[length++] = static_cast<char>('0' + opcode / 100);
        if (opcode >= 10) listed[length++] = static_cast<char>('0' + opcode / 10 % 10);
        listed[length++] = static_cast<char>('0' + opcode % 10);
        listed[length++] = ')';
        listed[length++] = '\n';
    }
    --length;  // the line end
    if (n - bytes_text_at != length || std::memcmp(p + bytes_text_at, listed, length) != 0)
        return false;
    std::memcpy(image, bytes, sizeof bytes);
    return true;
}

}  // namespace
}  // namespace vm_assembly
