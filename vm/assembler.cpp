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

// Register names by their last two letters: a small hash that tells them
// apart, checked against the name itself.
constexpr unsigned reg_hash(char second, char third) {
    return (static_cast<unsigned>(static_cast<unsigned char>(second)) * 7 +
            static_cast<unsigned>(static_cast<unsigned char>(third))) &
           31;
}

constexpr auto reg_by_hash = [] {
    struct table {
        std::int8_t index[32];
    } t{};
    for (auto& i : t.index)
        i = -1;
    for (std::size_t r = 0; r < vm_reg_count; ++r) {
        auto& slot = t.index[reg_hash(reg_names[r][1], reg_names[r][2])];
        if (slot != -1) malformed_table("register names share a hash");
        slot = static_cast<std::int8_t>(r);
    }
    return t;
}();

bool take_register(line& l, std::uint8_t& index, fault& f) {
    const char* start = l.p;
    if (l.end - l.p >= 3 && (l.end - l.p == 3 || !is_word_char(l.p[3]))) {
        const int r = reg_by_hash.index[reg_hash(l.p[1], l.p[2])];
        if (r >= 0 && std::memcmp(l.p, reg_names[r], 3) == 0) {
            index = static_cast<std::uint8_t>(r);
            l.p += 3;
            return true;
        }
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

// Eight hex digits, most significant first, in one word: every byte checked
// and turned into its nibble at once. False when one is not a hex digit.
bool hex_word(const char* text, std::uint32_t& value) {
    std::uint64_t x;
    std::memcpy(&x, text, 8);
    if constexpr (!little_endian_host) x = __builtin_bswap64(x);
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    // Per byte: digit when 0x30..0x39; letter when (byte | 0x20) is 0x61..0x66.
    const std::uint64_t lower = x | 0x2020202020202020u;
    const auto in_range = [&](std::uint64_t v, unsigned from, unsigned to) {
        // bytes of v in [from, to], none of them with the high bit set
        const std::uint64_t above = (v | high) - ones * from;
        const std::uint64_t below = (ones * (to + 0x80)) - (v & ~high);
        return above & below & ~v & high;
    };
    const std::uint64_t digit = in_range(x, 0x30, 0x39);
    const std::uint64_t letter = in_range(lower, 0x61, 0x66);
    if ((digit | letter) != high) return false;
    // Digits give their low nibble; letters their low nibble + 9.
    const std::uint64_t nibbles = (x & 0x0f0f0f0f0f0f0f0fu) + (letter >> 7) * 9;
    // Bytes in text order, most significant digit first: pack pairs, then all.
    std::uint64_t v = nibbles;
    v = ((v & 0x0f000f000f000f00u) >> 8) | ((v & 0x000f000f000f000fu) << 4);
    v = ((v & 0x00ff000000ff0000u) >> 16) | ((v & 0x000000ff000000ffu) << 8);
    v = ((v & 0x0000ffff00000000u) >> 32) | ((v & 0x000000000000ffffu) << 16);
    value = static_cast<std::uint32_t>(v);
    return true;
}

bool take_value(line& l, std::uint32_t& value, fault& f) {
    if (l.end - l.p < 8 || !hex_word(l.p, value)) {
        note(f, l.p, "a value of 8 hex digits");
        return false;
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

// Matches the text row `row` against the whole line, whose first `known`
// bytes are known to match; the final piece's line end is the line's end.
bool match_row(const compiled_row& row, line l, std::size_t known, fields& out, fault& f) {
    l.p += known;
    for (std::size_t i = 0;; ++i) {
        std::size_t length = row.piece_length[i];
        if (i == row.arg_count) --length;  // the line end
        const std::size_t skip = i == 0 ? known : 0;
        if (!take_literal(l, row.pieces[i] + skip, length - skip, f)) return false;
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

// The text rows by the first character of their text, in operation order,
// each with the first (up to) 8 bytes of its text as a word and a mask, so
// that a line is compared with a row's start in one step. A row that prints
// the same text as one before it is left out: the earlier one always wins.
struct candidate {
    std::uint8_t opcode = 0;
    std::uint8_t prefix_length = 0;
    std::uint64_t prefix = 0, mask = 0;  // little-endian: the first byte lowest
};

struct candidate_list {
    std::uint8_t count = 0;
    candidate rows[vm_operation_count] = {};
};

constexpr bool same_text(const compiled_row& a, const compiled_row& b) {
    if (a.arg_count != b.arg_count) return false;
    for (std::size_t i = 0; i <= a.arg_count; ++i) {
        if (a.piece_length[i] != b.piece_length[i] || (i < a.arg_count && a.args[i] != b.args[i]))
            return false;
        for (std::size_t c = 0; c < a.piece_length[i]; ++c)
            if (a.pieces[i][c] != b.pieces[i][c]) return false;
    }
    return true;
}

constexpr auto rows_by_first_char = [] {
    struct table {
        candidate_list lists[256];
    } t{};
    for (std::size_t opcode = 0; opcode < vm_operation_count; ++opcode) {
        const compiled_row& row = compiled_table[opcode];
        if (row.kind != vm_row_kind::text) continue;
        bool repeated = false;
        for (std::size_t earlier = 0; earlier < opcode; ++earlier)
            repeated = repeated || (compiled_table[earlier].kind == vm_row_kind::text &&
                                    same_text(compiled_table[earlier], row));
        if (repeated) continue;
        candidate c;
        c.opcode = static_cast<std::uint8_t>(opcode);
        std::size_t length = row.piece_length[0];
        if (row.arg_count == 0) --length;  // the line end is no byte of the line
        c.prefix_length = static_cast<std::uint8_t>(length < 8 ? length : 8);
        for (std::size_t i = 0; i < c.prefix_length; ++i) {
            c.prefix |= static_cast<std::uint64_t>(static_cast<unsigned char>(row.pieces[0][i]))
                        << (8 * i);
            c.mask |= std::uint64_t{0xff} << (8 * i);
        }
        candidate_list& list = t.lists[static_cast<unsigned char>(row.pieces[0][0])];
        list.rows[list.count++] = c;
    }
    return t;
}();

// The line's first 8 bytes (fewer at its end, zeros after them) as a
// little-endian word, reading none past the line.
std::uint64_t head_word(line l) {
    if (l.end - l.p >= 8 && little_endian_host) {
        std::uint64_t word;
        std::memcpy(&word, l.p, 8);
        return word;
    }
    unsigned char bytes[8] = {};
    const auto n = static_cast<std::size_t>(l.end - l.p < 8 ? l.end - l.p : 8);
    std::memcpy(bytes, l.p, n);
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i)
        word = word << 8 | bytes[i];
    return word;
}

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
    const candidate_list& candidates = rows_by_first_char.lists[static_cast<unsigned char>(*l.p)];
    const std::uint64_t head = head_word(l);
    const auto rest_length = static_cast<std::size_t>(l.end - l.p);
    // First the rows whose start the line has; only when none of them takes
    // it, every row once more, for the fault furthest into the line.
    for (const bool filtered : {true, false}) {
        for (std::size_t k = 0; k < candidates.count; ++k) {
            const candidate& c = candidates.rows[k];
            const bool starts_so =
                rest_length >= c.prefix_length && ((head ^ c.prefix) & c.mask) == 0;
            if (filtered && !starts_so) continue;
            if (!filtered && starts_so) continue;  // tried already
            fields out;
            if (!match_row(compiled_table[c.opcode], l, filtered ? c.prefix_length : 0, out, f))
                continue;
            const std::size_t opcode = c.opcode;
            image.bytes[at_opcode] = static_cast<std::uint8_t>(opcode);
            image.bytes[at_reg1] = out.reg1;
            image.bytes[at_reg2] = out.reg2;
            image.put32(at_value1, out.value1);
            image.put32(at_value2, out.value2);
            return true;
        }
    }
    return false;
}

// The bytes column of vm_disasm -b: 64 hex digits grouped by field, two spaces.
constexpr std::uint8_t group_ends[] = {16, 17, 18, 19, 23, 24, 28, 32};

bool looks_like_bytes(line l) {
    if (l.end - l.p < 33 || l.p[32] != ' ') return false;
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
        if (!taken) {
            // Nothing of the first word matched: the operation is unknown.
            const char* word_end = l.p;
            while (word_end != l.end && *word_end != ' ')
                ++word_end;
            if (f.at == nullptr || f.at < word_end) f = {l.p, "an operation"};
        }
    }
    if (!taken) return {static_cast<std::size_t>(f.at - text) + 1, f.expected};
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return {0, ""};
}
