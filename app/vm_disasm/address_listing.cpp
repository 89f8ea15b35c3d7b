#include "address_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <vm_listing/vm_instruction.h>
#include "common/parallel_input.h"

std::optional<std::uint64_t> address_start(const elf_layout& layout,
                                           std::optional<std::uint64_t> start, std::string& why) {
    for (const elf_segment& s : layout.segments()) {
        if (!start) return s.begin;
        if (*start >= s.address && *start - s.address < s.end - s.begin)
            return s.begin + (*start - s.address);
    }
    char text[96];
    if (start)
        std::snprintf(text, sizeof text, "no PT_LOAD segment maps address 0x%08llx",
                      static_cast<unsigned long long>(*start));
    else
        std::snprintf(text, sizeof text, "no PT_LOAD segment maps any of its bytes");
    why = text;
    return std::nullopt;
}

input_result list_by_address(int fd, const elf_layout& layout, std::uint64_t from,
                             std::uint64_t count, const listing_style& style, output_buffer& out) {
    constexpr std::size_t piece = 32768;  // records, 1 MiB a read
    std::vector<std::uint8_t> bytes(piece * vm_instruction_size);
    input_result result;
    std::uint64_t at = from;
    for (const elf_segment& s : layout.segments()) {
        if (s.end <= at) continue;
        // Segments that share bytes list them once, at the first one's addresses.
        std::uint64_t offset = std::max(at, s.begin);
        while (count > 0 && s.end - offset >= vm_instruction_size) {
            const std::uint64_t n =
                std::min<std::uint64_t>({piece, count, (s.end - offset) / vm_instruction_size});
            const std::size_t want = static_cast<std::size_t>(n * vm_instruction_size);
            int error = 0;
            const std::size_t got = read_at(fd, bytes.data(), want, offset, error);
            const std::size_t whole = got / vm_instruction_size;
            if (whole > 0 &&
                !list_records(bytes.data(), whole, s.address + (offset - s.begin), style, out)) {
                result.output_failed = true;
                return result;
            }
            offset += whole * vm_instruction_size;
            count -= whole;
            result.length = offset;
            if (got < want) {
                // The file is shorter than its headers said when they were read.
                result.read_error = error != 0 ? error : EIO;
                return result;
            }
        }
        at = offset;
        if (count == 0) break;
    }
    return result;
}
