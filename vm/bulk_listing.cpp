// The public bulk listing: chooses the build of the bulk loop for this
// processor and fits its output into the caller's buffer. In a file of its
// own, so that a program that lists one record at a time links none of it,
// neither the builds nor the processor check.
#include <cstring>

#include "listing.h"
#include "listing_variants.h"
#include "row_formatter.h"
#include "text_writers.h"

namespace vm_listing_detail {
namespace {

bool always() noexcept {
    return true;
}

#if defined(VM_LISTING_HAVE_AVX2_BUILD)
// Asked on every call, not kept in a static: a guarded static would need the
// C++ runtime. Before the processor check's own constructor has run, the
// answer is "no", and the generic build lists the same text.
bool has_avx2() noexcept {
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

const bulk_build bulk_builds[] = {
    {"row", list_images_by_row, always},
    {"portable", list_images_portable, always},
#if defined(VM_LISTING_HAVE_GENERIC_BUILD)
    {"generic", list_images_generic, always},
#endif
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    {"avx2", list_images_avx2, has_avx2},
#endif
};
const std::size_t bulk_build_count = sizeof bulk_builds / sizeof bulk_builds[0];

list_images_fn chosen_bulk_build() noexcept {
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    if (has_avx2()) return list_images_avx2;
#endif
#if defined(VM_LISTING_HAVE_GENERIC_BUILD)
    return list_images_generic;
#else
    return list_images_portable;
#endif
}

}  // namespace vm_listing_detail

vm_records_listed format_vm_records(const void* images, std::size_t count, char* out,
                                    std::size_t size) noexcept {
    return vm_listing_detail::chosen_bulk_build()(static_cast<const std::uint8_t*>(images), count,
                                                  out, size);
}

vm_records_listed format_vm_records_with_offsets(const void* images, std::size_t count,
                                                 std::uint64_t first_offset, char* out,
                                                 std::size_t size) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* image = static_cast<const std::uint8_t*>(images);
    std::size_t done = 0, length = 0;
    for (; done < count; ++done) {
        char line[16 + 2 + vm_listing_detail::line_room];
        const std::uint64_t offset = first_offset + done * vm_instruction_size;
        int width = 8;  // more digits only past 4 GiB, so that offsets stay exact
        while (width < 16 && offset >> (4 * width) != 0)
            ++width;
        char* p = line;
        for (int i = width - 1; i >= 0; --i)
            *p++ = digits[offset >> (4 * i) & 15];
        *p++ = ':';
        *p++ = ' ';
        const std::size_t text =
            format_vm_record(image + done * vm_instruction_size, p, vm_listing_detail::line_room);
        if (text == 0) continue;  // no text: no line, not even an offset
        const auto n = static_cast<std::size_t>(p - line) + text;
        if (n >= size - length) break;
        std::memcpy(out + length, line, n);
        length += n;
    }
    if (size != 0) out[length] = '\0';
    return {done, length};
}
