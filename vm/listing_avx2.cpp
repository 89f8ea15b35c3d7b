// The bulk listing compiled for AVX2 (the same source as the generic build,
// template_listing.h, which then uses byte shuffles and 32-byte moves).
// listing_bulk.cpp calls it only on processors that have AVX2.
#include "template_listing.h"

#if !defined(__AVX2__)
#error "listing_avx2.cpp is compiled with -mavx2"
#endif

std::size_t vm_listing_detail::format_images_avx2(const std::uint8_t* images, std::size_t count,
                                                  char* out) noexcept {
    return format_images(images, count, out);
}
