#include "record_listing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io_buffer.h"
#include "vm/listing.h"
#include "x86_decoder.h"

namespace {

// Room that one record's text may need, with its offset prefix and the NUL
// that the formatter writes after it.
constexpr std::size_t max_offset_prefix = 16 + 2;
constexpr std::size_t record_room = max_offset_prefix + vm_listing_line_size;

char* put_offset(char* out, std::uint64_t offset) {
    static constexpr char digits[] = "0123456789abcdef";
    int width = 8;  // more digits only past 4 GiB, so that offsets stay exact
    while (width < 16 && offset >> (4 * width) != 0)
        ++width;
    for (int i = width - 1; i >= 0; --i)
        *out++ = digits[offset >> (4 * i) & 15];
    *out++ = ':';
    *out++ = ' ';
    return out;
}

// Writes the x86 lines of a native-code record at `p`; null once the output has failed.
char* put_decoded(const vm_instruction& insn, std::size_t indent, char* p, output_buffer& out) {
    if (!vm_is_native_code(insn)) return p;
    const std::size_t length = vm_native_code_length(insn);
    const std::size_t room = x86_decode_room(indent, length);
    if (out.capacity - static_cast<std::size_t>(p - out.data.get()) < room) {
        out.used = static_cast<std::size_t>(p - out.data.get());
        if (!flush(out)) return nullptr;
        p = out.data.get();
    }
    return p + x86_decode_lines(insn.x86_code, length, indent, p);
}

// The loop of list_records, one instance per style so that the plain listing
// carries no per-record test of options. The write position is kept in a
// local: the formatter writes through char*, which would otherwise force
// the buffer's fields to be reloaded for every record.
template <bool Offsets, bool Decode>
bool list_records_as(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                     output_buffer& out) {
    char* const start = out.data.get();
    char* const limit = start + out.capacity - record_room;
    char* p = start + out.used;
    for (std::size_t i = 0; i < count; ++i) {
        if (p > limit) {
            out.used = static_cast<std::size_t>(p - start);
            if (!flush(out)) return false;
            p = start;
        }
        const std::uint8_t* record = records + i * vm_instruction_size;
        char* text = p;
        if constexpr (Offsets) text = put_offset(p, first_offset + i * vm_instruction_size);
        const std::size_t length =
            format_vm_record(record, text, out.capacity - static_cast<std::size_t>(text - start));
        if (length == 0) continue;  // no text: no line, not even an offset
        if constexpr (Decode) {
            // x86 lines are indented by four spaces from where the text starts.
            const std::size_t indent = static_cast<std::size_t>(text - p) + 4;
            p = put_decoded(vm_instruction_from_bytes(record), indent, text + length, out);
            if (p == nullptr) return false;
        } else {
            p = text + length;
        }
    }
    out.used = static_cast<std::size_t>(p - start);
    return true;
}

// The plain listing: as many records at a time as the buffer takes.
bool list_plain(const std::uint8_t* records, std::size_t count, output_buffer& out) {
    for (;;) {
        const vm_records_listed listed =
            format_vm_records(records, count, out.data.get() + out.used, out.capacity - out.used);
        out.used += listed.length;
        records += listed.records * vm_instruction_size;
        count -= listed.records;
        if (count == 0) return true;
        if (!flush(out)) return false;  // full: the rest goes into the emptied buffer
    }
}

}  // namespace

bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    if (out.error != 0) return false;
    if (style.decode)
        return style.offsets ? list_records_as<true, true>(records, count, first_offset, out)
                             : list_records_as<false, true>(records, count, first_offset, out);
    return style.offsets ? list_records_as<true, false>(records, count, first_offset, out)
                         : list_plain(records, count, out);
}

input_result list_stream(int fd, const listing_style& style, output_buffer& out) {
    constexpr std::size_t chunk = 64 * 1024;  // a multiple of the record size
    static_assert(chunk % vm_instruction_size == 0);
    const auto buffer = make_io_buffer<std::uint8_t>(chunk);
    input_result result;
    std::size_t held = 0;      // bytes in the buffer not yet listed: less than one record
    std::uint64_t listed = 0;  // offset of the buffer's first byte within the input
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get() + held, chunk - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.read_error = errno;
            break;
        }
        if (n == 0) break;
        result.length += static_cast<std::size_t>(n);
        held += static_cast<std::size_t>(n);
        const std::size_t whole = held / vm_instruction_size;
        if (!list_records(buffer.get(), whole, listed, style, out)) {
            result.output_failed = true;
            return result;
        }
        const std::size_t done = whole * vm_instruction_size;
        std::memmove(buffer.get(), buffer.get() + done, held - done);
        held -= done;
        listed += done;
    }
    result.trailing = held;
    return result;
}
