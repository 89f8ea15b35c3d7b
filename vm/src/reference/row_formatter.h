// The row formatter: the plain reference implementation of the operation
// table. It walks a record's row (compiled_rows.h) piece by piece and can
// list every record; the fast path (template_listing.h) leaves to it what its
// templates cannot list, and the tests hold every fast build against it.
// Internal to the listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vm_listing/listing.h>

namespace vm_listing_detail {

/// Writes the text of the record image at `image` to `out` under the buffer
/// rule (text_writers.h: line_room) and returns its length.
std::size_t format_by_row(const std::uint8_t* image, char* out) noexcept;

/// Lists `count` images lying back to back at `images` with format_by_row
/// under the rules of format_vm_records (listing.h); each listed record's
/// line length goes to `lengths` unless it is null.
vm_records_listed list_images_by_row(const std::uint8_t* images, std::size_t count, char* out,
                                     std::size_t size, std::uint8_t* lengths) noexcept;

}  // namespace vm_listing_detail
