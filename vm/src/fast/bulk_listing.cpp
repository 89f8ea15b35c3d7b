// The public bulk listing: chooses the build of the bulk loop for this
// processor and fits its output into the caller's buffer. In a file of its
// own, so that a program that lists one record at a time links none of it,
// neither the builds nor the processor check.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <vm_listing/listing.h>
#include "fast/builds.h"
#include "reference/row_formatter.h"
#include "text/line_piece_writers.h"
#include "text/text_writers.h"

namespace vm_listing_detail {
namespace {

bool always() noexcept {
    return true;
}

#if defined(VM_LISTING_HAVE_AVX2_BUILD)
bool has_avx2() noexcept {
    __builtin_cpu_init();  // its own constructor may not have run yet
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

// In priority order, best last; the row formatter's loop is the reference.
const bulk_build bulk_builds[] = {
    {"row", list_images_by_row, always},         // the row formatter, a record at a time
    {"portable", list_images_portable, always},  // line templates in plain C++
#if defined(VM_LISTING_HAVE_SSE2_BUILD)
    {"sse2", list_images_sse2, always},  // hex digits and line ends in SSE2
#endif
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    {"avx2", list_images_avx2, has_avx2},  // byte shuffles, two records a step
#endif
};
const std::size_t bulk_build_count = sizeof bulk_builds / sizeof bulk_builds[0];

// The best build this processor runs, unless VM_LISTING_FORCE_BUILD names
// another that it runs (for tests and benchmarks, as simdjson's
// SIMDJSON_FORCE_IMPLEMENTATION does).
list_images_fn choose_bulk_build() noexcept {
    if (const char* forced = std::getenv("VM_LISTING_FORCE_BUILD"); forced != nullptr)
        for (std::size_t i = 0; i < bulk_build_count; ++i)
            if (std::strcmp(forced, bulk_builds[i].name) == 0 && bulk_builds[i].runs_here())
                return bulk_builds[i].list;
    for (std::size_t i = bulk_build_count; i-- > 1;)
        if (bulk_builds[i].runs_here()) return bulk_builds[i].list;
    return list_images_portable;
}

namespace {

// Chosen once: reading the environment on every call showed in the
// instructions a record (bench/disasm_vs_baseline.sh). Constant-initialized,
// so it needs no guard (nor the C++ runtime that a guarded static would).
std::atomic<list_images_fn> chosen{nullptr};

}  // namespace

list_images_fn chosen_bulk_build() noexcept {
    list_images_fn list = chosen.load(std::memory_order_relaxed);
    if (list == nullptr) {
        list = choose_bulk_build();
        chosen.store(list, std::memory_order_relaxed);
    }
    return list;
}

}  // namespace vm_listing_detail

vm_records_listed format_vm_records(const void* images, std::size_t count, char* out,
                                    std::size_t size) noexcept {
    return vm_listing_detail::chosen_bulk_build()(static_cast<const std::uint8_t*>(images), count,
                                                  out, size, nullptr);
}

vm_records_listed format_vm_records_lines(const void* images, std::size_t count, char* out,
                                          std::size_t size, std::uint8_t* line_lengths) noexcept {
    return vm_listing_detail::chosen_bulk_build()(static_cast<const std::uint8_t*>(images), count,
                                                  out, size, line_lengths);
}

vm_records_listed format_vm_records_with_offsets(const void* images, std::size_t count,
                                                 std::uint64_t first_offset, char* out,
                                                 std::size_t size) noexcept {
    // The texts of up to `batch` records at a time from the bulk listing, each
    // line then put after its offset, in fixed-size copies while the buffer
    // has room to spare: a third of the instructions of listing the records
    // one by one (bench/disasm_vs_baseline.sh, -o).
    // The records are copied first and listed from the copy: memory that
    // changes under the call (a mapping another process writes) is read once.
    constexpr std::size_t batch = 256, slack = 32;
    char texts[batch * vm_listing_max_length + vm_listing_line_size + slack];
    std::uint8_t copied[batch * vm_instruction_size];
    std::uint8_t lines[batch];
    const auto* image = static_cast<const std::uint8_t*>(images);
    const vm_listing_detail::list_images_fn list = vm_listing_detail::chosen_bulk_build();
    std::size_t done = 0, length = 0;
    while (done < count) {
        const std::size_t n = count - done < batch ? count - done : batch;
        std::memcpy(copied, image + done * vm_instruction_size, n * vm_instruction_size);
        list(copied, n, texts, sizeof texts - slack, lines);  // takes all n
        const char* text = texts;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t line = lines[i];  // with its end
            if (line == 0) continue;            // no text: no line, not even an offset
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
