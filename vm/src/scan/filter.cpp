// The vector filter's builds: which records are possible and which could
// start a run, 32 offsets at a time. The portable one is the reference the
// others are held to; VM_LISTING_FORCE_BUILD names one, as it does the
// listing's ("portable", "avx2"; any other name: the portable one).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scan/model.h"

namespace vm_scan_detail {

group_masks possible_group_portable(const std::uint8_t* g, const block_model& m, bool checked,
                                    unsigned before, std::uint32_t possible_before,
                                    std::int8_t* weights) noexcept {
    group_masks masks{0, 0};
    for (unsigned i = 0; i < phase_count; ++i) {
        weights[i] = no_record;
        if (!possible(g + i)) continue;
        masks.possible |= std::uint32_t{1} << i;
        const int bound = own_evidence_bound(g + i, m, checked, before, possible_before >> i & 1);
        weights[i] = static_cast<std::int8_t>(std::max(bound, 0));
        if (bound >= opening_bits) masks.promising |= std::uint32_t{1} << i;
    }
    return masks;
}

void reach_portable(const std::int8_t (*weights)[phase_count], std::size_t n,
                    std::uint8_t need_records, std::uint8_t need_bits,
                    std::uint32_t* promising) noexcept {
    // What each phase still lacks, from the group on to its next reset.
    std::uint8_t records_left[phase_count] = {}, bits_left[phase_count] = {};
    // Bytes, so that the compiler makes a few vector operations of a group.
    for (std::size_t k = n; k-- > 0;) {
        std::uint8_t reaches[phase_count];
        for (unsigned i = 0; i < phase_count; ++i) {
            const auto w = static_cast<std::uint8_t>(weights[k][i]);
            const std::uint8_t r = records_left[i], b = bits_left[i];
            const bool reset = w == static_cast<std::uint8_t>(no_record);
            records_left[i] = reset ? need_records : static_cast<std::uint8_t>(r > 0 ? r - 1 : 0);
            bits_left[i] = reset ? need_bits : static_cast<std::uint8_t>(b > w ? b - w : 0);
            reaches[i] = (records_left[i] | bits_left[i]) == 0;
        }
        std::uint32_t mask = 0;
        for (unsigned i = 0; i < phase_count; i += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, reaches + i, 8);
            if constexpr (std::endian::native == std::endian::big) eight = __builtin_bswap64(eight);
            // Each byte's low bit to one bit of the top byte (little-endian lanes).
            mask |= static_cast<std::uint32_t>((eight * 0x0102040810204080ull) >> 56) << i;
        }
        promising[k] &= mask;
    }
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
    reach_fn reach;
    bool (*runs_here)() noexcept;
};

// In priority order, best last; the portable one is the reference.
const filter_build filter_builds[] = {
    {"portable", possible_group_portable, reach_portable, always},
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    {"avx2", possible_group_avx2, reach_avx2, has_avx2},
#endif
};

const filter_build& chosen_build() noexcept {
    const std::size_t count = sizeof filter_builds / sizeof filter_builds[0];
    if (const char* forced = std::getenv("VM_LISTING_FORCE_BUILD"); forced != nullptr) {
        for (std::size_t i = 0; i < count; ++i)
            if (std::strcmp(forced, filter_builds[i].name) == 0 && filter_builds[i].runs_here())
                return filter_builds[i];
        return filter_builds[0];  // a listing build the filter has no twin of
    }
    for (std::size_t i = count; i-- > 0;)
        if (filter_builds[i].runs_here()) return filter_builds[i];
    return filter_builds[0];
}

}  // namespace

possible_group_fn choose_possible_group() noexcept {
    return chosen_build().filter;
}

reach_fn choose_reach() noexcept {
    return chosen_build().reach;
}

}  // namespace vm_scan_detail
