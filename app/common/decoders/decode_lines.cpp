// The lines of decoded code, whichever decoder decodes it.
#include <cstring>

#include <vm_listing/line_pieces.h>
#include <vm_listing/vm_instruction.h>
#include "decoders/instruction_decoder.h"

namespace {

// Longest place and bytes before a text: "+f: ", three characters a byte,
// two more spaces.
constexpr std::size_t max_bytes_column = 4 + 3 * vm_x86_code_capacity + 2;

struct instruction {
    std::size_t at, length;
    char text[max_instruction_text - 1];  // not cleared: a page of stores a record
};

// The instruction at `code[at]`: the decoder's, or the one bad byte.
void decode_one(const instruction_decoder& decoder, const std::uint8_t* code, std::size_t length,
                std::size_t at, std::optional<std::uint64_t> place, instruction& i) {
    i.at = at;
    i.length = place ? decoder.decode_at(code + at, length - at, *place + at, i.text, sizeof i.text)
                     : decoder.decode(code + at, length - at, i.text, sizeof i.text);
    if (i.length != 0) return;
    const char* prefix = decoder.bad_byte_prefix();
    const std::size_t chars = std::strlen(prefix);
    std::memcpy(i.text, prefix, chars);
    i.text[chars] = vm_line_pieces::hex_digits[code[at] >> 4];
    i.text[chars + 1] = vm_line_pieces::hex_digits[code[at] & 15];
    i.text[chars + 2] = '\0';
    i.length = 1;
}

}  // namespace

std::size_t decode_room(std::size_t indent, std::size_t length) {
    // At most one instruction per byte.
    return length * (indent + max_bytes_column + max_instruction_text);
}

std::size_t decode_lines(const instruction_decoder& decoder, const std::uint8_t* code,
                         std::size_t length, std::size_t indent, char* out, bool bytes,
                         std::uint8_t* lengths, std::size_t* count,
                         std::optional<std::uint64_t> place) {
    // The record's instructions first: the bytes column is as wide as its
    // longest instruction's.
    instruction found[vm_x86_code_capacity];
    std::size_t n = 0, widest = 0;
    for (std::size_t at = 0; at < length && n < vm_x86_code_capacity; ++n) {
        decode_one(decoder, code, length, at, place, found[n]);
        at += found[n].length;
        if (found[n].length > widest) widest = found[n].length;
    }
    char* p = out;
    for (std::size_t k = 0; k < n; ++k) {
        const instruction& i = found[k];
        std::memset(p, ' ', indent);
        p += indent;
        if (bytes) {
            *p++ = '+';
            if (i.at >= 16) *p++ = vm_line_pieces::hex_digits[i.at >> 4 & 15];
            *p++ = vm_line_pieces::hex_digits[i.at & 15];
            *p++ = ':';
            for (std::size_t b = 0; b < widest; ++b) {
                *p++ = ' ';
                if (b < i.length) {
                    *p++ = vm_line_pieces::hex_digits[code[i.at + b] >> 4];
                    *p++ = vm_line_pieces::hex_digits[code[i.at + b] & 15];
                } else {
                    *p++ = ' ';
                    *p++ = ' ';
                }
            }
            *p++ = ' ';
            *p++ = ' ';
            *p++ = ' ';
        }
        const std::size_t chars = std::strlen(i.text);
        std::memcpy(p, i.text, chars);
        p += chars;
        *p++ = '\n';
        if (lengths != nullptr) lengths[k] = static_cast<std::uint8_t>(i.length);
    }
    if (count != nullptr) *count = n;
    return static_cast<std::size_t>(p - out);
}
