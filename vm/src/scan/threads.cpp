// The scanner of a file on threads, C11's, so that the library still needs
// only the C library. A file is cut into parts. A part's thread takes each
// phase up at the first record that ends any run (an impossible record, a
// long fill) in the part, where its state is the one thread's whatever came before, and keeps
// the scores of the records before it; the calling thread, taking the parts
// in order, runs each phase's state from the part before through those
// scores. Each part is scanned once, however far a phase goes without such a
// record (a file of VM code), and the runs are one thread's.
#include <sched.h>
#include <threads.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vm_listing/vm_listing.h>
#include "scan/runs.h"

using namespace vm_scan_detail;

// ---- A file, on threads ---------------------------------------------------

namespace {

/// Parts of this many blocks, small enough to share out evenly.
constexpr std::uint64_t part_blocks = 8;
constexpr std::uint64_t part_size = part_blocks * block_size;
/// The scores a part keeps for its phases before their first reset: eight
/// phases' worth (4 MiB), as VM code from end to end needs one, and its
/// fields (registers, kind bytes) make a few more possible. Beyond it
/// (bytes where most phases are possible records) the calling thread scans
/// the part again itself, knowing the state before: twice the reading, on
/// one thread, but never more.
constexpr std::size_t log_entries = 8 * part_size / vm_instruction_size;

struct part_job {
    const settings* config;
    vm_listing_scan_reader read;
    void* read_context;
    std::uint64_t size, begin, end;
    growing<candidate> found;
    phase_log logs[phase_count];
    phase_state end_state[phase_count];  // the phases where the scan stopped
    std::uint32_t end_open = 0, synced = 0;
    std::uint64_t scanned_to = 0;  // bytes scanned, from begin: less after a failed read
    bool read_failed = false, out_of_memory = false, log_full = false;
    bool knew_before = false;        // scanned from the phases' state before it: nothing kept
    std::uint8_t* buffer = nullptr;  // bytes_before + block_size + 2 * bytes_after
};

/// Scans the part's records. With `before`, the phases' state at the part's
/// start, as one thread has it; without, each phase is taken up at its first
/// reset in the part and what comes before it is kept in the logs.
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
    job.out_of_memory = phases.out_of_memory;
    job.log_full = phases.log_full;
}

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
    /// state as it ends; else each phase's kept scores, then, where it met a
    /// reset, the worker's state.
    void take(const part_job& job) {
        if (job.knew_before) {
            std::memcpy(flow.phases, job.end_state, sizeof flow.phases);
            flow.open = job.end_open;
            return;
        }
        for (unsigned i = 0; i < phase_count; ++i) {
            const phase_log& log = job.logs[i];
            for (std::size_t j = 0; j < log.entries.count; ++j) {
                const std::int32_t e = log.entries.items[j];  // >> 1 rounds down: the score
                flow.apply(i, job.begin + i + vm_instruction_size * j,
                           record_result{record_result::scored, (e & 1) != 0, e >> 1});
            }
            const std::uint32_t bit = std::uint32_t{1} << i;
            if (!(job.synced & bit)) continue;
            flow.close(i);  // at its reset
            flow.phases[i] = job.end_state[i];
            flow.open = (flow.open & ~bit) | (job.end_open & bit);
        }
    }
};

/// The processors this thread may run on (taskset, a cgroup's cpuset), as
/// the programs count them; the ones online where that cannot be told.
unsigned processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(std::min(CPU_COUNT(&set), 64));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<unsigned>(std::min(n, 64L));
}

/// The parts of a file, scanned by workers in any order and taken by the
/// calling thread in order: the programs' ordered work (run_ordered in
/// app/common/ordered_work.h) in C11 threads, with its names. Part k is
/// worked in slot k % slot_count, which is free again once the part is
/// taken, so that memory stays bounded.
struct part_queue {
    mtx_t lock;
    cnd_t part_done, slot_free;
    const settings* config;
    vm_listing_scan_reader read;
    void* read_context;
    std::uint64_t size, parts, slot_count;
    std::uint64_t next = 0;   // the next part a worker takes
    std::uint64_t taken = 0;  // parts the calling thread has taken
    part_job* slots;          // part k in slots[k % slot_count]
    bool* done;
    bool stop = false;

    void prepare(std::uint64_t k) {
        part_job& job = slots[k % slot_count];
        job.config = config;
        job.read = read;
        job.read_context = read_context;
        job.size = size;
        job.begin = k * part_size;
        job.end = job.begin + std::min(part_size, size - job.begin);
        job.found.count = 0;
        for (phase_log& log : job.logs)
            log.entries.count = 0;
        job.read_failed = job.out_of_memory = job.log_full = false;
    }
};

int work(void* context) {
    auto& q = *static_cast<part_queue*>(context);
    mtx_lock(&q.lock);
    for (;;) {
        while (!q.stop && q.next < q.parts && q.next >= q.taken + q.slot_count)
            cnd_wait(&q.slot_free, &q.lock);
        if (q.stop || q.next >= q.parts) break;
        const std::uint64_t k = q.next++;
        q.prepare(k);
        mtx_unlock(&q.lock);
        scan_part(q.slots[k % q.slot_count], nullptr);
        mtx_lock(&q.lock);
        q.done[k % q.slot_count] = true;
        cnd_broadcast(&q.part_done);
    }
    mtx_unlock(&q.lock);
    return 0;
}

/// Frees the first `made` slots' memory, the slots and the thread ids.
void free_slots(part_queue& q, std::uint64_t made, thrd_t* ids) {
    for (std::uint64_t k = 0; k < made; ++k) {
        std::free(q.slots[k].buffer);
        q.slots[k].~part_job();
    }
    std::free(q.slots);
    std::free(q.done);
    std::free(ids);
}

/// The memory of `threads` threads' slots; false, with nothing
/// held, when there is not that much.
bool take_slots(part_queue& q, unsigned threads, thrd_t*& ids) {
    constexpr std::size_t buffer_size = bytes_before + block_size + 2 * bytes_after;
    q.slot_count = 2 * std::uint64_t{threads};
    q.slots = static_cast<part_job*>(std::calloc(q.slot_count, sizeof(part_job)));
    q.done = static_cast<bool*>(std::calloc(q.slot_count, sizeof(bool)));
    ids = static_cast<thrd_t*>(std::calloc(threads + 1, sizeof(thrd_t)));
    std::uint64_t made = 0;
    if (q.slots != nullptr && q.done != nullptr && ids != nullptr)
        for (; made < q.slot_count; ++made) {
            new (&q.slots[made]) part_job{};
            q.slots[made].buffer = static_cast<std::uint8_t*>(std::malloc(buffer_size));
            if (q.slots[made].buffer == nullptr) {
                q.slots[made].~part_job();
                break;
            }
        }
    if (made == q.slot_count) return true;
    free_slots(q, made, ids);
    return false;
}

}  // namespace

extern "C" int vm_listing_scan_source(vm_listing_scan_reader read, void* read_context,
                                      unsigned long long size,
                                      const vm_listing_scan_options* options, unsigned threads,
                                      vm_listing_scan_found found, void* found_context) {
    const settings config = settings_of(options);
    part_queue q;
    q.config = &config;
    q.read = read;
    q.read_context = read_context;
    q.size = size;
    q.parts = size / part_size + (size % part_size != 0 ? 1 : 0);
    if (threads == 0) threads = processors();
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, q.parts));
    if (threads == 0) threads = 1;
    // All memory is taken before any thread starts; where there is not
    // enough for every thread's parts, fewer threads scan.
    thrd_t* ids = nullptr;
    while (!take_slots(q, threads, ids)) {
        if (threads == 1) return VM_LISTING_SCAN_NO_MEMORY;
        threads = std::max(1u, threads / 2);
    }
    if (mtx_init(&q.lock, mtx_plain) != thrd_success) {
        free_slots(q, q.slot_count, ids);
        return VM_LISTING_SCAN_NO_MEMORY;
    }
    cnd_init(&q.part_done);
    cnd_init(&q.slot_free);
    // One worker alone gains nothing over this thread.
    unsigned workers = 0;
    if (threads > 1)
        while (workers < threads && thrd_create(&ids[workers], work, &q) == thrd_success)
            ++workers;

    resolver runs;
    carried_phases carried(&config);
    int status = VM_LISTING_SCAN_OK;
    auto emit = [&](const vm_listing_scan_run& run) {
        return found(found_context, &run, nullptr) != 0 ? VM_LISTING_SCAN_STOPPED
                                                        : VM_LISTING_SCAN_OK;
    };
    auto keep = [&](growing<candidate>& from) {
        for (std::size_t i = 0; i < from.count && status != VM_LISTING_SCAN_NO_MEMORY; ++i)
            if (!runs.pending.push(from.items[i])) status = VM_LISTING_SCAN_NO_MEMORY;
        from.count = 0;
    };
    for (std::uint64_t k = 0; k < q.parts && status == VM_LISTING_SCAN_OK; ++k) {
        part_job& job = q.slots[k % q.slot_count];
        if (workers == 0) {
            q.prepare(k);
            scan_part(job, &carried.flow);
        } else {
            mtx_lock(&q.lock);
            while (!q.done[k % q.slot_count])
                cnd_wait(&q.part_done, &q.lock);
            mtx_unlock(&q.lock);
            if (job.log_full || job.out_of_memory) {
                // Too much before the phases' first resets, or memory short
                // on the worker: scanned again here.
                q.prepare(k);
                scan_part(job, &carried.flow);
            }
        }
        carried.take(job);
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
            const int emitted = runs.flush(carried.flow.oldest_open(horizon), emit);
            if (status == VM_LISTING_SCAN_OK) status = emitted;
        }
        mtx_lock(&q.lock);
        q.done[k % q.slot_count] = false;
        q.taken = k + 1;
        if (status != VM_LISTING_SCAN_OK) q.stop = true;
        cnd_broadcast(&q.slot_free);
        mtx_unlock(&q.lock);
    }
    mtx_lock(&q.lock);
    q.stop = true;
    cnd_broadcast(&q.slot_free);
    mtx_unlock(&q.lock);
    for (unsigned w = 0; w < workers; ++w)
        thrd_join(ids[w], nullptr);
    cnd_destroy(&q.part_done);
    cnd_destroy(&q.slot_free);
    mtx_destroy(&q.lock);
    free_slots(q, q.slot_count, ids);
    return status;
}
