#include "columns_and_json.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include <vm_listing/listing.h>
#include "common/json_text.h"
#include "text/line_piece_writers.h"

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#endif

namespace {

using vm_line_pieces::hex_digits;

template <std::size_t N>
char* put_literal(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

void store_word(char* out, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(out, &word, 8);
}

void store_word32(char* out, std::uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(out, &word, 4);
}

// "0000" to "9999", each as a word whose little-endian bytes are the text: a
// table of digit groups, as fmt's digits table and Andrei Alexandrescu's
// "Three Optimization Tips for C++" have it for pairs.
constexpr auto four_digit_words = [] {
    std::array<std::uint32_t, 10000> words{};
    for (std::uint32_t i = 0; i < 10000; ++i)
        words[i] = (0x30 + i / 1000) | (0x30 + i / 100 % 10) << 8 | (0x30 + i / 10 % 10) << 16 |
                   (0x30 + i % 10) << 24;
    return words;
}();

// Eight decimal digits of `x` (below 10^8), leading zeros included, as a word
// whose little-endian bytes are the text: two lookups of four digits, fewer
// instructions than computing them.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint32_t x) {
    const std::uint32_t high = x / 10000;
    return four_digit_words[high] | static_cast<std::uint64_t>(four_digit_words[x - high * 10000])
                                        << 32;
}

// A byte's decimal text: up to three digits, stored as one word.
constexpr auto byte_decimals = [] {
    struct table {
        std::uint32_t words[256];
        std::uint8_t widths[256];
    } t{};
    for (unsigned b = 0; b < 256; ++b) {
        char text[4] = {};
        const int width = b >= 100 ? 3 : b >= 10 ? 2 : 1;
        for (int i = width - 1, v = static_cast<int>(b); i >= 0; --i, v /= 10)
            text[i] = static_cast<char>('0' + v % 10);
        t.words[b] = static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16;
        t.widths[b] = static_cast<std::uint8_t>(width);
    }
    return t;
}();

[[gnu::always_inline]] inline char* put_byte_decimal(char* out, std::uint8_t b) {
    store_word32(out, byte_decimals.words[b]);
    return out + byte_decimals.widths[b];
}

// A number below 10^8 in decimal: its eight digits with the leading zeros
// shifted out (one digit kept for zero).
[[gnu::always_inline]] inline char* put_short_decimal(char* out, std::uint32_t v) {
    const std::uint64_t digits = eight_digits(v);
    const int zeros = __builtin_ctzll((digits ^ 0x3030303030303030u) | 1ull << 56) / 8;
    store_word(out, digits >> (8 * zeros));
    return out + 8 - zeros;
}

// A 32-bit number in decimal, without a loop. Writes up to 8 bytes past the
// number's end, which the caller's room must allow (what follows overwrites
// them).
[[gnu::always_inline]] inline char* put_decimal32(char* out, std::uint32_t v) {
    if (v < 100000000) return put_short_decimal(out, v);
    const std::uint32_t high = v / 100000000;  // most values: ten digits or nine
    out = put_byte_decimal(out, static_cast<std::uint8_t>(high));
    store_word(out, eight_digits(v - high * 100000000));
    return out + 8;
}

[[gnu::always_inline]] inline char* put_decimal(char* out, std::uint64_t v) {
    if (v <= UINT32_MAX) return put_decimal32(out, static_cast<std::uint32_t>(v));
    char digits[20];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    const auto n = static_cast<std::size_t>(digits + sizeof digits - p);
    std::memcpy(out, p, n);
    return out + n;
}

// A literal piece of JSON, padded to 16 bytes at compile time so that it is
// stored as one block (what follows overwrites the padding).
template <std::size_t N>
struct json_key {
    char block[16] = {};
    std::size_t length = N - 1;
    constexpr json_key(const char (&text)[N]) {
        static_assert(N - 1 <= 16);
        for (std::size_t i = 0; i + 1 < N; ++i)
            block[i] = text[i];
    }
};

template <json_key Key>
[[gnu::always_inline]] inline char* put_key(char* out) {
    std::memcpy(out, Key.block, 16);
    return out + Key.length;
}

// A byte field's decimal text with the key that follows it ("7,\"reg1\":"),
// for every byte: one 16-byte block and a length each.
struct byte_then_key {
    char blocks[256][16];
    std::uint8_t lengths[256];
};

template <json_key Key>
constexpr byte_then_key make_byte_then_key() {
    static_assert(Key.length <= 16 - 3);
    byte_then_key t{};
    for (unsigned b = 0; b < 256; ++b) {
        const std::size_t width = byte_decimals.widths[b];
        for (std::size_t i = 0; i < width; ++i)
            t.blocks[b][i] = static_cast<char>(byte_decimals.words[b] >> (8 * i) & 0xff);
        for (std::size_t i = 0; i < Key.length; ++i)
            t.blocks[b][width + i] = Key.block[i];
        t.lengths[b] = static_cast<std::uint8_t>(width + Key.length);
    }
    return t;
}

template <json_key Key>
constexpr byte_then_key byte_then = make_byte_then_key<Key>();

template <json_key Key>
[[gnu::always_inline]] inline char* put_byte_then(char* out, std::uint8_t b) {
    std::memcpy(out, byte_then<Key>.blocks[b], 16);
    return out + byte_then<Key>.lengths[b];
}

// 32 bytes as 64 lower-case hex digits, in order.
char* put_hex32_bytes(char* out, const std::uint8_t* bytes) {
#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    for (int half = 0; half < 2; ++half) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * half));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), low_nibble);
        const __m128i low = _mm_and_si128(b, low_nibble);
        for (int part = 0; part < 2; ++part) {
            const __m128i nibbles =
                part == 0 ? _mm_unpacklo_epi8(high, low) : _mm_unpackhi_epi8(high, low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16 * part),
                             vm_line_pieces::hex_digits_of_nibbles(nibbles));
        }
    }
    return out + 64;
#else
    for (int i = 0; i < 32; ++i) {
        *out++ = hex_digits[bytes[i] >> 4];
        *out++ = hex_digits[bytes[i] & 15];
    }
    return out;
#endif
}

}  // namespace

char* put_offset(char* out, std::uint64_t offset) {
    return vm_line_pieces::put_offset_text(out, offset);
}

namespace {

// Group G's digits after the spaces of the groups before it, in a copy of a
// size fixed at compile time.
template <std::size_t G>
[[gnu::always_inline]] inline void put_byte_group(char* out, const char* hex) {
    constexpr std::size_t start = vm_line_pieces::byte_group_ends[G - 1];
    constexpr std::size_t width = 2 * (vm_line_pieces::byte_group_ends[G] - start);
    out[2 * start + G - 1] = ' ';
    std::memcpy(out + 2 * start + G, hex + 2 * start, width);
}

template <std::size_t... G>
[[gnu::always_inline]] inline void put_byte_groups(char* out, const char* hex,
                                                   std::index_sequence<G...>) {
    (put_byte_group<G + 1>(out, hex), ...);
}

}  // namespace

char* put_record_bytes(char* out, const std::uint8_t* record) {
    // All 64 digits at once, then laid out: the code bytes, each field group
    // after a space, two spaces.
    constexpr std::size_t groups = vm_line_pieces::byte_group_count;
    char hex[2 * vm_instruction_size];
    put_hex32_bytes(hex, record);
    std::memcpy(out, hex, 2 * vm_line_pieces::byte_group_ends[0]);
    put_byte_groups(out, hex, std::make_index_sequence<groups - 1>{});
    out[2 * vm_instruction_size + groups - 1] = ' ';
    out[2 * vm_instruction_size + groups] = ' ';
    return out + bytes_text_length;
}

char* put_placeholder(char* out, const std::uint8_t* record) {
    out = put_literal(out, vm_line_pieces::no_text_prefix);
    out = put_byte_decimal(out, record[offsetof(vm_instruction, opcode)]);
    return put_literal(out, ")\n");
}

char* put_colored_text(char* out, const char* text, std::size_t length) {
    // The operation is the first word; native code's is "here x86 codes:".
    std::size_t at = 0;
    constexpr const auto& native_header = vm_line_pieces::native_code_header;
    if (length >= sizeof native_header - 1 &&
        std::memcmp(text, native_header, sizeof native_header - 1) == 0) {
        at = sizeof native_header - 1;
    } else {
        while (at < length && !is_word_separator(text[at]))
            ++at;
    }
    out = put_literal(out, color_operation);
    std::memcpy(out, text, at);
    out = put_literal(out + at, color_reset);
    while (at < length) {
        if (is_word_separator(text[at])) {
            *out++ = text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < length && !is_word_separator(text[end]))
            ++end;
        // A word that starts with a digit is a number ("0x0040100", "4"); any
        // other names a register ("eax", "vm_esp", "badreg9").
        const bool number = text[at] >= '0' && text[at] <= '9';
        out = number ? put_literal(out, color_number) : put_literal(out, color_register);
        std::memcpy(out, text + at, end - at);
        out = put_literal(out + (end - at), color_reset);
        at = end;
    }
    return out;
}

char* put_dimmed_lines(char* out, const char* lines, std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        const char* line_end = static_cast<const char*>(std::memchr(lines + at, '\n', length - at));
        const std::size_t end =
            line_end != nullptr ? static_cast<std::size_t>(line_end - lines) : length;
        std::size_t text = at;
        while (text < end && lines[text] == ' ')
            ++text;
        std::memcpy(out, lines + at, text - at);
        out = put_literal(out + (text - at), color_dim);
        std::memcpy(out, lines + text, end - text);
        out = put_literal(out + (end - text), color_reset);
        if (line_end != nullptr) *out++ = '\n';
        at = end + 1;
    }
    return out;
}

char* put_json_start(char* out, const std::uint8_t* record, std::uint64_t offset,
                     std::string_view file) {
    *out++ = '{';
    // An empty view may have no data at all: memcpy must not be given it.
    if (!file.empty()) std::memcpy(out, file.data(), file.size());
    out += file.size();
    out = put_key<"\"offset\":">(out);
    out = put_decimal(out, offset);
    out = put_key<",\"bytes\":\"">(out);
    out = put_hex32_bytes(out, record);
    out = put_key<"\",\"kind\":">(out);
    out = put_byte_then<",\"opcode\":">(out, record[offsetof(vm_instruction, kind)]);
    out = put_byte_then<",\"reg1\":">(out, record[offsetof(vm_instruction, opcode)]);
    out = put_byte_then<",\"value1\":">(out, record[offsetof(vm_instruction, reg1)]);
    out = put_decimal32(out, vm_load_le32(record + offsetof(vm_instruction, value1)));
    out = put_key<",\"reg2\":">(out);
    out = put_byte_then<",\"value2\":">(out, record[offsetof(vm_instruction, reg2)]);
    out = put_decimal32(out, vm_load_le32(record + offsetof(vm_instruction, value2)));
    out = put_key<",\"extra\":">(out);
    out = put_decimal32(out, vm_load_le32(record + offsetof(vm_instruction, extra)));
    return put_key<",\"text\":\"">(out);
}

char* put_json_x86_end(char* out, const char* x86, std::size_t x86_length,
                       const std::uint8_t* lengths, std::size_t count) {
    out = put_literal(out, "\",\"x86\":[");
    std::size_t at = 0;
    bool first = true;
    while (at < x86_length) {
        const char* line_end =
            static_cast<const char*>(std::memchr(x86 + at, '\n', x86_length - at));
        const std::size_t end =
            line_end != nullptr ? static_cast<std::size_t>(line_end - x86) : x86_length;
        if (!first) *out++ = ',';
        first = false;
        *out++ = '"';
        out = put_json_string(out, x86 + at, end - at);
        *out++ = '"';
        at = end + 1;
    }
    out = put_literal(out, "],\"x86_lengths\":[");
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) *out++ = ',';
        out = put_byte_decimal(out, lengths[i]);
    }
    return put_literal(out, "]}\n");
}
