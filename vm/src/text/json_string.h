// Text inside a JSON string, as the library's run lines and the programs'
// JSON Lines write it. Header-only, internal linkage: the programs include it
// through the uninstalled target listing_line_piece_writers.
#pragma once

#include <cstddef>

#include <vm_listing/line_pieces.h>

namespace vm_json {

/// Most bytes that put_json_string writes for one byte of text ("\u001f").
inline constexpr std::size_t escape_room = 6;

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), or
// 0: no overlong forms, no surrogates, nothing past U+10FFFF.
inline std::size_t utf8_length(const unsigned char* p, std::size_t left) {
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

/// Gives `put(piece, n)` the inside of a JSON string (no quotes) for
/// `length` bytes of `text`: '"' and '\\' escaped, control bytes and DEL as
/// \u00XX, a byte that is not part of well-formed UTF-8 as \udcXX (Python's
/// surrogateescape: os.fsencode gives the byte back), the rest as they are.
template <typename Put>
inline void each_json_piece(const char* text, std::size_t length, Put&& put) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t plain = 0;  // bytes from here on that go as they are
    auto escape = [&](std::size_t at, unsigned high, unsigned char c) {
        if (plain < at) put(text + plain, at - plain);
        char u[escape_room] = {'\\',
                               'u',
                               vm_line_pieces::hex_digits[high >> 4],
                               vm_line_pieces::hex_digits[high & 15],
                               vm_line_pieces::hex_digits[c >> 4],
                               vm_line_pieces::hex_digits[c & 15]};
        if (high == 0 && (c == '"' || c == '\\'))
            u[1] = static_cast<char>(c), put(u, 2);
        else
            put(u, escape_room);
        plain = at + 1;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            escape(i, 0x00, c);
        } else if (c >= 0x80) {
            if (const std::size_t n = utf8_length(bytes + i, length - i); n != 0)
                i += n - 1;
            else  // a byte that is no UTF-8 (a file name's)
                escape(i, 0xdc, c);
        }
    }
    if (plain < length) put(text + plain, length - plain);
}

/// each_json_piece into `out`, which has room for escape_room bytes a byte
/// of text. Returns the end of what it wrote.
inline char* put_json_string(char* out, const char* text, std::size_t length) {
    each_json_piece(text, length, [&](const char* piece, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            *out++ = piece[k];
    });
    return out;
}

}  // namespace

}  // namespace vm_json
