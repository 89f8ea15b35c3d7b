// The bulk listing, in a file of its own: a program that lists one record
// at a time links none of it, neither the AVX2 build nor the processor
// check that chooses it.
#include "listing.h"
#include "template_listing.h"

std::size_t format_vm_records(const void* images, std::size_t count, char* out) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(images);
#if defined(VM_LISTING_AVX2_PATH)
    // Asked on every call, not kept in a static: a guarded static would need
    // the C++ runtime. Before the processor check's own constructor has run,
    // the answer is "no", and the generic build lists the same text.
    if (__builtin_cpu_supports("avx2"))
        return vm_listing_detail::format_images_avx2(bytes, count, out);
#endif
    return vm_listing_detail::format_images(bytes, count, out);
}
