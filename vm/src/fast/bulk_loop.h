// The bulk loop of every build of the fast path: each record by its line
// template, native code by the AVX2 formatter where the build has it, and
// the rest by the row formatter; then fitted into the caller's buffer.
// Compiled once per build (bulk_portable.cpp, bulk_sse2.cpp, bulk_avx2.cpp,
// and listing.cpp for one record); internal linkage, as template_listing.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vm_listing/listing.h>
#include "fast/native_avx2.h"
#include "fast/template_listing.h"
#include "reference/row_formatter.h"
#include "text/sized_listing.h"
#include "text/text_writers.h"

namespace vm_listing_detail {
namespace {

/// Lists one record into `out` (the buffer rule: line_room).
[[gnu::always_inline]] inline std::size_t format_image(const std::uint8_t* image, char* out) {
#if VM_LISTING_SIMD == 2
    // Native code first: this runs mostly for records that a pair left over.
    if (vm_decode_record(image).is_native) return format_native(image, out);
#endif
    const std::size_t length = format_by_template(image, out);
    return length != not_by_template ? length : format_by_row(image, out);
}

/// Lists `count` images back to back into `out` (the buffer rule for count); returns
/// the length. With `Lengths`, each record's line length (0: no line) goes
/// to `lengths`, at no cost to the loop without. The inner loop makes no
/// call, so its constants stay in registers.
template <bool Lengths>
inline std::size_t format_images(const std::uint8_t* images, std::size_t count, char* out,
                                 std::uint8_t* lengths) noexcept {
    char* p = out;
    std::size_t i = 0;
    [[maybe_unused]] auto note = [&](std::size_t at, std::size_t length) {
        if constexpr (Lengths) lengths[at] = static_cast<std::uint8_t>(length);
    };
#if VM_LISTING_SIMD == 2
    // Two records per step while both have templates; a pair that has not,
    // one at a time.
    for (; i + 2 <= count; i += 2) {
        const std::uint8_t* const a = images + i * vm_instruction_size;
        std::size_t first = 0;
        const std::size_t length = format_two_by_template(a, a + vm_instruction_size, p, first);
        if (length != not_by_template) [[likely]] {
            note(i, first);
            note(i + 1, length - first);
            p += length;
            continue;
        }
        const std::size_t length_a = format_image(a, p);
        note(i, length_a);
        p += length_a;
        const std::size_t length_b = format_image(a + vm_instruction_size, p);
        note(i + 1, length_b);
        p += length_b;
    }
    if (i < count) {
        const std::size_t length = format_image(images + i * vm_instruction_size, p);
        note(i, length);
        p += length;
    }
#else
    while (i < count) {
        for (; i < count; ++i) {
            const std::size_t length = format_by_template(images + i * vm_instruction_size, p);
            if (length == not_by_template) break;
            note(i, length);
            p += length;
        }
        if (i == count) break;
        const std::size_t length = format_by_row(images + i * vm_instruction_size, p);
        note(i, length);
        p += length;
        ++i;
    }
#endif
    return static_cast<std::size_t>(p - out);
}

/// format_images fitted into a caller's buffer under the rules of
/// format_vm_records: the body of each bulk build. With `lengths` (not
/// null), each listed record's line length goes there.
[[gnu::always_inline]] inline vm_records_listed list_images_fitted(const std::uint8_t* images,
                                                                   std::size_t count, char* out,
                                                                   std::size_t size,
                                                                   std::uint8_t* lengths) noexcept {
    if (lengths == nullptr) {
        auto list = [](const std::uint8_t* first, std::size_t n, char* at, std::uint8_t*) {
            return format_images<false>(first, n, at, nullptr);
        };
        return list_within(list, images, count, out, size, nullptr);
    }
    auto list = [](const std::uint8_t* first, std::size_t n, char* at, std::uint8_t* to) {
        return format_images<true>(first, n, at, to);
    };
    return list_within(list, images, count, out, size, lengths);
}

}  // namespace
}  // namespace vm_listing_detail
