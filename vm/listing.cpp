#include "listing.h"

#include "compiled_rows.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace vm_listing_detail;

// Every store of the fast path lands inside the caller's buffer.
static_assert(scratch_value1 + 8 <= scratch_value2 && scratch_value2 + 8 <= vm_listing_buffer_size);
static_assert(line_capacity <= scratch_reg1 && scratch_reg2 + 4 <= scratch_value1);

// A register name as the little-endian word of its three characters.
constexpr auto reg_words = [] {
    std::array<std::uint32_t, reg_count> words{};
    for (std::size_t i = 0; i < reg_count; ++i)
        for (std::size_t c = 0; c < 3; ++c)
            words[i] |= static_cast<std::uint32_t>(static_cast<unsigned char>(reg_names[i][c]))
                        << (8 * c);
    return words;
}();

// Three characters of a register name and `tail`'s top byte after them.
void put_register_word(char* out, std::uint8_t index, std::uint32_t tail) {
    std::uint32_t word = reg_words[index & 7] | tail;
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(out, &word, 4);
}

// "0xNN " for every byte value, padded to 8 bytes.
constexpr auto code_byte_text = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 8>, 256> table{};
    for (std::size_t b = 0; b < 256; ++b)
        table[b] = {'0', 'x', digits[b >> 4], digits[b & 15], ' '};
    return table;
}();

constexpr char native_header[] = "here x86 codes:";
constexpr char bad_register_prefix[] = "badreg";

char* put_register(char* out, std::uint8_t index) {
    if (index < reg_count) {
        put_register_word(out, index, 0);
        return out + 3;
    }
    std::memcpy(out, bad_register_prefix, sizeof bad_register_prefix - 1);
    out += sizeof bad_register_prefix - 1;
    if (index >= 100) *out++ = static_cast<char>('0' + index / 100);
    if (index >= 10) *out++ = static_cast<char>('0' + index / 10 % 10);
    *out++ = static_cast<char>('0' + index % 10);
    return out;
}

// Eight lower-case hex digits without a loop: spread the nibbles into bytes,
// then turn each into its digit at once.
char* put_hex32(char* out, std::uint32_t value) {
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

// Field offsets in the image.
constexpr std::size_t at_kind = offsetof(vm_instruction, kind);
constexpr std::size_t at_opcode = offsetof(vm_instruction, opcode);
constexpr std::size_t at_reg1 = offsetof(vm_instruction, reg1);
constexpr std::size_t at_value1 = offsetof(vm_instruction, value1);
constexpr std::size_t at_reg2 = offsetof(vm_instruction, reg2);
constexpr std::size_t at_value2 = offsetof(vm_instruction, value2);

char* put_native_code(char* out, const std::uint8_t* image) {
    std::memcpy(out, native_header, sizeof native_header);
    out += sizeof native_header - 1;
    const std::size_t count = vm_native_code_count(vm_load_le32(image + at_value1));
    const std::uint8_t* code = image + offsetof(vm_instruction, x86_code);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out, code_byte_text[code[i]].data(), 8);
        out += 5;
    }
    *out++ = '\n';
    return out;
}

// A literal piece of known length, copied as one block of 8, 16 or 32 bytes.
template <std::size_t Length>
char* put_piece(char* out, const char* piece) {
    if constexpr (Length == 0) {
        return out;
    } else {
        constexpr std::size_t block = Length <= 8 ? 8 : Length <= 16 ? 16 : piece_capacity;
        std::memcpy(out, piece, block);
        return out + Length;
    }
}

template <vm_operand Operand>
char* put_operand(char* out, const std::uint8_t* image) {
    if constexpr (Operand == vm_operand::reg1) return put_register(out, image[at_reg1]);
    if constexpr (Operand == vm_operand::reg2) return put_register(out, image[at_reg2]);
    if constexpr (Operand == vm_operand::value1)
        return put_hex32(out, vm_load_le32(image + at_value1));
    if constexpr (Operand == vm_operand::value2)
        return put_hex32(out, vm_load_le32(image + at_value2));
    return out;
}

// One formatter per operation number, each the row walked at compile time.
template <std::size_t Opcode>
std::size_t format_row(const std::uint8_t* image, char* out) noexcept {
    constexpr const compiled_row& row = compiled_table[Opcode];
    if constexpr (row.kind == vm_row_kind::silent) {
        return 0;
    } else if constexpr (row.kind == vm_row_kind::native) {
        return static_cast<std::size_t>(put_native_code(out, image) - out);
    } else {
        char* p = out;
        if constexpr (row.arg_count > 0) {
            p = put_piece<row.piece_length[0]>(p, row.pieces[0]);
            p = put_operand<row.args[0]>(p, image);
        }
        if constexpr (row.arg_count > 1) {
            p = put_piece<row.piece_length[1]>(p, row.pieces[1]);
            p = put_operand<row.args[1]>(p, image);
        }
        if constexpr (row.arg_count > 2) {
            p = put_piece<row.piece_length[2]>(p, row.pieces[2]);
            p = put_operand<row.args[2]>(p, image);
        }
        p = put_piece<row.piece_length[row.arg_count]>(p, row.pieces[row.arg_count]);
        return static_cast<std::size_t>(p - out);
    }
}

using row_formatter = std::size_t (*)(const std::uint8_t*, char*) noexcept;

constexpr auto row_formatters = []<std::size_t... Opcode>(std::index_sequence<Opcode...>) {
    return std::array<row_formatter, sizeof...(Opcode)>{&format_row<Opcode>...};
}
(std::make_index_sequence<vm_operation_count>{});

// Writes `value1` and `value2`, as they lie in the image (little-endian), as
// eight hex digits each at `at1` and `at2`.
void put_hex_pair(char* at1, char* at2, const std::uint8_t* value1, const std::uint8_t* value2) {
#if defined(__SSE2__)
    // Both values in one vector: split each byte into its two digits, put the
    // bytes of each value in text order (most significant first), and turn
    // all sixteen nibbles into digits at once.
    std::int32_t v1, v2;
    std::memcpy(&v1, value1, 4);
    std::memcpy(&v2, value2, 4);
    const __m128i bytes = _mm_unpacklo_epi32(_mm_cvtsi32_si128(v1), _mm_cvtsi32_si128(v2));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble),
                                        _mm_and_si128(bytes, low_nibble));
    // One 16-bit word per byte now; reverse the four words of each value.
    nibbles = _mm_shufflehi_epi16(_mm_shufflelo_epi16(nibbles, 0x1b), 0x1b);
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    const __m128i digits = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at1), digits);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at2), _mm_unpackhi_epi64(digits, digits));
#else
    put_hex32(at1, vm_load_le32(value1));
    put_hex32(at2, vm_load_le32(value2));
#endif
}

// The common case takes no branch on the operation: every text row is a line
// template with its fields written at fixed places. Native code and register
// indices without a name (the line's width then changes) go through the row's
// own formatter.
[[gnu::always_inline]] inline std::size_t format_image(const std::uint8_t* bytes, char* out) {
    const std::uint8_t opcode = bytes[at_opcode];
    const line_template& t =
        line_templates[opcode < vm_operation_count ? opcode : vm_operation_count];
    const std::uint8_t reg1 = bytes[at_reg1];
    const std::uint8_t reg2 = bytes[at_reg2];
    const bool nameless = ((reg1 & t.reg1_check) | (reg2 & t.reg2_check)) != 0;
    if ((bytes[at_kind] == vm_kind_native) | nameless | (t.not_templated != 0)) {
        return bytes[at_kind] == vm_kind_native ? format_row<vm_opcode_native>(bytes, out)
                                                : row_formatters[opcode](bytes, out);
    }
    std::memcpy(out, t.line, line_capacity);
    put_hex_pair(out + t.value1_at, out + t.value2_at, bytes + at_value1, bytes + at_value2);
    put_register_word(out + t.reg1_at, reg1, t.reg1_tail);
    put_register_word(out + t.reg2_at, reg2, t.reg2_tail);
    return t.length;
}

}  // namespace

std::size_t format_vm_record(const void* image, char* out) noexcept {
    return format_image(static_cast<const std::uint8_t*>(image), out);
}

std::size_t format_vm_records(const void* images, std::size_t count, char* out) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(images);
    char* p = out;
    for (std::size_t i = 0; i < count; ++i)
        p += format_image(bytes + i * vm_instruction_size, p);
    return static_cast<std::size_t>(p - out);
}

std::size_t format_vm_instruction(const vm_instruction& insn, char* out) noexcept {
    return format_vm_record(&insn, out);
}

void print_vm_instruction(const vm_instruction& insn) {
    char text[vm_listing_buffer_size];
    const std::size_t length = format_vm_instruction(insn, text);
    if (length != 0) std::fwrite(text, 1, length, stdout);
}
