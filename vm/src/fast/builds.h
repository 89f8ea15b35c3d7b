// The builds of the bulk loop that the library holds, each under a name of
// its own, so that the tests and the fuzz target can list the same images
// with every build and compare. The builds and what each compiles are in the
// table at the top of template_listing.h. Internal to the listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vm_listing/listing.h>

namespace vm_listing_detail {

/// Lists `count` images back to back into `out` under the rules of
/// format_vm_records (listing.h): whole lines, within `size`, then a NUL;
/// with `lengths` not null, each listed record's line length there.
using list_images_fn = vm_records_listed (*)(const std::uint8_t* images, std::size_t count,
                                             char* out, std::size_t size,
                                             std::uint8_t* lengths) noexcept;

/// The fast path with no hand-written SIMD (bulk_portable.cpp).
vm_records_listed list_images_portable(const std::uint8_t* images, std::size_t count, char* out,
                                       std::size_t size, std::uint8_t* lengths) noexcept;
/// The fast path for SSE2 (bulk_sse2.cpp); x86-64 only, not in a
/// VM_LISTING_PORTABLE build.
vm_records_listed list_images_sse2(const std::uint8_t* images, std::size_t count, char* out,
                                   std::size_t size, std::uint8_t* lengths) noexcept;
/// The fast path for AVX2 (bulk_avx2.cpp); x86-64 only, not in a
/// VM_LISTING_PORTABLE build.
vm_records_listed list_images_avx2(const std::uint8_t* images, std::size_t count, char* out,
                                   std::size_t size, std::uint8_t* lengths) noexcept;

struct bulk_build {
    const char* name;  ///< as VM_LISTING_FORCE_BUILD names it
    list_images_fn list;
    bool (*runs_here)() noexcept;  ///< whether this processor can run it
};

/// Every build in this library in priority order, the row formatter's
/// reference loop (row_formatter.h) first and the best last. Defined in
/// bulk_listing.cpp.
extern const bulk_build bulk_builds[];
extern const std::size_t bulk_build_count;

/// The build for this processor: the best it runs, or the one that the
/// environment variable VM_LISTING_FORCE_BUILD names ("row", "portable",
/// "sse2", "avx2") when this processor runs it.
list_images_fn choose_bulk_build() noexcept;

/// The build that format_vm_records uses: choose_bulk_build's at the first
/// bulk call, kept.
list_images_fn chosen_bulk_build() noexcept;

}  // namespace vm_listing_detail
