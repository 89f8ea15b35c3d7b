// The bulk loop as the compiler's baseline flags build it: SSE2 on x86-64.
#include "listing_variants.h"
#include "template_listing.h"

vm_records_listed vm_listing_detail::list_images_generic(const std::uint8_t* images,
                                                         std::size_t count, char* out,
                                                         std::size_t size) noexcept {
    return list_images_fitted(images, count, out, size);
}
