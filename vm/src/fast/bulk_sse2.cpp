// The bulk loop in SSE2, x86-64's baseline: every x86-64 processor runs it.
#include "fast/builds.h"
#include "fast/bulk_loop.h"

static_assert(VM_LISTING_SIMD >= 1, "bulk_sse2.cpp is built for SSE2");

vm_records_listed vm_listing_detail::list_images_sse2(const std::uint8_t* images, std::size_t count,
                                                      char* out, std::size_t size,
                                                      std::uint8_t* lengths) noexcept {
    return list_images_fitted(images, count, out, size, lengths);
}
