#include "scan/parts.h"

#include <algorithm>

namespace vm_scan_detail {

void scan_part(part_job& job, const phase_scanner* before) {
    phase_scanner phases;
    phases.config = job.config;
    phases.out = &job.found;
    phases.start(before != nullptr || job.begin == 0);
    if (before != nullptr) {
        std::memcpy(phases.phases, before->phases, sizeof phases.phases);
        phases.open = before->open;
    }
    job.knew_before = before != nullptr;
    phases.logs = job.logs;
    job.taken = {};
    phases.taking = &job.taken;
    phases.log_room = log_entries;
    block_models models;
    std::uint8_t* const buffer = job.buffer;
    job.scanned_to = job.begin;
    for (std::uint64_t block = job.begin; block < job.end;) {
        const std::uint64_t block_end =
            block + std::min<std::uint64_t>(block_size, job.end - block);
        const std::uint64_t lo = block >= bytes_before ? block - bytes_before : 0;
        const std::uint64_t hi =
            block_end + std::min<std::uint64_t>(bytes_after, job.size - block_end);
        const std::size_t want = static_cast<std::size_t>(hi - lo);
        if (job.read(job.read_context, lo, buffer, want) != want) {
            job.read_failed = true;
            break;
        }
        std::memset(buffer + want, 0, bytes_after);
        models_of(buffer + (block - lo), static_cast<std::size_t>(block_end - block), models);
        scan_with_models(phases, buffer, lo, lo, hi, block, block_end, block, models);
        if (phases.out_of_memory || phases.log_full) break;
        job.scanned_to = block = block_end;
    }
    std::memcpy(job.end_state, phases.phases, sizeof job.end_state);
    job.end_open = phases.open;
    job.synced = ~phases.unsynced;
    job.relative_open = phases.relative;
    job.out_of_memory = phases.out_of_memory;
    job.log_full = phases.log_full;
}

}  // namespace vm_scan_detail
