// The public one-record functions: the fast path into the caller's buffer
// when its size leaves room for the fast path's stores, else into a line of
// our own and copied, as snprintf would.
#include <vm_listing/listing.h>

#include <cstdio>
#include <cstring>

#include "fast/bulk_loop.h"
#include "text/text_writers.h"

std::size_t format_vm_record(const void* image_at, char* out, std::size_t size) noexcept {
    using namespace vm_listing_detail;
    const auto* image = static_cast<const std::uint8_t*>(image_at);
    if (size >= line_room) {
        const std::size_t length = format_image(image, out);
        out[length] = '\0';
        return length;
    }
    char line[line_room];
    const std::size_t length = format_image(image, line);
    if (size != 0) {
        const std::size_t kept = length < size ? length : size - 1;
        std::memcpy(out, line, kept);
        out[kept] = '\0';
    }
    return length;
}

std::size_t format_vm_instruction(const vm_instruction& insn, char* out,
                                  std::size_t size) noexcept {
    return format_vm_record(&insn, out, size);
}

void print_vm_instruction(const vm_instruction& insn) {
    char line[vm_listing_detail::line_room];
    const std::size_t length =
        vm_listing_detail::format_image(reinterpret_cast<const std::uint8_t*>(&insn), line);
    if (length != 0) std::fwrite(line, 1, length, stdout);
}
