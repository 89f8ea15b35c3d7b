// The scanner of input that comes in pieces (a pipe), and the one call on
// bytes in memory, which feeds it once. Plain memory from malloc, so that
// the library still needs only the C library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <vm_listing/vm_listing.h>
#include "scan/runs.h"

using namespace vm_scan_detail;

// Scans input that arrives in pieces of any size by gathering it in one buffer and scanning it
// block by block. Feeding appends bytes until a block and the bytes its last records read are in,
// scans it, hands the closed candidates to the resolver, reports the runs that are settled and
// drops bytes no longer needed. Finishing scans what is left, closes the open runs and reports the
// rest, so it comes after the last feed. The call on bytes in memory goes through the same steps,
// with a callback that fills the caller's array.
extern "C" void vm_listing_scan_defaults(vm_listing_scan_options* options) {
    options->min_records = VM_LISTING_SCAN_MIN_RECORDS;
    options->min_score = VM_LISTING_SCAN_MIN_SCORE;
    options->native_check = nullptr;
    options->native_context = nullptr;
}

// ---- Input in pieces ------------------------------------------------------

struct vm_listing_scanner {
    settings config;
    bool keep;
    growing<candidate> found;  // what the phases closed, before resolving
    phase_scanner phases;
    resolver runs;
    block_models models;
    // The input from offset `base`: `length` bytes, 64 more allocated.
    std::uint8_t* bytes = nullptr;
    // Between calls base + length == total, and next_block is the offset of the first byte not yet
    // scanned.
    std::size_t length = 0, capacity = 0;
    std::uint64_t base = 0, total = 0, next_block = 0;
    bool busy = false;  // in feed or finish: a callback's own feed is refused
};

namespace {

bool reserve(vm_listing_scanner& s, std::size_t more) {
    if (s.length + more + bytes_after <= s.capacity) return true;
    // Doubling keeps the copying low over many small pieces. When realloc fails, the old buffer
    // and its capacity stay valid and still belong to the scanner.
    std::size_t want = std::max(s.capacity * 2, s.length + more + bytes_after);
    void* bigger = std::realloc(s.bytes, want);
    if (bigger == nullptr) return false;
    s.bytes = static_cast<std::uint8_t*>(bigger);
    s.capacity = want;
    return true;
}

/// Drops the bytes that nothing needs any more.
void compact(vm_listing_scanner& s) {
    // The next block's first records may look back bytes_before bytes; the test keeps the unsigned
    // subtraction from wrapping near offset 0.
    std::uint64_t keep_from = s.next_block >= bytes_before ? s.next_block - bytes_before : 0;
    // The callback is given a run's bytes only when keep is set, so only then must the buffer
    // reach back to the oldest run still open or waiting, however long that run grows.
    if (s.keep)
        keep_from = std::min(keep_from,
                             std::min(s.runs.oldest(keep_from), s.phases.oldest_open(keep_from)));
    if (keep_from <= s.base) return;
    const std::size_t drop = static_cast<std::size_t>(keep_from - s.base);
    std::memmove(s.bytes, s.bytes + drop, s.length - drop);
    s.length -= drop;
    s.base = keep_from;
}

// Moves the closed candidates to the resolver first, so that flush can weigh them against the runs
// already waiting. The horizon is the oldest offset at which a later candidate can still start.
int emit_runs(vm_listing_scanner& s, std::uint64_t horizon, vm_listing_scan_found found,
              void* context) {
    for (std::size_t k = 0; k < s.found.count; ++k)
        if (!s.runs.pending.push(s.found.items[k])) return VM_LISTING_SCAN_NO_MEMORY;
    s.found.count = 0;
    if (s.phases.out_of_memory) return VM_LISTING_SCAN_NO_MEMORY;
    return s.runs.flush(horizon, [&](const vm_listing_scan_run& run) {
        // This points into the scanner's buffer, which a later compact or reserve may move, so it
        // holds only during the callback.
        const unsigned char* bytes =
            s.keep && run.offset >= s.base ? s.bytes + (run.offset - s.base) : nullptr;
        return found(context, &run, bytes) != 0 ? VM_LISTING_SCAN_STOPPED : VM_LISTING_SCAN_OK;
    });
}

/// Scans the block at `next_block`, whose bytes end at `end`.
void scan_block(vm_listing_scanner& s, std::uint64_t end) {
    const std::uint64_t begin = s.next_block;
    const std::uint8_t* at = s.bytes;
    models_of(at + (begin - s.base), static_cast<std::size_t>(end - begin), s.models);
    // Reads past the last byte received find zeros, not stale data; reserve always leaves room for
    // these bytes_after bytes.
    std::memset(s.bytes + s.length, 0, bytes_after);
    scan_with_models(s.phases, at, s.base, s.base, s.total, begin, end, begin, s.models);
    s.next_block = end;
}

}  // namespace

extern "C" vm_listing_scanner* vm_listing_scanner_new(const vm_listing_scan_options* options,
                                                      int keep_bytes) {
    void* memory = std::malloc(sizeof(vm_listing_scanner));
    if (memory == nullptr) return nullptr;
    auto* s = new (memory) vm_listing_scanner{};
    s->config = settings_of(options);
    s->keep = keep_bytes != 0;
    s->phases.config = &s->config;
    s->runs.min_records = s->config.min_records;
    s->phases.out = &s->found;
    s->phases.start(true);
    return s;
}

extern "C" unsigned long long vm_listing_scanner_undecided(const vm_listing_scanner* s) {
    // Runs still to come start in what is not yet scanned, or at a run that
    // is open or waits on the runs that overlap it.
    std::uint64_t oldest =
        std::min(s->runs.oldest(s->next_block), s->phases.oldest_open(s->next_block));
    // Candidates not yet handed to the resolver are in neither of the two minimums above.
    for (std::size_t k = 0; k < s->found.count; ++k)
        oldest = std::min(oldest, s->found.items[k].offset);
    return oldest;
}

extern "C" void vm_listing_scanner_free(vm_listing_scanner* scanner) {
    if (scanner == nullptr) return;
    // The buffer is a plain pointer that no destructor releases; the destructor then frees what
    // the members hold, before their own memory goes.
    std::free(scanner->bytes);
    scanner->~vm_listing_scanner();
    std::free(scanner);
}

namespace {

// Marks the scanner as in a call for the call's length.
struct in_call {
    vm_listing_scanner& s;
    explicit in_call(vm_listing_scanner& scanner) : s(scanner) { s.busy = true; }
    ~in_call() { s.busy = false; }
    in_call(const in_call&) = delete;
    in_call& operator=(const in_call&) = delete;
};

int feed(vm_listing_scanner* s, const void* data, std::size_t size, vm_listing_scan_found found,
         void* context) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // A block is scanned once the bytes its last records read are in.
        const std::uint64_t wanted = s->next_block + block_size + bytes_after;
        // Taking no more than the block lacks makes total land exactly on wanted, so blocks fall
        // at the same offsets however the input is cut.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, wanted - s->total));
        if (!reserve(*s, take)) return VM_LISTING_SCAN_NO_MEMORY;
        std::memcpy(s->bytes + s->length, in, take);
        s->length += take;
        s->total += take;
        in += take;
        size -= take;
        if (s->total == wanted) {
            scan_block(*s, s->next_block + block_size);
            const int status = emit_runs(*s, s->phases.oldest_open(s->next_block), found, context);
            if (status != VM_LISTING_SCAN_OK) return status;
            compact(*s);
        }
    }
    return VM_LISTING_SCAN_OK;
}

}  // namespace

extern "C" int vm_listing_scanner_feed(vm_listing_scanner* s, const void* data, std::size_t size,
                                       vm_listing_scan_found found, void* context) {
    // The test must precede in_call, whose destructor would otherwise clear the mark of the outer
    // call.
    if (s->busy) return VM_LISTING_SCAN_IN_CALLBACK;
    const in_call held(*s);
    return feed(s, data, size, found, context);
}

extern "C" int vm_listing_scanner_finish(vm_listing_scanner* s, vm_listing_scan_found found,
                                         void* context) {
    if (s->busy) return VM_LISTING_SCAN_IN_CALLBACK;
    const in_call held(*s);
    if (!reserve(*s, 0)) return VM_LISTING_SCAN_NO_MEMORY;
    // Up to block_size + bytes_after - 1 bytes can be left, so this may run twice: with block_size
    // + 10 left, a full block and then one of 10 bytes.
    while (s->next_block < s->total)
        scan_block(*s, std::min(s->total, s->next_block + block_size));
    // Runs that reach the end of input become candidates here, and no_end then lets the resolver
    // settle everything.
    s->phases.close_all();
    return emit_runs(*s, no_end, found, context);
}

extern "C" std::size_t vm_listing_scan(const void* data, std::size_t size,
                                       const vm_listing_scan_options* options,
                                       vm_listing_scan_run* runs, std::size_t capacity) {
    vm_listing_scanner* s = vm_listing_scanner_new(options, 0);
    if (s == nullptr) return static_cast<std::size_t>(-1);
    struct into {
        vm_listing_scan_run* runs;
        std::size_t capacity, count;
    } result{runs, capacity, 0};
    auto take = [](void* context, const vm_listing_scan_run* run, const unsigned char*) {
        auto& r = *static_cast<into*>(context);
        // Runs past the capacity are counted but not stored: with room for 3 and 5 found, 3 are
        // written and 5 is returned.
        if (r.count < r.capacity) r.runs[r.count] = *run;
        ++r.count;
        return 0;
    };
    int status = vm_listing_scanner_feed(s, data, size, take, &result);
    if (status == VM_LISTING_SCAN_OK) status = vm_listing_scanner_finish(s, take, &result);
    vm_listing_scanner_free(s);
    return status == VM_LISTING_SCAN_OK ? result.count : static_cast<std::size_t>(-1);
}
