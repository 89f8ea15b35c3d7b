// Lines with offsets only: the library's bulk listing with offsets.
#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include "forms/listing_form.h"

namespace {

bool list_with_offsets(const std::uint8_t* records, std::size_t count, std::uint64_t first_offset,
                       const listing_style&, output_buffer& out) {
    for (;;) {
        // A call may stop short of count when the buffer fills, so its result moves input, offset
        // and count on together: three records listed add 96 to first_offset.
        const vm_records_listed listed = format_vm_records_with_offsets(
            records, count, first_offset, out.data.get() + out.used, out.capacity - out.used);
        out.used += listed.length;
        records += listed.records * vm_instruction_size;
        first_offset += listed.records * vm_instruction_size;
        count -= listed.records;
        // Tested before draining, so the last records' text stays buffered for the caller and a
        // buffer that holds everything is not drained.
        if (count == 0) return true;
        if (!drain(out)) return false;
    }
}

std::size_t offsets_room(const listing_style&) {
    return vm_line_pieces::max_offset_text + vm_listing_max_length;
}

}  // namespace

const listing_form offsets_form = {with_offsets, offsets_room, list_with_offsets};
