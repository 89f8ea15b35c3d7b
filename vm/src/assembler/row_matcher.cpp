// The parser walks the same compiled rows as the row formatter, in reverse:
// each row's literal pieces are matched in turn, with a register or a value
// between them. Rows are tried in operation order, so the lowest operation
// number that prints a text wins; when none matches, the fault reported is
// the one furthest into the line.
#include "assembler/row_matcher.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "assembler/reading.h"

namespace vm_assembly {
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
    // Typed text may have blanks after the colon and more than one between
    // bytes; a byte must be followed by one, or by the line's end.
    for (;;) {
        while (l.p != l.end && (*l.p == ' ' || *l.p == '\t'))
            ++l.p;
        if (l.p == l.end) break;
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
        if (l.p != l.end && *l.p != ' ' && *l.p != '\t') {
            note(f, l.p, "' '");
            return false;
        }
    }
    image.bytes[at_kind] = vm_kind_native;
    image.put32(at_value1, count);
    return true;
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
vm_assembly_error assemble_any_line(const char* text, line l, void* image) {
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
            // Nothing of the first word matched: the operation is unknown,
            // unless one without operands is glued to what follows it
            // ("nopz"): then the fault is where that operation's name ends.
            const char* word_end = l.p;
            while (word_end != l.end && !is_blank(*word_end))
                ++word_end;
            if (f.at == nullptr || f.at < word_end) {
                f = {l.p, "an operation", 0, false};
                std::size_t longest = 0;
                for (const vm_operation_row& row : vm_operation_table) {
                    if (row.kind != vm_row_kind::text || std::strchr(row.format, ' ') != nullptr)
                        continue;
                    const std::size_t n = std::strlen(row.format) - 1;  // its line end aside
                    if (n > longest && starts_with_folded(l.p, word_end, row.format, n) &&
                        l.p + n < word_end)
                        longest = n;
                }
                if (longest != 0)
                    f = {l.p + longest, "the line's end after the operation", 0, false};
            }
        }
    }
    if (!taken) return {static_cast<std::size_t>(f.at - text) + 1, f.text()};
    std::memcpy(image, made.bytes, sizeof made.bytes);
    return {0, ""};
}

}  // namespace

vm_assembly_error match_line(const char* text, const char* from, const char* to,
                             void* image) noexcept {
    return assemble_any_line(text, line{from, to}, image);
}

}  // namespace vm_assembly
