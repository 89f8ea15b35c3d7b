#include "json_text.h"

#include <string>

#include <vm_listing/line_pieces.h>

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or
// 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
    const unsigned char c = p[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    else
        return 0;
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (p[k] < 0x80 || p[k] > 0xbf) return 0;
    return n;
}

char* put_u_escape(char* out, unsigned high, unsigned char c) {
    *out++ = '\\';
    *out++ = 'u';
    *out++ = vm_line_pieces::hex_digits[high >> 4];
    *out++ = vm_line_pieces::hex_digits[high & 15];
    *out++ = vm_line_pieces::hex_digits[c >> 4];
    *out++ = vm_line_pieces::hex_digits[c & 15];
    return out;
}

}  // namespace

char* put_json_string(char* out, const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out = put_u_escape(out, 0x00, c);
        } else if (c < 0x80) {
            *out++ = static_cast<char>(c);
        } else if (const std::size_t n = utf8_length(bytes + i, length - i); n != 0) {
            for (std::size_t k = 0; k < n; ++k)
                *out++ = static_cast<char>(bytes[i + k]);
            i += n - 1;
        } else {
            // A byte that is no UTF-8 (a file name's): Python's surrogateescape
            // spelling, so that the line parses and the byte can be had back.
            out = put_u_escape(out, 0xdc, c);
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    const std::size_t at = out.size();
    out.resize(at + json_escape_room * text.size());
    out.resize(static_cast<std::size_t>(put_json_string(out.data() + at, text.data(), text.size()) -
                                        out.data()));
    out += '"';
}
