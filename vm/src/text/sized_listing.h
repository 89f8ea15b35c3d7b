// Fitting a bulk listing into the caller's buffer: whole lines only, never at
// or past its size, then a NUL (the rules of format_vm_records), whichever
// loop lists the records. Internal to the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vm_listing/listing.h>
#include "text/text_writers.h"

namespace vm_listing_detail {
namespace {

/// Lists with `list(images, n, out, lengths)`, a loop under the buffer rule
/// ((n - 1) * vm_listing_max_length + line_room) that returns the length it
/// wrote and, when `lengths` is not null, puts each record's line length
/// there (0 for a record without a line).
template <typename List>
[[gnu::always_inline]] inline vm_records_listed list_within(const List& list,
                                                            const std::uint8_t* images,
                                                            std::size_t count, char* out,
                                                            std::size_t size,
                                                            std::uint8_t* lengths) noexcept {
    std::size_t done = 0, length = 0;
    // In place, as many records as the rest of the buffer holds at their
    // longest; lines are mostly much shorter, so this takes a few rounds.
    while (done < count && size - length >= line_room) {
        std::size_t batch = (size - length - line_room) / vm_listing_max_length + 1;
        if (batch > count - done) batch = count - done;
        length += list(images + done * vm_instruction_size, batch, out + length,
                       lengths != nullptr ? lengths + done : nullptr);
        done += batch;
    }
    // The last lines, each through a line of its own, while it fits whole with
    // the NUL after it.
    for (; done < count; ++done) {
        char line[line_room];
        const std::size_t n = list(images + done * vm_instruction_size, 1, line,
                                   lengths != nullptr ? lengths + done : nullptr);
        if (n >= size - length) break;
        std::memcpy(out + length, line, n);
        length += n;
    }
    if (size != 0) out[length] = '\0';
    return {done, length};
}

}  // namespace
}  // namespace vm_listing_detail
