#include "record_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include "common/io_buffer.h"
#include "record_text.h"
#include "x86_decoder.h"

namespace {

// The listing's own text goes into JSON strings unescaped: no row may hold a
// quote, a backslash or a control character.
constexpr bool rows_need_no_escaping = [] {
    for (const vm_operation_row& row : vm_operation_table)
        for (const char* p = row.format; p != nullptr && *p != '\0'; ++p)
            if (*p == '"' || *p == '\\' || (*p < 0x20 && *p != '\n')) return false;
    return true;
}();
static_assert(rows_need_no_escaping);

// Room that one record may need, with every part of its line and its
// decoded instructions.
std::size_t record_room(const listing_style& style) {
    const std::size_t decoded = x86_decode_room(max_offset_text + bytes_text_length + 4, 16);
    std::size_t room =
        max_offset_text + bytes_text_length + colored_room(vm_listing_line_size) + max_json_text;
    if (style.decode) room += style.json ? json_x86_room(decoded) : 2 * decoded;
    return room;
}

// The plain listing: at each step as many records as surely fit in the rest
// of the buffer at their longest, which the library lists in place in one
// go; the buffer is written out when a quarter of it is left. Filling its
// last bytes instead took many small steps and lines one at a time: 0.6
// instructions a record more with a 64 KiB buffer (bench/disasm_vs_baseline.sh).
bool list_plain(const std::uint8_t* records, std::size_t count, output_buffer& out) {
    while (count > 0) {
        const std::size_t room = out.capacity - out.used;
        const std::size_t fit =
            room >= 4 * vm_listing_line_size ? room / vm_listing_max_length - 2 : 0;
        // Never written out while all the rest fits: a buffer sized for its
        // records (a thread's range) has nowhere to write to.
        if (fit < count && (room < out.capacity / 4 || fit == 0)) {
            if (!drain(out)) return false;
            continue;
        }
        const vm_records_listed listed =
            format_vm_records(records, count < fit ? count : fit, out.data.get() + out.used, room);
        out.used += listed.length;
        records += listed.records * vm_instruction_size;
        count -= listed.records;
    }
    return true;
}

// Lines with offsets only: the library's bulk listing with offsets.
bool list_with_offsets(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                       output_buffer& out) {
    for (;;) {
        const vm_records_listed listed = format_vm_records_with_offsets(
            records, count, first_offset, out.data.get() + out.used, out.capacity - out.used);
        out.used += listed.length;
        records += listed.records * vm_instruction_size;
        first_offset += listed.records * vm_instruction_size;
        count -= listed.records;
        if (count == 0) return true;
        if (!drain(out)) return false;
    }
}

// One record as vm_disasm's line (and x86 lines) or JSON object, at `p`: for
// the styles with decoding or colour, which the batches do not take.
char* put_record(const std::uint8_t* record, std::uint64_t offset, const listing_style& style,
                 char* p) {
    const vm_instruction insn = vm_instruction_from_bytes(record);
    const bool native = vm_is_native_code(insn);
    if (style.json) {
        p = put_json_start(p, record, offset);
        // The text in place, without its line end; the room is the record's.
        const std::size_t length = format_vm_record(record, p, max_json_text);
        p += length == 0 ? 0 : length - 1;
        char decoded[16 * 256];
        const std::size_t n =
            native ? x86_decode_lines(insn.x86_code, vm_native_code_length(insn), 0, decoded) : 0;
        return put_json_x86_end(p, decoded, n);
    }
    char text[vm_listing_line_size];
    const std::size_t length = format_vm_record(record, text, sizeof text);
    if (length == 0 && !style.all) return p;  // no text: no line, not even an offset
    char* const line = p;
    if (style.offsets) p = put_offset(p, offset);
    if (style.bytes) p = put_record_bytes(p, record);
    // x86 lines are indented by four spaces from where the text starts.
    const std::size_t indent = static_cast<std::size_t>(p - line) + 4;
    if (length == 0) {
        p = put_placeholder(p, record);
    } else if (style.color) {
        p = put_colored_text(p, text, length);
    } else {
        std::memcpy(p, text, length);
        p += length;
    }
    if (!style.decode || !native) return p;
    if (!style.color)
        return p + x86_decode_lines(insn.x86_code, vm_native_code_length(insn), indent, p);
    char decoded[16 * (max_offset_text + bytes_text_length + 4 + 256)];
    const std::size_t n =
        x86_decode_lines(insn.x86_code, vm_native_code_length(insn), indent, decoded);
    return put_dimmed_lines(p, decoded, n);
}

bool list_styled(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                 const listing_style& style, output_buffer& out) {
    char* const start = out.data.get();
    char* const limit = start + out.capacity - record_room(style);
    char* p = start + out.used;
    for (std::size_t i = 0; i < count; ++i) {
        if (p > limit) {
            out.used = static_cast<std::size_t>(p - start);
            if (!drain(out)) return false;
            p = start + out.used;  // after what drain kept
        }
        p = put_record(records + i * vm_instruction_size, first_offset + i * vm_instruction_size,
                       style, p);
    }
    out.used = static_cast<std::size_t>(p - start);
    return true;
}

// The bulk listing's texts of many records at a time, each handed with its
// record to `put(p, record, offset, text, length)`: the text and its length
// without the line end, or null for a record without text. `put` writes at
// most `room` bytes, and may copy the text in whole blocks of `text_block`
// (what runs past it is room of its own, overwritten next).
constexpr std::size_t text_block = 32;

template <typename Put>
bool list_in_batches(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                     std::size_t room, output_buffer& out, const Put& put) {
    constexpr std::size_t batch = 256;
    char texts[batch * vm_listing_max_length + vm_listing_line_size + text_block];  // per thread
    char* const start = out.data.get();
    char* const limit = start + out.capacity - room;
    char* p = start + out.used;
    for (std::size_t first = 0; first < count; first += batch) {
        const std::size_t n = count - first < batch ? count - first : batch;
        const std::uint8_t* group = records + first * vm_instruction_size;
        format_vm_records(group, n, texts, sizeof texts - text_block);
        const char* text = texts;
        for (std::size_t i = 0; i < n; ++i) {
            if (p > limit) {
                out.used = static_cast<std::size_t>(p - start);
                if (!drain(out)) return false;
                p = start + out.used;  // after what drain kept
            }
            const std::uint8_t* record = group + i * vm_instruction_size;
            const std::uint64_t offset = first_offset + (first + i) * vm_instruction_size;
            if (vm_line_pieces::has_listed_text(record)) {
                const std::size_t length = vm_line_pieces::listed_line_length(text);
                p = put(p, record, offset, text, length);
                text += length + 1;
            } else {
                p = put(p, record, offset, nullptr, 0);
            }
        }
    }
    out.used = static_cast<std::size_t>(p - start);
    return true;
}

char* copy_text(char* p, const char* text, std::size_t length) {
    for (std::size_t k = 0; k < length; k += text_block)
        std::memcpy(p + k, text + k, text_block);
    return p + length;
}

// JSON Lines without decoding.
bool list_json(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
               output_buffer& out) {
    auto put = [](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                  std::size_t length) {
        p = put_json_start(p, record, offset);
        if (text != nullptr) p = copy_text(p, text, length);
        return put_json_end(p);
    };
    return list_in_batches(records, count, first_offset, record_room({.json = true}), out, put);
}

// Lines with offsets, bytes and placeholders, without colour or decoding.
bool list_columns(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    auto put = [&style](char* p, const std::uint8_t* record, std::uint64_t offset, const char* text,
                        std::size_t length) {
        if (text == nullptr && !style.all) return p;  // no text: no line, not even an offset
        if (style.offsets) p = put_offset(p, offset);
        if (style.bytes) p = put_record_bytes(p, record);
        if (text == nullptr) return put_placeholder(p, record);
        p = copy_text(p, text, length);
        *p++ = '\n';
        return p;
    };
    return list_in_batches(records, count, first_offset, record_room(style), out, put);
}

bool is_plain(const listing_style& s) {
    return !s.offsets && !s.decode && !s.all && !s.bytes && !s.json && !s.color;
}

// Passes over `skip` bytes of `fd`: by seeking in a regular file, by reading
// and dropping elsewhere. Returns the bytes passed over (fewer at the end of
// the input) or -1 with errno set.
std::int64_t skip_input(int fd, std::uint64_t skip, std::uint8_t* buffer, std::size_t size) {
    struct stat st;
    if (skip == 0) return 0;
    // A file that reports no size (/proc, /sys) may still hold bytes: it
    // is read, as a pipe is.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        if (here >= 0) {
            const std::uint64_t left =
                st.st_size > here ? static_cast<std::uint64_t>(st.st_size - here) : 0;
            const std::uint64_t by = skip < left ? skip : left;
            if (::lseek(fd, static_cast<off_t>(by), SEEK_CUR) >= 0)
                return static_cast<std::int64_t>(by);
        }
    }
    std::uint64_t done = 0;
    while (done < skip) {
        const std::uint64_t want = skip - done < size ? skip - done : size;
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Input is read this much at a time: a multiple of the record size.
constexpr std::size_t stream_chunk = 64 * 1024;
static_assert(stream_chunk % vm_instruction_size == 0);

// Lists from where `fd` stands, byte `at` of its input, into `out`, reading
// through `buffer` (stream_chunk bytes).
input_result list_from(int fd, std::uint64_t at, std::uint64_t count, const listing_style& style,
                       std::uint8_t* buffer, output_buffer& out) {
    input_result result;
    result.length = at;
    std::uint64_t left = count;  // records still to list
    std::size_t held = 0;        // bytes in the buffer not yet listed: less than one record
    std::uint64_t listed = at;   // offset of the buffer's first byte within the input
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer + held, stream_chunk - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.read_error = errno;
            break;
        }
        if (n == 0) break;
        result.length += static_cast<std::size_t>(n);
        held += static_cast<std::size_t>(n);
        std::size_t whole = held / vm_instruction_size;
        if (whole > left) whole = static_cast<std::size_t>(left);
        if (!list_records(buffer, whole, listed, style, out)) {
            result.output_failed = true;
            return result;
        }
        left -= whole;
        const std::size_t done = whole * vm_instruction_size;
        std::memmove(buffer, buffer + done, held - done);
        held -= done;
        listed += done;
    }
    // Bytes read past the last record listed are not trailing when the count
    // ended the listing.
    result.trailing = left == 0 ? 0 : held;
    return result;
}

}  // namespace

std::size_t listing_room(const listing_style& style) {
    if (is_plain(style)) return vm_listing_max_length;
    listing_style without_offsets = style;
    without_offsets.offsets = false;
    if (is_plain(without_offsets)) return max_offset_text + vm_listing_max_length;
    return record_room(style);
}

std::size_t listing_capacity(std::size_t count, const listing_style& style) {
    // The last record's check is against a whole record's room, and the bulk
    // listing wants room for one line more, and its NUL.
    return count * listing_room(style) + record_room(style) + 1;
}

bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    if (out.error != 0) return false;
    if (is_plain(style)) return list_plain(records, count, out);
    listing_style without_offsets = style;
    without_offsets.offsets = false;
    if (is_plain(without_offsets)) return list_with_offsets(records, count, first_offset, out);
    if (style.json && !style.decode) return list_json(records, count, first_offset, out);
    if (!style.json && !style.decode && !style.color)
        return list_columns(records, count, first_offset, style, out);
    return list_styled(records, count, first_offset, style, out);
}

input_result list_stream(int fd, const listing_style& style, const input_range& range,
                         output_buffer& out) {
    const auto buffer = make_io_buffer<std::uint8_t>(stream_chunk);
    const std::int64_t skipped = skip_input(fd, range.skip, buffer.get(), stream_chunk);
    if (skipped < 0) {
        input_result result;
        result.read_error = errno;
        return result;
    }
    return list_from(fd, static_cast<std::uint64_t>(skipped), range.count, style, buffer.get(),
                     out);
}

input_result list_stream_at(int fd, std::uint64_t at, std::uint64_t count,
                            const listing_style& style, output_buffer& out) {
    const auto buffer = make_io_buffer<std::uint8_t>(stream_chunk);
    return list_from(fd, at, count, style, buffer.get(), out);
}

input_result list_bytes(const std::uint8_t* data, std::size_t size, const listing_style& style,
                        const input_range& range, output_buffer& out) {
    input_result result;
    const std::size_t skip = range.skip < size ? static_cast<std::size_t>(range.skip) : size;
    std::size_t whole = (size - skip) / vm_instruction_size;
    const bool cut_by_count = whole >= range.count;
    if (cut_by_count) whole = static_cast<std::size_t>(range.count);
    result.length = size;
    result.trailing = cut_by_count ? 0 : (size - skip) % vm_instruction_size;
    result.output_failed = !list_records(data + skip, whole, skip, style, out);
    return result;
}
