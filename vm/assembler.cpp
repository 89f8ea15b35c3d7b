// The parser walks the same compiled rows as the row formatter, in reverse:
// each row's literal pieces are matched in turn, with a register or a value
// between them. Rows are tried in operation order, so the lowest operation
// number that prints a text wins; when none matches, the fault reported is
// the one furthest into the line.
#include "assembler.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "compiled_rows.h"
#include "listing.h"
#include "text_writers.h"

namespace {

using namespace vm_listing_detail;

struct fault {
    const char* at = nullptr;
    const char* expected = "";
};

void note(fault& f, const char* at, const char* expected) {
    if (f.at == nullptr || at > f.at) f = {at, expected};
}

// "'c'" for every character, for a fault that expected one.
constexpr auto quoted_chars = [] {
    struct table {
        char text[256][4];
    } t{};
    for (int c = 0; c < 256; ++c) {
        t.text[c][0] = '\'';
        t.text[c][1] = static_cast<char>(c);
        t.text[c][2] = '\'';
    }
    return t;
}();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_word_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

struct line {
    const char* p;
    const char* end;
};

bool take_literal(line& l, const char* piece, std::size_t length, fault& f) {
    for (std::size_t i = 0; i < length; ++i) {
        if (l.p == l.end || *l.p != piece[i]) {
            note(f, l.p, quoted_chars.text[static_cast<unsigned char>(piece[i])]);
            return false;
        }
        ++l.p;
    }
    return true;
}

// A decimal number of 1 to 3 digits without a leading zero, at most 255.
bool take_small_number(line& l, unsigned& value) {
    const char* start = l.p;
    value = 0;
    while (l.p != l.end && is_digit(*l.p) && l.p - start < 4)
        value = value * 10 + static_cast<unsigned>(*l.p++ - '0');
    const auto digits = l.p - start;
    return digits >= 1 && digits <= 3 && !(digits > 1 && *start == '0') && value <= 255 &&
           (l.p == l.end || !is_digit(*l.p));
}

bool take_register(line& l, std::uint8_t& index, fault& f) {
    const char* start = l.p;
    if (l.end - l.p >= 3 && (l.end - l.p == 3 || !is_word_char(l.p[3])))
        for (std::size_t i = 0; i < vm_reg_count; ++i)
            if (std::memcmp(l.p, reg_names[i], 3) == 0) {
                index = static_cast<std::uint8_t>(i);
                l.p += 3;
                return true;
            }
    static constexpr char bad[] = "badreg";
    unsigned value;
    if (l.end - l.p > 6 && std::memcmp(l.p, bad, 6) == 0) {
        l.p += 6;
        if (take_small_number(l, value) && value >= vm_reg_count) {
            index = static_cast<std::uint8_t>(value);
            return true;
        }
        l.p = start;
        note(f, start + 6, "a register index of 8 to 255");
        return false;
    }
    note(f, start, "a register");
    return false;
}

bool take_value(line& l, std::uint32_t& value, fault& f) {
    value = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = l.p + i == l.end ? -1 : hex_value(l.p[i]);
        if (digit < 0) {
            note(f, l.p, "a value of 8 hex digits");
            return false;
        }
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    if (l.p + 8 != l.end && hex_value(l.p[8]) >= 0) {
        note(f, l.p, "a value of 8 hex digits, not more");
        return false;
    }
    l.p += 8;
    return true;
}

struct fields {
    std::uint8_t reg1 = 0, reg2 = 0;
    std::uint32_t value1 = 0, value2 = 0;
};

bool take_operand(line& l, vm_operand operand, fields& out, fault& f) {
    switch (operand) {
        case vm_operand::reg1:
            return take_register(l, out.reg1, f);
        case vm_operand::reg2:
            return take_register(l, out.reg2, f);
        case vm_operand::value1:
            return take_value(l, out.value1, f);
        case vm_operand::value2:
            return take_value(l, out.value2, f);
        case vm_operand::none:
            break;
    }
    return false;
}

// Matches the text row `row` against the whole line; its final piece's line
// end is the line's end.
bool match_row(const compiled_row& row, line l, fields& out, fault& f) {
    for (std::size_t i = 0;; ++i) {
        std::size_t length = row.piece_length[i];
        if (i == row.arg_count) --length;  // the line end
        if (!take_literal(l, row.pieces[i], length, f)) return false;
        if (i == row.arg_count) break;
        if (!take_operand(l, row.args[i], out, f)) return false;
    }
    if (l.p != l.end) {
        note(f, l.p, "the end of the line");
        return false;
    }
    return true;
}

struct image_writer {
    std::uint8_t bytes[vm_instruction_size] = {};
    void put32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

constexpr char native_header[] = "here x86 codes:";
constexpr char placeholder_head[] = "(no text: operation ";

bool parse_native(line l, image_writer& image, fault& f) {
    l.p += sizeof native_header - 1;
    std::uint32_t count = 0;
    while (l.p != l.end) {
        if (count == vm_x86_code_capacity) {
            note(f, l.p, "the end of the line: at most 16 code bytes");
            return false;
        }
        static constexpr char prefix[] = "0x";
        if (!take_literal(l, prefix, 2, f)) return false;
        const int high = l.p == l.end ? -1 : hex_value(l.p[0]);
        const int low = l.end - l.p < 2 ? -1 : hex_value(l.p[1]);
        if (high < 0 || low < 0) {
            note(f, l.p, "a code byte of 2 hex digits");
            return false;
        }
        image.bytes[at_x86_code + count++] = static_cast<std::uint8_t>(high << 4 | low);
        l.p += 2;
        if (l.p == l.end) break;  // the last byte's space may be left out
        if (*l.p != ' ') {
            note(f, l.p, "' '");
            return false;
        }
        ++l.p;
    }
    image.bytes[at_kind] = vm_kind_native;
    image.put32(at_value1, count);
    return true;
}

bool is_silent(unsigned opcode) {
    return opcode >= vm_operation_count || vm_operation_table[opcode].kind == vm_row_kind::silent;
}

bool parse_placeholder(line l, image_writer& image, fault& f) {
    l.p += sizeof placeholder_head - 1;
    const char* number = l.p;
    unsigned opcode;
    if (!take_small_number(l, opcode)) {
        note(f, number, "an operation number of 0 to 255");
        return false;
    }
    if (!is_silent(opcode)) {
        note(f, number, "an operation without text (2, 14, 36 to 255)");
        return false;
    }
    static constexpr char close[] = ")";
    if (!take_literal(l, close, 1, f)) return false;
    if (l.p != l.end) {
        note(f, l.p, "the end of the line");
        return false;
    }
    image.bytes[at_opcode] = static_cast<std::uint8_t>(opcode);
    return true;
}

// Every text row ends with the line end, which a line need not carry.
constexpr bool rows_end_with_line_end = [] {
    for (const compiled_row& row : compiled_table)
        if (row.kind == vm_row_kind::text &&
            (row.piece_length[row.arg_count] == 0 ||
             row.pieces[row.arg_count][row.piece_length[row.arg_count] - 1] != '\n'))
            return false;
    return true;
}();
static_assert(rows_end_with_line_end);

bool parse_text(line l, image_writer& image, fault& f) {
    if (l.p == l.end) {
        note(f, l.p, "an operation");
        return false;
    }
    const auto rest = static_cast<std::size_t>(l.end - l.p);
    if (rest >= sizeof native_header - 1 &&
        std::memcmp(l.p, native_header, sizeof native_header - 1) == 0)
        return parse_native(l, image, f);
    if (rest >= sizeof placeholder_head - 1 &&
        std::memcmp(l.p, placeholder_head, sizeof placeholder_head - 1) == 0)
        return parse_placeholder(l, image, f);
    for (std::size_t opcode = 0; opcode < vm_operation_count; ++opcode) {
        const compiled_row& row = compiled_table[opcode];
        // Rows whose first letter differs are passed over without a fault.
        if (row.kind != vm_row_kind::text || row.pieces[0][0] != *l.p) continue;
        fields out;
        if (!match_row(row, l, out, f)) continue;
        image.bytes[at_opcode] = static_cast<std::uint8_t>(opcode);
        image.bytes[at_reg1] = out.reg1;
        image.bytes[at_reg2] = out.reg2;
        image.put32(at_value1, out.value1);
        image.put32(at_value2, out.value2);
        return true;
    }
    return false;
}

// The bytes column of vm_disasm -b: 64 hex digits grouped by field, two spaces.
constexpr std::uint8_t group_ends[] = {16, 17, 18, 19, 23, 24, 28, 32};

bool looks_like_bytes(line l) {
    if (l.end - l.p < 33) return false;
    for (int i = 0; i < 32; ++i)
        if (hex_value(l.p[i]) < 0) return false;
    return l.p[32] == ' ';
}

bool parse_bytes(line& l, image_writer& image, fault& f) {
    std::size_t group = 0;
    for (std::size_t i = 0; i < vm_instruction_size; ++i) {
        const int high = l.p == l.end ? -1 : hex_value(l.p[0]);
        const int low = l.end - l.p < 2 ? -1 : hex_value(l.p[1]);
        if (high < 0 || low < 0) {
            note(f, l.p, "2 hex digits of the record's bytes");
            return false;
        }
        image.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
        l.p += 2;
        if (i + 1 == group_ends[group]) {
            ++group;
            static constexpr char space[] = " ";
            if (!take_literal(l, space, 1, f)) return false;
        }
    }
    static constexpr char space[] = " ";
    return take_literal(l, space, 1, f);
}

// Whether `text` (without line end) is what the listing shows for the image,
// with -a's placeholder for an operation without text; trailing spaces aside.
bool is_listing_of(const image_writer& image, const char* text, std::size_t length) {
    char expected[vm_listing_line_size + 32];
    std::size_t n = format_vm_record(image.bytes, expected, sizeof expected);
    if (n == 0) {
        const unsigned opcode = image.bytes[at_opcode];
        n = static_cast<std::size_t>(
            std::snprintf(expected, sizeof expected, "%s%u)\n", placeholder_head, opcode));
    }
    --n;  // the line end
    while (n > 0 && expected[n - 1] == ' ')
        --n;
    while (length > 0 && text[length - 1] == ' ')
        --length;
    return n == length && std::memcmp(expected, text, n) == 0;
}

}  // namespace

vm_assembly_error assemble_vm_line(const char* text, std::size_t length, void* image) noexcept {
    line l{text, text + length};
    if (l.end != l.p && l.end[-1] == '\n') --l.end;
    if (l.end != l.p && l.end[-1] == '\r') --l.end;
    fault f;
    image_writer made;
    bool taken;
    if (l.p == l.end) {
        note(f, l.p, "an operation");
        taken = false;
    } else if (looks_like_bytes(l)) {
        taken = parse_bytes(l, made, f);
        if (taken) {
            image_writer from_text;
            const char* text_start = l.p;
            taken = parse_text(l, from_text, f);
            if (taken && !is_listing_of(made, text_start, static_cast<std::size_t>(l.end - l.p))) {
                f = {text_start, "the text of the bytes before it"};
                taken = false;
            }
        }
    } else {
        taken = parse_text(l, made, f);
        // Nothing of the first word matched: the operation is unknown.
        const char* word_end = l.p;
        while (word_end != l.end && *word_end != ' ')
            ++word_end;
        if (!taken && (f.at == nullptr || f.at < word_end)) f = {l.p, "an operation"};
    }
    if (!taken) return {static_cast<std::size_t>(f.at - text) + 1, f.expected};
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return {0, ""};
}
