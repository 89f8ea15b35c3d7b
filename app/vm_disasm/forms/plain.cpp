// The plain listing: the library's bulk listing, straight into the output.
#include <vm_listing/listing.h>
#include "forms/listing_form.h"

namespace {

// At each step as many records as surely fit in the rest of the buffer at
// their longest, which the library lists in place in one go; the buffer is
// written out when a quarter of it is left. Filling its last bytes instead
// takes many small steps and lines one at a time, which cost more
// instructions a record (bench/disasm_vs_baseline.sh).
bool list_plain(const std::uint8_t* records, std::size_t count, std::uint64_t, const listing_style&,
                output_buffer& out) {
    return list_plain_records(records, count, out);
}

std::size_t plain_room(const listing_style&) {
    return vm_listing_max_length;
}

}  // namespace

bool list_plain_records(const std::uint8_t* records, std::size_t count, output_buffer& out) {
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

const listing_form plain_form = {0, plain_room, list_plain};
