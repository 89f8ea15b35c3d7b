#include "record_listing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vm/listing.h"
#include "x86_decoder.h"

namespace {

// Room that one record's text may need, with its offset prefix.
constexpr std::size_t max_offset_prefix = 16 + 2;
constexpr std::size_t record_room = max_offset_prefix + vm_listing_buffer_size;
constexpr std::size_t decode_indent_room = max_offset_prefix + 4;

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

bool list_decoded(const vm_instruction& insn, std::size_t indent, output_buffer& out) {
    const std::size_t length = vm_native_code_length(insn);
    char* p = reserve(out, x86_decode_room(indent, length));
    if (p == nullptr) return false;
    out.used += x86_decode_lines(insn.x86_code, length, indent, p);
    return true;
}

}  // namespace

bool list_records(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                  const listing_style& style, output_buffer& out) {
    for (std::size_t i = 0; i < count; ++i) {
        char* p = reserve(out, record_room);
        if (p == nullptr) return false;
        const vm_instruction insn = vm_instruction_from_bytes(records + i * vm_instruction_size);
        char* text = style.offsets ? put_offset(p, first_offset + i * vm_instruction_size) : p;
        const std::size_t length = format_vm_instruction(insn, text);
        if (length == 0) continue;  // no text: no line, not even an offset
        out.used += static_cast<std::size_t>(text - p) + length;
        if (style.decode && vm_is_native_code(insn) &&
            !list_decoded(insn, static_cast<std::size_t>(text - p) + 4, out))
            return false;
    }
    return true;
}

input_result list_stream(int fd, const listing_style& style, output_buffer& out) {
    constexpr std::size_t chunk = 256 * 1024;  // a multiple of the record size
    static_assert(chunk % vm_instruction_size == 0);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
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
