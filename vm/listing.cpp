#include "listing.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// The operation table's formats are split at compile time into literal pieces
// around their conversions, so that listing a record is a handful of
// fixed-size copies instead of a printf-style scan.

constexpr std::size_t piece_capacity = 32;  // every literal piece is copied as one block
constexpr std::size_t max_args = 3;

struct compiled_row {
    vm_row_kind kind = vm_row_kind::silent;
    std::uint8_t arg_count = 0;
    vm_operand args[max_args] = {};
    std::uint8_t piece_length[max_args + 1] = {};
    char pieces[max_args + 1][piece_capacity] = {};
};

constexpr bool starts_with(const char* s, const char* prefix) {
    for (; *prefix != '\0'; ++s, ++prefix)
        if (*s != *prefix) return false;
    return true;
}

constexpr bool is_register(vm_operand op) {
    return op == vm_operand::reg1 || op == vm_operand::reg2;
}
constexpr bool is_value(vm_operand op) {
    return op == vm_operand::value1 || op == vm_operand::value2;
}

// A malformed row (unknown conversion, wrong field for a conversion, a piece too
// long) throws, which stops the build: the table is checked by the compiler.
constexpr compiled_row compile_row(const vm_operation_row& row) {
    compiled_row out;
    out.kind = row.kind;
    if (row.kind != vm_row_kind::text) return out;

    std::size_t piece = 0;
    std::size_t length = 0;
    for (const char* p = row.format; *p != '\0';) {
        if (*p != '%') {
            if (length == piece_capacity) throw "literal piece too long";
            out.pieces[piece][length++] = *p++;
            continue;
        }
        if (piece == max_args) throw "too many conversions";
        const vm_operand arg = row.args[piece];
        if (starts_with(p, "%s")) {
            if (!is_register(arg)) throw "%s needs a register field";
            p += 2;
        } else if (starts_with(p, "%08x")) {
            if (!is_value(arg)) throw "%08x needs a value field";
            p += 4;
        } else {
            throw "unsupported conversion";
        }
        out.args[piece] = arg;
        out.piece_length[piece] = static_cast<std::uint8_t>(length);
        ++piece;
        length = 0;
    }
    for (std::size_t i = piece; i < max_args; ++i)
        if (row.args[i] != vm_operand::none) throw "argument without conversion";
    out.piece_length[piece] = static_cast<std::uint8_t>(length);
    out.arg_count = static_cast<std::uint8_t>(piece);
    return out;
}

constexpr auto compiled_table = [] {
    std::array<compiled_row, vm_operation_count> table{};
    for (std::size_t i = 0; i < vm_operation_count; ++i)
        table[i] = compile_row(vm_operation_table[i]);
    return table;
}();

// Register names padded to 4 bytes, copied as one word.
constexpr char reg_text[reg_count][4] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
static_assert([] {
    for (std::size_t i = 0; i < reg_count; ++i)
        for (std::size_t c = 0; c < 4; ++c)
            if (reg_text[i][c] != reg_names[i][c]) return false;
    return true;
}());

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
        std::memcpy(out, reg_text[index], 4);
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

char* put_native_code(char* out, const vm_instruction& insn) {
    std::memcpy(out, native_header, sizeof native_header);
    out += sizeof native_header - 1;
    const std::size_t count = vm_native_code_length(insn);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(out, code_byte_text[insn.x86_code[i]].data(), 8);
        out += 5;
    }
    *out++ = '\n';
    return out;
}

}  // namespace

std::size_t format_vm_instruction(const vm_instruction& insn, char* out) noexcept {
    const std::uint8_t opcode = vm_effective_opcode(insn);
    if (opcode >= vm_operation_count) return 0;
    const compiled_row& row = compiled_table[opcode];
    char* p = out;
    switch (row.kind) {
        case vm_row_kind::silent:
            return 0;
        case vm_row_kind::native:
            return static_cast<std::size_t>(put_native_code(p, insn) - out);
        case vm_row_kind::text:
            break;
    }
    for (std::size_t i = 0; i < row.arg_count; ++i) {
        std::memcpy(p, row.pieces[i], piece_capacity);
        p += row.piece_length[i];
        switch (row.args[i]) {
            case vm_operand::reg1:
                p = put_register(p, insn.reg1);
                break;
            case vm_operand::reg2:
                p = put_register(p, insn.reg2);
                break;
            case vm_operand::value1:
                p = put_hex32(p, vm_value1(insn));
                break;
            case vm_operand::value2:
                p = put_hex32(p, vm_value2(insn));
                break;
            case vm_operand::none:
                break;
        }
    }
    std::memcpy(p, row.pieces[row.arg_count], piece_capacity);
    p += row.piece_length[row.arg_count];
    return static_cast<std::size_t>(p - out);
}

void print_vm_instruction(const vm_instruction& insn) {
    char text[vm_listing_buffer_size];
    const std::size_t length = format_vm_instruction(insn, text);
    if (length != 0) std::fwrite(text, 1, length, stdout);
}
