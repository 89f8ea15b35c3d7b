// The vector filter's builds: which records are possible and which could
// start a run, 32 offsets at a time. The portable one is the reference the
// others are held to; VM_LISTING_FORCE_BUILD names one, as it does the
// listing's ("portable", "avx2"; any other name: the portable one).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "scan/model.h"

namespace vm_scan_detail {

group_masks possible_group_portable(const std::uint8_t* g, const block_model& m, bool checked,
                                    unsigned before, std::int8_t* weights) noexcept {
    group_masks masks{0, 0};
    for (unsigned i = 0; i < phase_count; ++i) {
        weights[i] = no_record;
        if (!possible(g + i)) continue;
        masks.possible |= std::uint32_t{1} << i;
        const int bound = own_evidence_bound(g + i, m, checked, before);
        weights[i] = static_cast<std::int8_t>(std::max(bound, 0));
        if (bound >= opening_bits) masks.promising |= std::uint32_t{1} << i;
    }
    return masks;
}

namespace {

bool always() noexcept {
    return true;
}

#if defined(VM_LISTING_HAVE_AVX2_BUILD)
bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

struct filter_build {
    const char* name;  // as VM_LISTING_FORCE_BUILD names it
    possible_group_fn filter;
    bool (*runs_here)() noexcept;
};

// In priority order, best last; the portable one is the reference.
const filter_build filter_builds[] = {
    {"portable", possible_group_portable, always},
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    {"avx2", possible_group_avx2, has_avx2},
#endif
};

}  // namespace

possible_group_fn choose_possible_group() noexcept {
    const std::size_t count = sizeof filter_builds / sizeof filter_builds[0];
    if (const char* forced = std::getenv("VM_LISTING_FORCE_BUILD"); forced != nullptr) {
        for (std::size_t i = 0; i < count; ++i)
            if (std::strcmp(forced, filter_builds[i].name) == 0 && filter_builds[i].runs_here())
                return filter_builds[i].filter;
        return possible_group_portable;  // a listing build the filter has no twin of
    }
    for (std::size_t i = count; i-- > 0;)
        if (filter_builds[i].runs_here()) return filter_builds[i].filter;
    return possible_group_portable;
}

}  // namespace vm_scan_detail
