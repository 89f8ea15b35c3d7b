// The lines of decoded code, whichever decoder decodes it.
#include <cstring>

#include <vm_listing/line_pieces.h>
#include "decoders/instruction_decoder.h"

// With an indent of 4, three bytes reserve three lines of 4 + max_instruction_text characters
// each, enough even if no two bytes join into one instruction.
std::size_t decode_room(std::size_t indent, std::size_t length) {
    return length * (indent + max_instruction_text);  // at most one instruction per byte
}

// Returns the number of characters written; no terminating null is added, so callers must go by
// the count.
std::size_t decode_lines(const instruction_decoder& decoder, const std::uint8_t* code,
                         std::size_t length, std::size_t indent, char* out) {
    char* p = out;
    for (std::size_t at = 0; at < length;) {
        std::memset(p, ' ', indent);
        p += indent;
        // One short of max_instruction_text, which leaves room in decode_room's reckoning for the
        // line end added below.
        char text[max_instruction_text - 1];
        const std::size_t n = decoder.decode(code + at, length - at, text, sizeof text);
        if (n != 0) {
            const std::size_t chars = std::strlen(text);
            std::memcpy(p, text, chars);
            p += chars;
            at += n;
        } else {
            // A length of 0 means nothing was decoded here: the byte gets a line of its own, 0x8b
            // ending in "8b", and stepping on by one byte keeps the loop from standing still.
            const char* prefix = decoder.bad_byte_prefix();
            const std::size_t chars = std::strlen(prefix);
            std::memcpy(p, prefix, chars);
            p += chars;
            *p++ = vm_line_pieces::hex_digits[code[at] >> 4];
            *p++ = vm_line_pieces::hex_digits[code[at] & 15];
            ++at;
        }
        *p++ = '\n';
    }
    return static_cast<std::size_t>(p - out);
}
