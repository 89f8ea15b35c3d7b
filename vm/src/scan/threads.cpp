// The scanner of a file on threads, C11's, so that the library still needs
// only the C library. A file is cut into parts. A part's thread takes each
// phase up where its state no longer depends on what came before but as
// the calling thread can check: at the first record that ends any run (an
// impossible record, a long fill), where its records have lost more than a
// run may drop, or, where they have gained that much, in the run it came
// in with, summed from there. It keeps the scores of the records before;
// the calling thread, taking the parts in order, runs each phase's state
// from the part before through those scores and on by the worker's. Each
// part is scanned once, however far a phase goes without a reset (a file of
// VM code), and the runs are one thread's.
#include <sched.h>
#include <threads.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vm_listing/vm_listing.h>
#include "scan/parts.h"

using namespace vm_scan_detail;

// ---- A file, on threads ---------------------------------------------------

namespace {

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
        slots[k % slot_count].prepare(config, read, read_context, size, k * part_size);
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
    q.slot_count = 2 * std::uint64_t{threads};
    q.slots = static_cast<part_job*>(std::calloc(q.slot_count, sizeof(part_job)));
    q.done = static_cast<bool*>(std::calloc(q.slot_count, sizeof(bool)));
    ids = static_cast<thrd_t*>(std::calloc(threads + 1, sizeof(thrd_t)));
    std::uint64_t made = 0;
    if (q.slots != nullptr && q.done != nullptr && ids != nullptr)
        for (; made < q.slot_count; ++made) {
            new (&q.slots[made]) part_job{};
            q.slots[made].buffer = static_cast<std::uint8_t*>(std::malloc(part_buffer_size));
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

extern "C" unsigned vm_listing_processors(void) {
    constexpr long most = VM_LISTING_PROCESSORS_MAX;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(std::min<long>(CPU_COUNT(&set), most));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<unsigned>(std::min(n, most));
}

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
    if (threads == 0) threads = vm_listing_processors();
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

    part_taker taker(&config, found, found_context);
    for (std::uint64_t k = 0; k < q.parts && taker.status == VM_LISTING_SCAN_OK; ++k) {
        part_job& job = q.slots[k % q.slot_count];
        if (workers == 0) {
            q.prepare(k);
            scan_part(job, &taker.carried.flow);
        } else {
            mtx_lock(&q.lock);
            while (!q.done[k % q.slot_count])
                cnd_wait(&q.part_done, &q.lock);
            mtx_unlock(&q.lock);
            if (job.log_full || job.out_of_memory) {
                // Too much before the phases were taken up, or memory short
                // on the worker: scanned again here.
                q.prepare(k);
                scan_part(job, &taker.carried.flow);
            }
        }
        if (!taker.take(job, size)) {
            // A phase was not as the worker took it up: scanned again here.
            q.prepare(k);
            scan_part(job, &taker.carried.flow);
            taker.take(job, size);
        }
        mtx_lock(&q.lock);
        q.done[k % q.slot_count] = false;
        q.taken = k + 1;
        if (taker.status != VM_LISTING_SCAN_OK) q.stop = true;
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
    return taker.status;
}
