// The parser walks the same compiled rows as the row formatter, in reverse:
// each row's literal pieces are matched in turn, with a register or a value
// between them. Rows are tried in operation order, so the lowest operation
// number that prints a text wins; when none matches, the fault reported is
// the one furthest into the line. Most lines take a faster way first: the
// listing's line templates read backwards (assemble_by_template); the row
// matcher is for every other line and for the faults.
#include <vm_listing/assembler.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <vm_listing/listing.h>
#include "fast/line_templates.h"
#include "reference/compiled_rows.h"
#include "text/text_writers.h"

#if defined(__SSE2__) && !defined(VM_LISTING_NO_SIMD)
#include <emmintrin.h>
#define VM_LISTING_ASM_SSE2 1
#endif

namespace {

using namespace vm_listing_detail;

// What may stand where a line was refused. Where several forms got as far,
// what each of them takes there is said together ("a value or '['").
enum expectation : std::uint8_t {
    expect_register = 1,
    expect_value = 2,
    expect_open = 4,
    expect_close = 8,
    expect_comma = 16,
    expect_plus = 32,
    expect_end = 64,
    expectation_count = 7,
};

constexpr const char* expectation_names[expectation_count] = {
    "a register", "a value", "'['", "']'", "','", "'+'", "the end of the line"};

// Every combination of expectations in words: "A", "A or B", "A, B or C".
constexpr auto expectation_texts = [] {
    struct table {
        char text[1 << expectation_count][112];
    } t{};
    for (unsigned set = 1; set < (1u << expectation_count); ++set) {
        std::size_t at = 0, left = 0;
        for (unsigned i = 0; i < expectation_count; ++i)
            left += set >> i & 1;
        for (unsigned i = 0; i < expectation_count; ++i) {
            if (!(set >> i & 1)) continue;
            for (const char* c = expectation_names[i]; *c != '\0'; ++c)
                t.text[set][at++] = *c;
            const char* joint = --left == 1 ? " or " : left > 1 ? ", " : "";
            for (; *joint != '\0'; ++joint)
                t.text[set][at++] = *joint;
        }
    }
    return t;
}();

struct fault {
    const char* at = nullptr;
    const char* expected = "";
    std::uint8_t expectations = 0;  ///< when not 0, what is said instead of `expected`
    bool about_operand = false;     ///< `expected` is about an operand begun there
    const char* text() const {
        return expectations != 0 ? expectation_texts.text[expectations] : expected;
    }
};

void note(fault& f, const char* at, const char* expected) {
    if (f.at == nullptr || at > f.at) f = {at, expected, 0, false};
}

// What is wrong with an operand that was begun (a number too large) is
// said over what other forms expected at its column.
void note_operand(fault& f, const char* at, const char* expected) {
    if (f.at == nullptr || at >= f.at) f = {at, expected, 0, true};
}

// At the same column, expectations of other forms are said together, and
// outweigh a single character of another form's word.
void note(fault& f, const char* at, expectation e) {
    if (f.at == nullptr || at > f.at)
        f = {at, "", e, false};
    else if (at == f.at && !f.about_operand)
        f.expectations = static_cast<std::uint8_t>(f.expectations | e);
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

constexpr int hex_value(char c) {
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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text starts with `word` (lower case) in any letter case.
bool starts_with_folded(const char* p, const char* end, const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (folded(p[i]) != word[i]) return false;
    return true;
}

struct line {
    const char* p;
    const char* end;
};

// Two hex digits at the line's place as a byte; -1 when they are not there.
[[gnu::always_inline]] inline int hex_byte_at(const line& l) {
    const int high = l.p == l.end ? -1 : hex_value(l.p[0]);
    const int low = l.end - l.p < 2 ? -1 : hex_value(l.p[1]);
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

void skip_blanks(line& l) {
    while (l.p != l.end && is_blank(*l.p))
        ++l.p;
}

expectation punctuation(char c) {
    switch (c) {
        case ',':
            return expect_comma;
        case '[':
            return expect_open;
        case ']':
            return expect_close;
        case '+':
            return expect_plus;
        default:
            return expectation{};
    }
}

// A row's literal text as a person may type it: letters in any case, one
// or more blanks for a space, and blanks around punctuation.
bool take_literal(line& l, const char* piece, std::size_t length, fault& f) {
    // The listing's own text first: the same as the loop below takes, blanks
    // after a last space or mark included.
    if (static_cast<std::size_t>(l.end - l.p) >= length && std::memcmp(l.p, piece, length) == 0) {
        l.p += length;
        if (length != 0 &&
            (piece[length - 1] == ' ' || punctuation(piece[length - 1]) != expectation{}))
            skip_blanks(l);
        return true;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char want = piece[i];
        if (want == ' ') {
            if (l.p == l.end || !is_blank(*l.p)) {
                note(f, l.p, "' '");
                return false;
            }
            skip_blanks(l);
            continue;
        }
        const expectation mark = punctuation(want);
        if (mark != expectation{}) skip_blanks(l);
        if (l.p == l.end || folded(*l.p) != want) {
            if (mark != expectation{})
                note(f, l.p, mark);
            else
                note(f, l.p, quoted_chars.text[static_cast<unsigned char>(want)]);
            return false;
        }
        ++l.p;
        if (mark != expectation{}) skip_blanks(l);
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
        const char name[3] = {folded(l.p[0]), folded(l.p[1]), folded(l.p[2])};
        const int r = reg_by_hash.index[reg_hash(name[1], name[2])];
        if (r >= 0 && std::memcmp(name, reg_names[r], 3) == 0) {
            index = static_cast<std::uint8_t>(r);
            l.p += 3;
            return true;
        }
    }
    const char* bad = bad_register_prefix;
    unsigned value;
    if (l.end - l.p > 6 && starts_with_folded(l.p, l.end, bad, 6)) {
        l.p += 6;
        if (take_small_number(l, value) && value >= vm_reg_count) {
            index = static_cast<std::uint8_t>(value);
            return true;
        }
        l.p = start;
        note(f, start + 6, "a register index of 8 to 255");
        return false;
    }
    note(f, start, expect_register);
    return false;
}

// The value of each hex digit of either case, 0x10 for any other byte.
constexpr auto hex_digit_values = [] {
    struct table {
        std::uint8_t value[256];
    } t{};
    for (int c = 0; c < 256; ++c) {
        const int v = hex_value(static_cast<char>(c));
        t.value[c] = static_cast<std::uint8_t>(v < 0 ? 0x10 : v);
    }
    return t;
}();

// Eight hex digits, most significant first. False when one is not a hex digit.
[[gnu::always_inline]] inline bool hex_word(const char* text, std::uint32_t& value) {
    std::uint32_t v = 0, bad = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t digit = hex_digit_values.value[static_cast<unsigned char>(text[i])];
        bad |= digit;
        v = v << 4 | (digit & 15);
    }
    value = v;
    return (bad & 0x10) == 0;
}

// A value where the listing prints "0x" and eight hex digits: "0x" and 1 to
// 8 hex digits, or a decimal number, that fits in 32 bits.
bool take_number(line& l, std::uint32_t& value, fault& f) {
    const char* start = l.p;
    std::uint64_t v = 0;
    if (l.end - l.p >= 2 && l.p[0] == '0' && folded(l.p[1]) == 'x') {
        l.p += 2;
        const char* digits = l.p;
        while (l.p != l.end && hex_value(*l.p) >= 0 && l.p - digits <= 8)
            v = v << 4 | static_cast<unsigned>(hex_value(*l.p++));
        if (l.p == digits) {
            note_operand(f, digits, "a value of 1 to 8 hex digits");
            return false;
        }
        if (l.p - digits > 8) {
            note_operand(f, digits, "a value of at most 8 hex digits");
            return false;
        }
    } else {
        while (l.p != l.end && is_digit(*l.p) && v <= UINT32_MAX)
            v = v * 10 + static_cast<unsigned>(*l.p++ - '0');
        if (l.p == start) {
            note(f, start, expect_value);
            return false;
        }
        if (v > UINT32_MAX) {
            note_operand(f, start, "a value that fits in 32 bits");
            return false;
        }
    }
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

// Matches the text row `row` against the whole line; the final piece's line
// end is the line's end.
bool match_row(const compiled_row& row, line l, fields& out, fault& f) {
    for (std::size_t i = 0;; ++i) {
        std::size_t length = row.piece_length[i];
        if (i == row.arg_count) --length;  // the line end
        // A value after "0x" is read as a number in any of its spellings.
        const bool number = i < row.arg_count && is_value(row.args[i]) && length >= 2 &&
                            row.pieces[i][length - 2] == '0' && row.pieces[i][length - 1] == 'x';
        if (!take_literal(l, row.pieces[i], number ? length - 2 : length, f)) return false;
        if (i == row.arg_count) break;
        if (number) {
            if (!take_number(l, row.args[i] == vm_operand::value1 ? out.value1 : out.value2, f))
                return false;
        } else if (!take_operand(l, row.args[i], out, f)) {
            return false;
        }
    }
    if (l.p != l.end) {
        note(f, l.p, expect_end);
        return false;
    }
    return true;
}

struct image_writer {
    std::uint8_t bytes[vm_instruction_size] = {};
    void put32(std::size_t at, std::uint32_t v) {
        if constexpr (!little_endian_host) v = __builtin_bswap32(v);
        std::memcpy(bytes + at, &v, 4);
    }
};

constexpr const auto& native_header = native_code_header;
constexpr const auto& placeholder_head = no_text_prefix;

bool parse_native(line l, image_writer& image, fault& f) {
    l.p += sizeof native_header - 1;
    std::uint32_t count = 0;
    // Whole "0xNN " groups as the listing prints them, five bytes at a time;
    // anything else goes the careful way below, which also finds the fault.
    while (l.end - l.p >= 5 && count < vm_x86_code_capacity && l.p[0] == '0' && l.p[1] == 'x' &&
           l.p[4] == ' ') {
        const std::uint8_t high = hex_digit_values.value[static_cast<unsigned char>(l.p[2])];
        const std::uint8_t low = hex_digit_values.value[static_cast<unsigned char>(l.p[3])];
        if ((high | low) & 0x10) break;
        image.bytes[at_x86_code + count++] = static_cast<std::uint8_t>(high << 4 | low);
        l.p += 5;
    }
    while (l.p != l.end) {
        if (count == vm_x86_code_capacity) {
            note(f, l.p, "the end of the line: at most 16 code bytes");
            return false;
        }
        static constexpr char prefix[] = "0x";
        if (!take_literal(l, prefix, 2, f)) return false;
        const int byte = hex_byte_at(l);
        if (byte < 0) {
            note(f, l.p, "a code byte of 2 hex digits");
            return false;
        }
        image.bytes[at_x86_code + count++] = static_cast<std::uint8_t>(byte);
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

constexpr bool is_silent(unsigned opcode) {
    return opcode >= vm_operation_count || vm_operation_table[opcode].kind == vm_row_kind::silent;
}

// "an operation without text (2, 14, 36 to 255)", made from the table.
constexpr auto silent_operations = [] {
    struct text {
        char chars[1024] = {};
    } t;
    std::size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s != '\0'; ++s) {
            if (n + 1 == sizeof t.chars) malformed_table("too many ranges of silent operations");
            t.chars[n++] = *s;
        }
    };
    auto put_number = [&](unsigned v) {
        char digits[4] = {};
        int k = 3;
        do
            digits[--k] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        put(digits + k);
    };
    put("an operation without text (");
    for (unsigned op = 0; op < 256;) {
        if (!is_silent(op)) {
            ++op;
            continue;
        }
        unsigned last = op;
        while (last + 1 < 256 && is_silent(last + 1))
            ++last;
        if (t.chars[n - 1] != '(') put(", ");
        put_number(op);
        if (last != op) {
            put(last == op + 1 ? ", " : " to ");
            put_number(last);
        }
        op = last + 1;
    }
    put(")");
    return t;
}();

bool parse_placeholder(line l, image_writer& image, fault& f) {
    l.p += sizeof placeholder_head - 1;
    const char* number = l.p;
    unsigned opcode;
    if (!take_small_number(l, opcode)) {
        note(f, number, "an operation number of 0 to 255");
        return false;
    }
    if (!is_silent(opcode)) {
        note(f, number, silent_operations.chars);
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

// Whether the row prints text that no row before it prints: the rows that
// a line is tried against.
constexpr bool is_first_of_its_text(std::size_t opcode) {
    const compiled_row& row = compiled_table[opcode];
    if (row.kind != vm_row_kind::text) return false;
    for (std::size_t earlier = 0; earlier < opcode; ++earlier)
        if (compiled_table[earlier].kind == vm_row_kind::text &&
            same_text(compiled_table[earlier], row))
            return false;
    return true;
}

// Those rows, in operation order.
constexpr auto distinct_text_rows = [] {
    struct table {
        std::uint8_t opcodes[vm_operation_count] = {};
        std::size_t count = 0;
    } t{};
    for (std::size_t opcode = 0; opcode < vm_operation_count; ++opcode)
        if (is_first_of_its_text(opcode)) t.opcodes[t.count++] = static_cast<std::uint8_t>(opcode);
    return t;
}();

bool parse_text(line l, image_writer& image, fault& f) {
    if (l.p == l.end) {
        note(f, l.p, "an operation");
        return false;
    }
    if (starts_with_folded(l.p, l.end, native_header, sizeof native_header - 1))
        return parse_native(l, image, f);
    if (starts_with_folded(l.p, l.end, placeholder_head, sizeof placeholder_head - 1))
        return parse_placeholder(l, image, f);
    for (std::size_t k = 0; k < distinct_text_rows.count; ++k) {
        const std::uint8_t opcode = distinct_text_rows.opcodes[k];
        fields out;
        if (!match_row(compiled_table[opcode], l, out, f)) continue;
        image.bytes[at_opcode] = opcode;
        image.bytes[at_reg1] = out.reg1;
        image.bytes[at_reg2] = out.reg2;
        image.put32(at_value1, out.value1);
        image.put32(at_value2, out.value2);
        return true;
    }
    return false;
}

// The fast way for a line whose registers have names: the listing's line
// templates (line_templates.h) read backwards. A template row's line has a
// fixed length and its fields fixed places, so a line is compared with the
// few templates of its length under a mask of their literal bytes, and its
// fields are read at their places. Any line that no template takes goes the
// row matcher's way, which takes the same lines and more (badreg, faults).
struct parse_template {
    std::uint64_t line[line_capacity / 8] = {};  // little-endian words of the line
    std::uint64_t mask[line_capacity / 8] = {};  // 0xff at the literal bytes
    std::uint8_t opcode = 0;
    std::uint8_t fields = 0;  // has_reg1 | has_reg2 | has_value1 | has_value2
    std::uint8_t reg1_at = 0, reg2_at = 0, value1_at = 0, value2_at = 0;
};
constexpr std::uint8_t has_reg1 = 1, has_reg2 = 2, has_value1 = 4, has_value2 = 8;

// Templates by line length and first character (always a literal one): at
// most two rows share a key; 0 is none, k is templates[k - 1]. Where two do,
// a byte where both have literals tells them apart: a line with `split_byte`
// at `split_at` can only be the first one's, any other only the second's.
struct template_index {
    parse_template templates[vm_operation_count] = {};
    std::uint8_t template_count = 0;
    std::uint8_t first[line_capacity][128] = {}, second[line_capacity][128] = {};
    std::uint8_t split_at[line_capacity][128] = {}, split_byte[line_capacity][128] = {};
};

constexpr std::uint8_t literal_at(const parse_template& p, std::size_t i) {
    return static_cast<std::uint8_t>(p.line[i / 8] >> (8 * (i % 8)));
}

constexpr bool is_literal_at(const parse_template& p, std::size_t i) {
    return (p.mask[i / 8] >> (8 * (i % 8)) & 0xff) != 0;
}

// A line length where some row's template cannot be indexed (it starts with
// a field, three share a key, two of a key differ nowhere) is left to the
// row matcher whole, so that no template takes a line that a row before it
// would print: the lowest operation still wins.
constexpr auto templates_by_key = [] {
    template_index t{};
    bool unusable[line_capacity] = {};
    for (std::size_t opcode = 0; opcode < vm_operation_count; ++opcode) {
        if (!is_first_of_its_text(opcode) || !has_line_template(opcode)) continue;
        const line_template& lt = line_templates[opcode];
        const std::size_t length = lt.length - 1u;  // without the line end
        parse_template p;
        p.opcode = static_cast<std::uint8_t>(opcode);
        p.reg1_at = lt.reg1_at, p.reg2_at = lt.reg2_at;
        p.value1_at = lt.value1_at, p.value2_at = lt.value2_at;
        p.fields = static_cast<std::uint8_t>(
            (lt.reg1_at < length ? has_reg1 : 0) | (lt.reg2_at < length ? has_reg2 : 0) |
            (lt.value1_at < length ? has_value1 : 0) | (lt.value2_at < length ? has_value2 : 0));
        auto in = [](std::size_t i, std::size_t at, std::size_t width, bool present) {
            return present && i >= at && i < at + width;
        };
        for (std::size_t i = 0; i < length; ++i) {
            const bool field = in(i, p.reg1_at, 3, p.fields & has_reg1) ||
                               in(i, p.reg2_at, 3, p.fields & has_reg2) ||
                               in(i, p.value1_at, 8, p.fields & has_value1) ||
                               in(i, p.value2_at, 8, p.fields & has_value2);
            if (field) continue;
            p.line[i / 8] |= std::uint64_t{static_cast<unsigned char>(lt.line[i])} << (8 * (i % 8));
            p.mask[i / 8] |= std::uint64_t{0xff} << (8 * (i % 8));
        }
        const auto first = static_cast<unsigned char>(lt.line[0]);
        if ((p.mask[0] & 0xff) == 0 || first >= 128) {
            unusable[length] = true;
            continue;
        }
        const auto k = static_cast<std::uint8_t>(++t.template_count);
        t.templates[k - 1] = p;
        if (t.first[length][first] == 0)
            t.first[length][first] = k;
        else if (t.second[length][first] == 0)
            t.second[length][first] = k;
        else
            unusable[length] = true;
    }
    for (std::size_t length = 0; length < line_capacity; ++length)
        for (std::size_t c = 0; c < 128; ++c) {
            if (t.second[length][c] == 0) continue;
            // A literal of one template that the other's line never has there:
            // another literal, or a field (letters and digits only) against a
            // byte that is neither.
            auto splits = [&](const parse_template& a, const parse_template& b, std::size_t i) {
                if (!is_literal_at(a, i)) return false;
                if (is_literal_at(b, i)) return literal_at(a, i) != literal_at(b, i);
                const char x = static_cast<char>(literal_at(a, i));
                return !((x >= '0' && x <= '9') || (x >= 'a' && x <= 'z') ||
                         (x >= 'A' && x <= 'Z'));
            };
            for (int pass = 0; pass < 2 && t.split_at[length][c] == 0; ++pass) {
                if (pass == 1) {  // the other way round
                    const std::uint8_t k = t.first[length][c];
                    t.first[length][c] = t.second[length][c];
                    t.second[length][c] = k;
                }
                const parse_template& a = t.templates[t.first[length][c] - 1];
                const parse_template& b = t.templates[t.second[length][c] - 1];
                for (std::size_t i = 1; i < length && t.split_at[length][c] == 0; ++i)
                    if (splits(a, b, i)) {
                        t.split_at[length][c] = static_cast<std::uint8_t>(i);
                        t.split_byte[length][c] = literal_at(a, i);
                    }
            }
            if (t.split_at[length][c] == 0) unusable[length] = true;
        }
    for (std::size_t length = 0; length < line_capacity; ++length)
        if (unusable[length])
            for (std::size_t c = 0; c < 128; ++c)
                t.first[length][c] = t.second[length][c] = 0;
    return t;
}();

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (!little_endian_host) v = __builtin_bswap64(v);
    return v;
}

// Three letters at `at` as a register index, or -1 when they name none.
int named_register(const unsigned char* at) {
    const int r = reg_by_hash.index[reg_hash(static_cast<char>(at[1]), static_cast<char>(at[2]))];
    if (r < 0) return -1;
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    if constexpr (!little_endian_host) word = __builtin_bswap32(word);
    return (word & 0xffffff) == reg_words[static_cast<std::size_t>(r)] ? r : -1;
}

#ifndef VM_LISTING_ASM_SSE2
// Eight hex digits of either case at `at`, all checked and converted in one
// word: false when one is not a hex digit.
[[gnu::always_inline]] inline bool hex_value_word(const unsigned char* at, std::uint32_t& value) {
    const std::uint64_t x = load_word(at);
    constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
    // Bytes of v from `from` to `to` (no high bit), without a borrow between bytes.
    auto within = [&](std::uint64_t v, std::uint64_t from, std::uint64_t to) {
        return ((v | high) - ones * from) & (ones * (to + 0x80) - (v & ~high)) & ~v & high;
    };
    const std::uint64_t letters = within(x | 0x2020202020202020u, 'a', 'f');
    if ((within(x, '0', '9') | letters) != high) return false;
    std::uint64_t v = (x & 0x0f0f0f0f0f0f0f0fu) + (letters >> 7) * 9;
    // Text order, the most significant digit first: pairs, then fours, then all.
    v = ((v & 0x0f000f000f000f00u) >> 8) | ((v & 0x000f000f000f000fu) << 4);
    v = ((v & 0x00ff000000ff0000u) >> 16) | ((v & 0x000000ff000000ffu) << 8);
    v = ((v & 0x0000ffff00000000u) >> 32) | ((v & 0x000000000000ffffu) << 16);
    value = static_cast<std::uint32_t>(v);
    return true;
}
#endif

#ifdef VM_LISTING_ASM_SSE2
// Sixteen hex digits of either case, eight at `a` and eight at `b`, checked
// and converted in one vector: false when one is not a hex digit.
[[gnu::always_inline]] inline bool hex_value_pair(const unsigned char* a, const unsigned char* b,
                                                  std::uint32_t& value_a, std::uint32_t& value_b) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    // Signed compares: a byte of 128 or more is below every bound.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(x, _mm_set1_epi8(0x0f)),
                                         _mm_and_si128(letter, _mm_set1_epi8(9)));
    // Each pair of digits, high then low, into the 16-bit lane that holds it.
    const __m128i bytes =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4),
                     _mm_srli_epi16(nibbles, 8));
    // The eight bytes in text order, the most significant of each value first.
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(bytes, bytes)));
    value_a = __builtin_bswap32(static_cast<std::uint32_t>(both));
    value_b = __builtin_bswap32(static_cast<std::uint32_t>(both >> 32));
    return true;
}
#endif

[[gnu::always_inline]] inline bool try_template(const parse_template& t, const unsigned char* text,
                                                void* image) {
    std::uint64_t differ = 0;
    for (std::size_t w = 0; w < line_capacity / 8; ++w)
        differ |= (load_word(text + 8 * w) ^ t.line[w]) & t.mask[w];
    if (differ != 0) return false;
    int reg1 = 0, reg2 = 0;
    std::uint32_t value1 = 0, value2 = 0;
    if ((t.fields & has_reg1) && (reg1 = named_register(text + t.reg1_at)) < 0) return false;
    if ((t.fields & has_reg2) && (reg2 = named_register(text + t.reg2_at)) < 0) return false;
#ifdef VM_LISTING_ASM_SSE2
    // Both values at once; a row with one value reads its digits twice.
    if (t.fields & (has_value1 | has_value2)) {
        const unsigned char* a = text + ((t.fields & has_value1) ? t.value1_at : t.value2_at);
        const unsigned char* b = text + ((t.fields & has_value2) ? t.value2_at : t.value1_at);
        std::uint32_t value_a, value_b;
        if (!hex_value_pair(a, b, value_a, value_b)) return false;
        if (t.fields & has_value1) value1 = value_a;
        if (t.fields & has_value2) value2 = value_b;
    }
#else
    if ((t.fields & has_value1) && !hex_value_word(text + t.value1_at, value1)) return false;
    if ((t.fields & has_value2) && !hex_value_word(text + t.value2_at, value2)) return false;
#endif
    // Every check has passed: the image is written now, and only now.
    auto* bytes = static_cast<unsigned char*>(image);
    std::memset(bytes, 0, vm_instruction_size);
    bytes[at_opcode] = t.opcode;
    bytes[at_reg1] = static_cast<std::uint8_t>(reg1);
    bytes[at_reg2] = static_cast<std::uint8_t>(reg2);
    if constexpr (!little_endian_host) {
        value1 = __builtin_bswap32(value1);
        value2 = __builtin_bswap32(value2);
    }
    std::memcpy(bytes + at_value1, &value1, 4);
    std::memcpy(bytes + at_value2, &value2, 4);
    return true;
}

// Takes the line of `n` bytes at `p` when a template does; writes the image
// only then. `readable` bytes from `p` on may be read (n or more).
[[gnu::always_inline]] inline bool assemble_by_template(const char* p, std::size_t n,
                                                        std::size_t readable, void* image) {
    if (n - 2 >= line_capacity - 2 || static_cast<unsigned char>(*p) >= 128) return false;
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t first = templates_by_key.first[n][c];
    if (first == 0) return false;
    // The masks pass over what follows the line: read in place when a
    // template's width can be read, else from a copy of the line alone.
    unsigned char copy[line_capacity];
    const unsigned char* text = copy;
    if (readable >= line_capacity) {
        text = reinterpret_cast<const unsigned char*>(p);
    } else if (std::memset(copy, 0, sizeof copy); n >= 16) {
        std::memcpy(copy, p, 16);
        std::memcpy(copy + n - 16, p + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(copy, p, 8);
        std::memcpy(copy + n - 8, p + n - 8, 8);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            copy[i] = static_cast<unsigned char>(p[i]);
    }
    const std::uint8_t second = templates_by_key.second[n][c];
    const bool is_first =
        second == 0 || text[templates_by_key.split_at[n][c]] == templates_by_key.split_byte[n][c];
    return try_template(templates_by_key.templates[(is_first ? first : second) - 1], text, image);
}

// The bytes column of vm_disasm -b: 64 hex digits grouped by field, two spaces.
constexpr const auto& group_ends = byte_group_ends;

bool looks_like_bytes(line l) {
    if (l.end - l.p < 33 || l.p[32] != ' ') return false;
    for (int i = 0; i < 32; ++i)
        if (hex_value(l.p[i]) < 0) return false;
    return l.p[32] == ' ';
}

// One space, exactly: the bytes column's groups are fixed.
bool take_space(line& l, fault& f) {
    if (l.p == l.end || *l.p != ' ') {
        note(f, l.p, "' '");
        return false;
    }
    ++l.p;
    return true;
}

bool parse_bytes(line& l, image_writer& image, fault& f) {
    std::size_t group = 0;
    for (std::size_t i = 0; i < vm_instruction_size; ++i) {
        const int byte = hex_byte_at(l);
        if (byte < 0) {
            note(f, l.p, "2 hex digits of the record's bytes");
            return false;
        }
        image.bytes[i] = static_cast<std::uint8_t>(byte);
        l.p += 2;
        if (i + 1 == group_ends[group]) {
            ++group;
            if (!take_space(l, f)) return false;
        }
    }
    return take_space(l, f);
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

// Every line that the templates do not take: the bytes column, native code,
// placeholders, unnamed registers, and every fault.
[[gnu::noinline]] vm_assembly_error assemble_any_line(const char* text, line l, void* image) {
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
                f = {text_start, "the text of the bytes before it", 0, false};
                taken = false;
            }
        }
    } else {
        taken = parse_text(l, made, f);
        if (!taken) {
            // Nothing of the first word matched: the operation is unknown.
            const char* word_end = l.p;
            while (word_end != l.end && !is_blank(*word_end))
                ++word_end;
            if (f.at == nullptr || f.at < word_end) f = {l.p, "an operation", 0, false};
        }
    }
    if (!taken) return {static_cast<std::size_t>(f.at - text) + 1, f.text()};
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return {0, ""};
}

}  // namespace

vm_assembly_error assemble_vm_line(const char* text, std::size_t length, void* image) noexcept {
    line l{text, text + length};
    if (l.end != l.p && l.end[-1] == '\n') --l.end;
    if (l.end != l.p && l.end[-1] == '\r') --l.end;
    while (l.p != l.end && is_blank(*l.p))  // columns still count from `text`
        ++l.p;
    const auto n = static_cast<std::size_t>(l.end - l.p);
    if (assemble_by_template(l.p, n, n, image)) return {0, ""};
    return assemble_any_line(text, l, image);
}

namespace {

bool is_hex_digit(char c) {
    return hex_value(c) >= 0;
}

bool lists_as_native(const unsigned char* image) {
    return image[at_kind] == vm_kind_native || image[at_opcode] == vm_opcode_native;
}

// A line's parts: where its text starts and how long it is, once what
// vm_asm passes over is taken off (a comment, trailing white space,
// leading blanks, vm_disasm -o's offset). No text for a line without a
// record: blank, a comment, or a "==> NAME <==" header, which is known
// before comments, as a name may hold ';' or '#'.
struct line_parts {
    std::size_t start = 0;
    std::size_t length = 0;
    bool indented = false;
};

constexpr char too_long[] = "a line of at most 4096 bytes, its comment aside";
static_assert(vm_assembly_max_line == 4096, "the message says the limit");

bool is_header(const char* text, std::size_t end) {
    return end >= 8 && std::memcmp(text, "==> ", 4) == 0 &&
           std::memcmp(text + end - 4, " <==", 4) == 0;
}

// False when the line, its line end aside, is longer than the limit and no
// comment starts within it: the decision needs only the line's first
// vm_assembly_max_line + 1 bytes.
bool split_line(const char* text, std::size_t length, line_parts& parts) {
    parts = {};
    std::size_t end = length;
    if (length > vm_assembly_max_line) {
        // Taken only when a comment starts within the limit.
        if (std::memcmp(text, "==> ", 4) == 0) return false;
        end = vm_assembly_max_line + 1;
        for (const char mark : {';', '#'})
            if (const void* at = std::memchr(text, mark, end); at != nullptr)
                end = static_cast<std::size_t>(static_cast<const char*>(at) - text);
        if (end > vm_assembly_max_line) return false;
    } else {
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
            --end;
        if (is_header(text, end)) return true;
        for (const char mark : {';', '#'})
            if (const void* at = std::memchr(text, mark, end); at != nullptr)
                end = static_cast<std::size_t>(static_cast<const char*>(at) - text);
    }
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    std::size_t start = 0;
    while (start < end && is_blank(text[start]))
        ++start;
    parts.indented = start != 0;
    if (start == end) return true;
    if (end - start > 10 && is_hex_digit(text[start]) &&
        (text[start + 8] == ':' || is_hex_digit(text[start + 8]))) {
        std::size_t at = start;
        while (at < end && at - start < 16 && is_hex_digit(text[at]))
            ++at;
        if (at - start >= 8 && at + 1 < end && text[at] == ':' && is_blank(text[at + 1])) {
            start = at + 1;
            while (start < end && is_blank(text[start]))
                ++start;
        }
    }
    parts.start = start;
    parts.length = end - start;
    return true;
}

}  // namespace

namespace {

// vm_disasm's own native-code lines and placeholders, without a comment or
// an offset: the image is written only when the line is taken.
bool assemble_native_or_placeholder(const char* p, std::size_t n, void* image) {
    if (std::memchr(p, ';', n) != nullptr || std::memchr(p, '#', n) != nullptr) return false;
    while (n > 0 && p[n - 1] == ' ')
        --n;
    line l{p, p + n};
    image_writer made;
    fault ignored;
    const auto rest = static_cast<std::size_t>(l.end - l.p);
    bool taken = false;
    if (rest >= sizeof native_header - 1 &&
        std::memcmp(l.p, native_header, sizeof native_header - 1) == 0)
        taken = parse_native(l, made, ignored);
    else if (rest >= sizeof placeholder_head - 1 &&
             std::memcmp(l.p, placeholder_head, sizeof placeholder_head - 1) == 0)
        taken = parse_placeholder(l, made, ignored);
    if (taken) std::memcpy(image, made.bytes, sizeof made.bytes);
    return taken;
}

}  // namespace

namespace {

// The next line end in [p, end), or null. A template's line is shorter than
// 32 bytes, so most lines end within two vector compares; memchr does the
// rest, and the last bytes of the text (no vector read past `end`).
[[gnu::always_inline]] inline const char* find_line_end(const char* p, const char* end) {
#ifdef VM_LISTING_ASM_SSE2
    if (end - p >= 32) {
        const __m128i line_end = _mm_set1_epi8('\n');
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), line_end)));
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), line_end)));
        const std::uint32_t found = low | high << 16;
        if (found != 0) return p + __builtin_ctz(found);
        p += 32;
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

}  // namespace

vm_lines_assembled assemble_vm_lines(const char* text, std::size_t length, bool final, void* images,
                                     std::size_t capacity, vm_assembly_error& error) noexcept {
    vm_lines_state state;
    return assemble_vm_lines(text, length, final, images, capacity, error, state);
}

vm_lines_assembled assemble_vm_lines(const char* text, std::size_t length, bool final, void* images,
                                     std::size_t capacity, vm_assembly_error& error,
                                     vm_lines_state& state) noexcept {
    error = {0, ""};
    bool after_native = state.after_native_code;
    // Counted in locals, not in the result: stores to it each line cost time.
    std::size_t records = 0, lines = 0;
    auto* image = static_cast<unsigned char*>(images);
    const char* const end = text + length;
    const char* p = text;
    while (p != end && records < capacity) {
        const char* stop = find_line_end(p, end);
        if (stop == nullptr && !final) break;  // the line's end is still to come
        if (stop == nullptr) stop = end;
        auto n = static_cast<std::size_t>(stop - p);
        const char* next = stop == end ? end : stop + 1;
        // Most lines are the listing's own text: a template takes them as they
        // are. It takes no other line: a comment mark, trailing white space,
        // an offset or a header fits neither a template's literal bytes nor
        // its fields.
        if (assemble_by_template(p, n, static_cast<std::size_t>(end - p), image)) {
            ++records;
            image += vm_instruction_size;
            after_native = false;
        } else if (n > 0 && (p[0] == 'h' || p[0] == '(') &&
                   assemble_native_or_placeholder(p, n, image)) {
            after_native = p[0] == 'h';
            ++records;
            image += vm_instruction_size;
        } else {
            line_parts parts;
            if (!split_line(p, n, parts)) {
                error = {vm_assembly_max_line + 1, too_long};
                state.after_native_code = false;
                return {static_cast<std::size_t>(next - text), lines + 1, records};
            }
            // vm_disasm -d's x86 lines follow a native-code line, indented,
            // and are passed over unchecked; any other line is text.
            if (parts.indented && after_native) {
            } else if (parts.length == 0) {
                after_native = false;
            } else {
                const vm_assembly_error e = assemble_vm_line(p + parts.start, parts.length, image);
                if (e.column != 0) {
                    error = {parts.start + e.column, e.expected};
                    state.after_native_code = false;
                    return {static_cast<std::size_t>(next - text), lines + 1, records};
                }
                after_native = lists_as_native(image);
                ++records;
                image += vm_instruction_size;
            }
        }
        ++lines;
        p = next;
    }
    state.after_native_code = after_native;
    return {static_cast<std::size_t>(p - text), lines, records};
}
