// The layout of a piece's summary (pieces.cpp): a head naming the layout,
// the options and the piece, then each part's head, its runs and its kept
// scores, all after the head under one checksum. This build's own bytes,
// not a format for others. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vm_listing/vm_listing.h>
#include "scan/parts.h"

namespace vm_scan_detail {

static_assert(VM_LISTING_SCAN_PIECE_ALIGN == part_size, "a piece is whole parts");

inline constexpr char summary_magic[8] = {'v', 'm', 's', 'c', 'a', 'n', 'p', 2};

/// What a summary's layout depends on; another build's is refused.
inline constexpr std::uint64_t layout_tag =
    std::uint64_t{sizeof(phase_state)} << 48 | std::uint64_t{sizeof(candidate)} << 32 |
    std::uint64_t{phase_count} << 16 | std::uint64_t{VM_LISTING_VERSION_MAJOR} << 8 |
    std::uint64_t{VM_LISTING_VERSION_MINOR};

struct summary_head {
    char magic[8];
    std::uint64_t layout, size, begin, end, parts, min_records;
    double min_units;
    std::uint64_t checked;   // 1: scored with a native check
    std::uint64_t checksum;  // of every byte after the head
};

struct part_head {
    std::uint64_t begin, end, scanned_to;
    std::uint32_t end_open, synced, flags, unused;
    std::uint32_t taken_relative, taken_closed, relative_open, unused2;
    phase_state end_state[phase_count];
    relative_close relative_end[phase_count];
    std::uint64_t found;
    std::uint64_t logged[phase_count];
};

inline constexpr std::uint32_t read_failed_flag = 1, out_of_memory_flag = 2, log_full_flag = 4;

/// FNV-1a, 64 bits: it finds damage, not forgery (a summary comes from
/// this library on a machine of the caller's).
inline std::uint64_t checksum_of(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

}  // namespace vm_scan_detail
