// The pieces of vm_disasm's lines around the listing's text: offsets, the
// record's bytes, the placeholder of a record without text, colours, and
// JSON. Each writes at `out` and returns the end of what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <vm_listing/line_pieces.h>

/// Terminal colours (SGR): the operation, registers, numbers, dim, plain.
inline constexpr char color_operation[] = "\033[32m";
inline constexpr char color_register[] = "\033[36m";
inline constexpr char color_number[] = "\033[33m";
inline constexpr char color_dim[] = "\033[2m";
inline constexpr char color_reset[] = "\033[m";

/// Longest offset prefix: 16 hex digits, ": ".
inline constexpr std::size_t max_offset_text = vm_line_pieces::max_offset_text;
/// The bytes column: 64 hex digits in the record's field groups, then two spaces.
inline constexpr std::size_t bytes_text_length = vm_line_pieces::bytes_column_length;
/// Longest JSON object of a record without its "x86" array, line end included.
inline constexpr std::size_t max_json_text = 512;

/// "00000020: ": eight hex digits, more only past 4 GiB.
char* put_offset(char* out, std::uint64_t offset);

/// The 32 bytes in hex, grouped by field: x86_code, kind, opcode, reg1,
/// value1, reg2, value2, extra; then two spaces.
char* put_record_bytes(char* out, const std::uint8_t* record);

/// The line of a record whose operation has no text: "(no text: operation 14)\n".
char* put_placeholder(char* out, const std::uint8_t* record);

/// What ends a word of the listing's text for its colours: the first word
/// is the operation, a word that starts with a digit a number, any other a
/// register.
constexpr bool is_word_separator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '+' || c == ' ' || c == '\n';
}

/// The listing's text (one line, line end included) in colour: the operation,
/// registers and numbers each in a colour of their own, word by word.
char* put_colored_text(char* out, const char* text, std::size_t length);

/// Longest coloured text for a text of `length`.
constexpr std::size_t colored_room(std::size_t length) {
    return length * 12 + 16;
}

/// Decoded x86 lines (from decode_lines) dimmed, their indent kept plain.
char* put_dimmed_lines(char* out, const char* lines, std::size_t length);

/// Up to the listing's text: the object's fields from "offset" to "extra"
/// (after `file`, a `"file":"NAME",` of the caller's), then `"text":"`. The
/// caller adds the text and closes it with put_json_end.
char* put_json_start(char* out, const std::uint8_t* record, std::uint64_t offset,
                     std::string_view file = {});

/// After the text: its closing quote and "}\n". Writes one byte past them.
inline char* put_json_end(char* out) {
    std::memcpy(out, "\"}\n", 4);
    return out + 3;
}

/// After the text, with decoding: its closing quote, the "x86" array of the
/// decoded lines (one per instruction, without indent), then "}\n".
/// Then "x86_lengths": each instruction's length in bytes (`count` of them).
char* put_json_x86_end(char* out, const char* x86, std::size_t x86_length,
                       const std::uint8_t* lengths, std::size_t count);

/// Room for put_json_x86_end's arrays of `length` bytes of decoded lines.
constexpr std::size_t json_x86_room(std::size_t length) {
    return length * 6 + 16 + 20 + 4 * 16;  // the "x86_lengths" of up to 16 instructions too
}
