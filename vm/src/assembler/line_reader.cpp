// The line reader: a text split into lines, each taken off what vm_asm
// passes over (comments, offsets, headers, vm_scan's run lines, blanks,
// the x86 lines after native code) and handed to the template matcher, else to the row matcher.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/assembler.h>
#include "assembler/reading.h"
#include "assembler/row_matcher.h"
#include "assembler/template_matcher.h"

using namespace vm_assembly;

namespace {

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

// Whether the line is vm_scan's line of a run ("0x0002464b  23 records
// score 412.6  22% native"), which vm_scan --list puts before each run's
// listing; the offset without its 0x is how vm_scan printed it before 2.2.
bool is_run_line(const char* text, std::size_t end) {
    std::size_t at = 0;
    auto digits = [&](bool hex) {
        const std::size_t from = at;
        while (at < end && (is_digit(text[at]) || (hex && is_hex_digit(text[at]))))
            ++at;
        return at - from;
    };
    auto literal = [&](const char* s) {
        const std::size_t n = std::strlen(s);
        if (end - at < n || std::memcmp(text + at, s, n) != 0) return false;
        at += n;
        return true;
    };
    if (end >= 2 && text[0] == '0' && text[1] == 'x') at = 2;
    const std::size_t offset_digits = digits(true);
    if (offset_digits < 8 || offset_digits > 16 || !literal("  ") || digits(false) == 0 ||
        !literal(" records  score ") || digits(false) == 0)
        return false;
    if (at < end && text[at] == '.') {
        ++at;
        if (digits(false) == 0) return false;
    }
    return literal("  ") && digits(false) != 0 && literal("% native") && at == end;
}

// False when the line, its line end aside, is longer than the limit and no
// comment starts within it: the decision needs only the line's first
// vm_assembly_max_line + 1 bytes.
bool split_line(const char* text, std::size_t length, line_parts& parts) {
    parts = {};
    if (length > 0 && text[length - 1] == '\r') --length;  // a CRLF line end's
    std::size_t end = length;
    if (length > vm_assembly_max_line) {
        // A header passes whatever it holds.
        std::size_t last = length;
        while (last > 0 &&
               (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
            --last;
        if (is_header(text, last)) return true;
        // Else taken only when a comment starts within the limit.
        if (std::memcmp(text, "==> ", 4) == 0) return false;
        end = vm_assembly_max_line + 1;
        for (const char mark : {';', '#'})
            if (const void* at = std::memchr(text, mark, end); at != nullptr)
                end = static_cast<std::size_t>(static_cast<const char*>(at) - text);
        if (end > vm_assembly_max_line) return false;
    } else {
        while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
            --end;
        if (is_header(text, end) || is_run_line(text, end)) return true;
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

// The next line end in [p, end), or null. A template's line is shorter than
// 32 bytes, so most lines end within two vector compares, a -b line within
// eight; memchr does the rest, and the last bytes of the text (no vector read
// past `end`).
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
        // A -b line is about a hundred bytes: a few steps more before memchr.
        for (int step = 0; step < 6 && end - p >= 16; ++step, p += 16) {
            const auto more = static_cast<std::uint32_t>(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), line_end)));
            if (more != 0) return p + __builtin_ctz(more);
        }
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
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
    return match_line(text, l.p, l.end, image);
}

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
        } else if (n > 0 && p[0] == 'h' && assemble_native_as_listed(p, n, image)) {
            after_native = true;
            ++records;
            image += vm_instruction_size;
        } else if (n > 0 && p[0] == '(' && assemble_placeholder_as_listed(p, n, image)) {
            after_native = false;
            ++records;
            image += vm_instruction_size;
        } else if (n > bytes_text_at && assemble_bytes_as_listed(p, n, image)) {
            after_native = vm_decode_record(image).is_native;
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
                after_native = vm_decode_record(image).is_native;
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
