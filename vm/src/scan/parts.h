// A file cut into parts, each scanned alone, without what comes before it,
// and taken in order by one carrier that runs the phases' state through
// them: the scanner on threads (threads.cpp) and a scan cut across
// processes or machines (pieces.cpp) share it. Internal to the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <vm_listing/vm_listing.h>
#include "scan/runs.h"

namespace vm_scan_detail {

/// Parts of this many blocks, small enough to share out evenly.
inline constexpr std::uint64_t part_blocks = 8;
inline constexpr std::uint64_t part_size = part_blocks * block_size;
/// The scores a part keeps for its phases before they are taken up: a
/// quarter of a phase's worth (128 KiB). A phase is taken up at a reset,
/// once its records have gained or lost more than a run may drop, and most
/// are within a few hundred records, VM code from end to end too. Beyond it
/// (records that neither gain nor lose for that long, at most phases) the
/// calling thread scans the part again itself, knowing the state before:
/// twice the reading, on one thread, but never more.
inline constexpr std::size_t log_entries = part_size / vm_instruction_size / 4;

struct part_job {
    const settings* config;
    vm_listing_scan_reader read;
    void* read_context;
    std::uint64_t size, begin, end;
    growing<candidate> found;
    phase_log logs[phase_count];
    phase_state end_state[phase_count];  // the phases where the scan stopped
    std::uint32_t end_open = 0, synced = 0;
    taking_up taken;                  // how phases were taken up other than at a reset
    std::uint32_t relative_open = 0;  // phases still in the run they came in with
    std::uint64_t scanned_to = 0;     // bytes scanned, from begin: less after a failed read
    bool read_failed = false, out_of_memory = false, log_full = false;
    bool knew_before = false;        // scanned from the phases' state before it: nothing kept
    std::uint8_t* buffer = nullptr;  // part_buffer_size bytes

    /// Readies the job for the part at `at` of a source of `source_size` bytes.
    void prepare(const settings* with, vm_listing_scan_reader reader, void* context,
                 std::uint64_t source_size, std::uint64_t at) {
        config = with;
        read = reader;
        read_context = context;
        size = source_size;
        begin = at;
        end = at + std::min(part_size, source_size - at);
        found.count = 0;
        for (phase_log& log : logs)
            log.entries.count = 0;
        taken.relative = taken.closed = relative_open = 0;
        read_failed = out_of_memory = log_full = knew_before = false;
    }
};

/// A part's buffer: the part's block with the bytes read before and after it.
inline constexpr std::size_t part_buffer_size = bytes_before + block_size + 2 * bytes_after;

/// Scans the part's records. With `before`, the phases' state at the part's
/// start, as one thread has it; without, each phase is taken up at its first
/// reset in the part and what comes before it is kept in the logs.
void scan_part(part_job& job, const phase_scanner* before);

/// The phases as one thread has them, carried from part to part by the
/// calling thread.
struct carried_phases {
    phase_scanner flow;
    growing<candidate> found;

    explicit carried_phases(const settings* config) {
        flow.config = config;
        flow.out = &found;
        flow.start(true);
    }

    /// Runs the phases through a part: where it was scanned from them, its
    /// state as it ends; else each phase's kept scores, then, where it was
    /// taken up, the worker's state. False, with nothing changed, where the
    /// worker's state does not follow from the phases' (a phase it took up
    /// in the run it came in with is not in such a run, or one it took up
    /// closed is in a run): the part is to be scanned from them.
    bool take(const part_job& job) {
        if (job.knew_before) {
            std::memcpy(flow.phases, job.end_state, sizeof flow.phases);
            flow.open = job.end_open;
            return true;
        }
        phase_state before[phase_count];
        std::memcpy(before, flow.phases, sizeof before);
        const std::uint32_t open_before = flow.open;
        const std::size_t found_before = found.count;
        for (unsigned i = 0; i < phase_count; ++i) {
            const phase_log& log = job.logs[i];
            for (std::size_t j = 0; j < log.entries.count; ++j) {
                const std::int32_t e = log.entries.items[j];
                flow.apply(i, job.begin + i + vm_instruction_size * j, logged_result(e),
                           logged_lead(e));
            }
            const std::uint32_t bit = std::uint32_t{1} << i;
            if (!(job.synced & bit)) continue;
            if (job.taken.relative & bit) {
                // Open, at its best, and past its dip: it ends where the worker's did.
                const phase_state& s = flow.phases[i];
                if (!(flow.open & bit) || s.sum != s.best ||
                    s.best < flow.config->drop_units - start_dip) {
                    std::memcpy(flow.phases, before, sizeof before);
                    flow.open = open_before;
                    found.count = found_before;
                    return false;
                }
                const bool still = (job.relative_open & bit) != 0;
                flow.phases[i] = joined(s, still ? job.end_state[i] : job.taken.ended[i].state);
                if (still) continue;
                flow.close(i);
            } else if (job.taken.closed & bit) {
                if (flow.open & bit) {
                    std::memcpy(flow.phases, before, sizeof before);
                    flow.open = open_before;
                    found.count = found_before;
                    return false;
                }
            } else {
                flow.close(i);  // at its reset
            }
            flow.phases[i] = job.end_state[i];
            flow.open = (flow.open & ~bit) | (job.end_open & bit);
        }
        return true;
    }

    /// The run `s`, at its best, gone on by the relative run `r`.
    static phase_state joined(const phase_state& s, const phase_state& r) {
        return {s.sum + r.sum,       s.sum + r.best,           s.start, r.best_end,
                s.native + r.native, s.native + r.native_best, r.end,   s.native + r.native_end};
    }
};

/// Takes the parts in order: runs the phases through each, resolves the
/// runs and reports those decided to `found`. `status` says how it ended.
struct part_taker {
    resolver runs;
    carried_phases carried;
    vm_listing_scan_found found;
    void* found_context;
    int status = VM_LISTING_SCAN_OK;

    part_taker(const settings* config, vm_listing_scan_found to, void* context)
        : carried(config), found(to), found_context(context) {
        runs.min_records = config->min_records;
    }

    /// Takes the next part of a source of `size` bytes (scanned alone, or
    /// from the carried state); false, with nothing taken, where it is to be
    /// scanned from the carried state (carried_phases::take).
    bool take(part_job& job, std::uint64_t size) {
        if (!carried.take(job)) return false;
        keep(job.found);
        if (job.out_of_memory || carried.flow.out_of_memory) status = VM_LISTING_SCAN_NO_MEMORY;
        std::uint64_t horizon = job.end;
        if (job.read_failed) {
            // What lies wholly before the failure is reported.
            status = VM_LISTING_SCAN_READ_FAILED;
            horizon = job.scanned_to;
        } else if (job.end >= size) {
            carried.flow.close_all();
            horizon = no_end;
        }
        keep(carried.found);
        if (status != VM_LISTING_SCAN_NO_MEMORY) {
            const int emitted =
                runs.flush(carried.flow.oldest_open(horizon), [&](const vm_listing_scan_run& run) {
                    return found(found_context, &run, nullptr) != 0 ? VM_LISTING_SCAN_STOPPED
                                                                    : VM_LISTING_SCAN_OK;
                });
            if (status == VM_LISTING_SCAN_OK) status = emitted;
        }
        return true;
    }

  private:
    void keep(growing<candidate>& from) {
        for (std::size_t i = 0; i < from.count && status != VM_LISTING_SCAN_NO_MEMORY; ++i)
            if (!runs.pending.push(from.items[i])) status = VM_LISTING_SCAN_NO_MEMORY;
        from.count = 0;
    }
};

}  // namespace vm_scan_detail
