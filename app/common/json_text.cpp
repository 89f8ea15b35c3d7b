#include "json_text.h"

#include <vm_listing/line_pieces.h>

char* put_json_string(char* out, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = vm_line_pieces::hex_digits[c >> 4];
            *out++ = vm_line_pieces::hex_digits[c & 15];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    return out;
}
