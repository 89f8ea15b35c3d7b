// The bulk loop compiled with -mavx2 (byte shuffles and 32-byte moves);
// chosen at run time only on processors that have AVX2.
#include "fast/builds.h"
#include "fast/bulk_loop.h"

static_assert(VM_LISTING_SIMD == 2, "bulk_avx2.cpp is compiled with -mavx2");

vm_records_listed vm_listing_detail::list_images_avx2(const std::uint8_t* images, std::size_t count,
                                                      char* out, std::size_t size,
                                                      std::uint8_t* lengths) noexcept {
    return list_images_fitted(images, count, out, size, lengths);
}
