// The bulk loop with no hand-written SIMD: the portable C++ branches of the
// fast path, on every processor.
#ifndef VM_LISTING_NO_SIMD
#define VM_LISTING_NO_SIMD
#endif
#include "fast/builds.h"
#include "fast/bulk_loop.h"

static_assert(VM_LISTING_SIMD == 0);

vm_records_listed vm_listing_detail::list_images_portable(const std::uint8_t* images,
                                                          std::size_t count, char* out,
                                                          std::size_t size,
                                                          std::uint8_t* lengths) noexcept {
    return list_images_fitted(images, count, out, size, lengths);
}
