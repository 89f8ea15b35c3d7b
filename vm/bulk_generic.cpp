// The bulk loop as the compiler's baseline flags build it: SSE2 on x86-64.
#include "listing_variants.h"
#include "sized_listing.h"
#include "template_listing.h"

vm_records_listed vm_listing_detail::list_images_generic(const std::uint8_t* images,
                                                         std::size_t count, char* out,
                                                         std::size_t size) noexcept {
    return list_within(
        [](const std::uint8_t* i, std::size_t n, char* o) { return format_images(i, n, o); },
        images, count, out, size);
}
