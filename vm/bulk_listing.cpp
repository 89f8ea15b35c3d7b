// The public bulk listing: chooses the build of the bulk loop for this
// processor and fits its output into the caller's buffer. In a file of its
// own, so that a program that lists one record at a time links none of it,
// neither the builds nor the processor check.
#include <cstring>

#include "line_pieces.h"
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
    // The texts of up to `batch` records at a time from the bulk listing, each
    // line then put after its offset, in fixed-size copies while the buffer
    // has room to spare: a third of the instructions of listing the records
    // one by one (bench/disasm_vs_baseline.sh, -o).
    constexpr std::size_t batch = 256, slack = 32;
    char texts[batch * vm_listing_max_length + vm_listing_line_size + slack];
    const auto* image = static_cast<const std::uint8_t*>(images);
    const vm_listing_detail::list_images_fn list = vm_listing_detail::chosen_bulk_build();
    std::size_t done = 0, length = 0;
    while (done < count) {
        const std::size_t n = count - done < batch ? count - done : batch;
        list(image + done * vm_instruction_size, n, texts, sizeof texts - slack);  // takes all n
        const char* text = texts;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* record = image + (done + i) * vm_instruction_size;
            if (!vm_listing_detail::has_listed_text(record))
                continue;  // no text: no line, not even an offset
            const std::size_t line =
                vm_listing_detail::listed_line_length(text) + 1;  // with its end
            const std::uint64_t offset = first_offset + (done + i) * vm_instruction_size;
            if (size - length >=
                vm_listing_detail::max_offset_text + vm_listing_line_size + slack) {
                // Room to spare: whole blocks, what runs past the line is
                // overwritten by the next one.
                char* const at = vm_listing_detail::put_offset_text(out + length, offset);
                for (std::size_t k = 0; k < line; k += slack)
                    std::memcpy(at + k, text + k, slack);
                length = static_cast<std::size_t>(at - out) + line;
            } else {
                char prefix[vm_listing_detail::max_offset_text];
                const auto width = static_cast<std::size_t>(
                    vm_listing_detail::put_offset_text(prefix, offset) - prefix);
                if (width + line >= size - length) {
                    if (size != 0) out[length] = '\0';
                    return {done + i, length};
                }
                std::memcpy(out + length, prefix, width);
                std::memcpy(out + length + width, text, line);
                length += width + line;
            }
            text += line;
        }
        done += n;
    }
    if (size != 0) out[length] = '\0';
    return {done, length};
}
