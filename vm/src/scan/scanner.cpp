// The scanner: runs of records at each of the 32 phases of the input (the
// offset modulo 32), scored record by record, and the overlapping runs of
// different phases resolved to the best. Plain memory from malloc and C11
// threads, so that the library still needs only the C library.
//
// Threads: a file is cut into parts. A part's thread takes each phase up at
// the first record that ends any run (impossible, or a third alike) in the
// part, where its state is the one thread's whatever came before, and keeps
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
#include "scan/model.h"

namespace vm_scan_detail {

group_masks possible_group_portable(const std::uint8_t* g, const block_model& m, bool checked,
                                    unsigned before) noexcept {
    group_masks masks{0, 0};
    for (unsigned i = 0; i < 32; ++i) {
        if (!possible(g + i)) continue;
        masks.possible |= std::uint32_t{1} << i;
        if (own_evidence_bound(g + i, m, checked, before) >= opening_bits)
            masks.promising |= std::uint32_t{1} << i;
    }
    return masks;
}

possible_group_fn choose_possible_group() noexcept {
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    if (const char* forced = std::getenv("VM_LISTING_FORCE_BUILD"); forced != nullptr)
        if (std::strcmp(forced, "avx2") != 0) return possible_group_portable;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return possible_group_avx2;
#endif
    return possible_group_portable;
}

namespace {

constexpr std::uint64_t no_end = ~std::uint64_t{0};
constexpr std::int64_t start_dip = 8 * units_a_bit;
/// A run holds a native record in this many records at the least.
constexpr std::uint64_t min_native_share = 32;
/// Records alike, one after another, past what code does (arguments pushed
/// again, registers saved): where they end every run.
constexpr std::size_t long_repeat = 8;

/// A growing array in malloc's memory; false when memory ran out.
template <typename T>
struct growing {
    T* items = nullptr;
    std::size_t count = 0, capacity = 0;
    growing() = default;
    growing(const growing&) = delete;
    growing& operator=(const growing&) = delete;
    ~growing() { std::free(items); }
    bool push(const T& item) {
        if (count == capacity) {
            const std::size_t more = capacity == 0 ? 16 : capacity * 2;
            void* bigger = std::realloc(items, more * sizeof(T));
            if (bigger == nullptr) return false;
            items = static_cast<T*>(bigger);
            capacity = more;
        }
        items[count++] = item;
        return true;
    }
};

/// A run that reached the thresholds, before overlaps are resolved.
struct candidate {
    std::uint64_t offset, records, native;
    std::int64_t score;  // units
    enum : std::uint8_t { undecided, dropped, chosen } choice;
};

struct phase_state {
    std::int64_t sum, best;
    std::uint64_t start, best_end, native, native_best;
};

struct settings {
    std::uint64_t min_records;
    double min_units;
    std::int64_t drop_units;
    vm_listing_native_check check;
    void* check_context;
    possible_group_fn possible_group;
};

settings settings_of(const vm_listing_scan_options* options) {
    vm_listing_scan_options o;
    vm_listing_scan_defaults(&o);
    if (options != nullptr) o = *options;
    return {o.min_records == 0 ? 1 : o.min_records,
            o.min_score * units_a_bit,
            static_cast<std::int64_t>(VM_LISTING_SCAN_DROP * units_a_bit),
            o.native_check,
            o.native_context,
            choose_possible_group()};
}

/// A phase's records before its first reset in a part, as score * 2 + native.
struct phase_log {
    growing<std::int16_t> entries;
};

/// The runs of the 32 phases over a stretch of the input.
struct phase_scanner {
    const settings* config;
    growing<candidate>* out;
    phase_state phases[32];
    std::uint32_t open = 0;      // phases in a run
    std::uint32_t unsynced = 0;  // phases waiting for their first reset
    phase_log* logs = nullptr;   // where unsynced phases keep their records' scores
    std::size_t log_room = 0;    // entries the logs may still take
    bool out_of_memory = false, log_full = false;

    /// Starts with no run open; `synced` unless the state before is unknown.
    void start(bool synced) {
        open = 0;
        unsynced = synced ? 0 : ~std::uint32_t{0};
    }

    void close(unsigned i) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (!(open & bit)) return;
        open &= ~bit;
        const phase_state& p = phases[i];
        const std::uint64_t records = (p.best_end - p.start) / 32 + 1;
        // Code mixes native code among its operations (one in 32 at the
        // least); a table of small fields has none.
        if (records >= config->min_records && static_cast<double>(p.best) >= config->min_units &&
            p.native_best * min_native_share >= records)
            if (!out->push({p.start, records, p.native_best, p.best, candidate::undecided}))
                out_of_memory = true;
    }
    void close_all() {
        for (unsigned i = 0; i < 32; ++i)
            close(i);
    }
    /// The oldest start of a run still open, or `otherwise`.
    std::uint64_t oldest_open(std::uint64_t otherwise) const {
        std::uint64_t oldest = otherwise;
        for (unsigned i = 0; i < 32; ++i)
            if (open & (std::uint32_t{1} << i)) oldest = std::min(oldest, phases[i].start);
        return oldest;
    }

    void apply(unsigned i, std::uint64_t q, const record_result& r) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (r.what == record_result::reset) {
            close(i);
            unsynced &= ~bit;
            return;
        }
        if (unsynced & bit) {
            // Kept for the calling thread, which knows the state before.
            const std::int32_t entry = r.score * 2 + (r.is_native ? 1 : 0);
            if (log_room == 0 || entry < INT16_MIN || entry > INT16_MAX) {
                log_full = true;  // the part is scanned again, knowing the state before
            } else {
                --log_room;
                // Memory short: as when the room is used up.
                if (!logs[i].entries.push(static_cast<std::int16_t>(entry))) log_full = true;
            }
            return;
        }
        phase_state& p = phases[i];
        if (!(open & bit)) {
            if (r.score < opening_score) return;
            open |= bit;
            p = {0, 0, q, q, 0, 0};
        }
        p.sum += r.score;
        p.native += r.is_native;
        if (p.sum > p.best) {
            p.best = p.sum;
            p.best_end = q;
            p.native_best = p.native;
        }
        // A run may dip below where it started by a little: code's first
        // records can be weak (a register or operation again).
        if (p.sum < -start_dip || p.sum < p.best - config->drop_units) close(i);
    }

    /// Scans the records that start in [from, to). `at` is the byte at
    /// offset `base`; bytes [lo, hi) are there, with 64 readable bytes after
    /// hi; a record must end by hi.
    void scan(const std::uint8_t* at, std::uint64_t base, std::uint64_t lo, std::uint64_t hi,
              std::uint64_t from, std::uint64_t to, const block_model& model) {
        for (std::uint64_t g = from & ~std::uint64_t{31}; g < to; g += 32) {
            std::uint32_t valid = ~std::uint32_t{0};
            if (g < from) valid &= ~std::uint32_t{0} << (from - g);
            if (g + 32 > to) valid &= ~(~std::uint32_t{0} << (to - g));
            if (g + 63 > hi) {
                // Records that would run past the input are not records.
                const std::uint64_t room = hi >= g + 31 ? hi - 31 - g : 0;
                if (room < 32) valid &= ~(~std::uint32_t{0} << room);
            }
            const std::uint8_t* gp = at + (g - base);
            group_masks masks{0, 0};
            // Where the bytes repeat every 32 for longer than code repeats
            // itself (a zero page, a fill), all reset.
            bool periodic = g >= lo + long_repeat * 32 && g + 64 <= hi &&
                            same_record(gp - 32, gp) && same_record(gp, gp + 32);
            for (std::size_t k = 2; k <= long_repeat && periodic; ++k)
                periodic = same_record(gp - 32 * k, gp - 32 * (k - 1));
            if (!periodic)
                masks = config->possible_group(
                    gp, model, config->check != nullptr,
                    static_cast<unsigned>(std::min<std::uint64_t>(kind_history, (g - lo) / 32)));
            const std::uint32_t possible = masks.possible & valid;
            const std::uint32_t watch = (open | unsynced) & valid;
            // A phase with no run, waiting for nothing, takes only a record
            // that can start one: what the records before it take away only
            // lowers its own evidence.
            std::uint32_t bits = (masks.promising & valid) | watch;
            while (bits != 0) {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
                bits &= bits - 1;
                const std::uint64_t q = g + i;
                record_result r{record_result::reset, false, 0};
                const std::uint32_t bit = std::uint32_t{1} << i;
                if (possible & bit)
                    r = score_possible(gp + i, q - lo, model, config->check, config->check_context,
                                       !(watch & bit));
                apply(i, q, r);
            }
        }
    }
};

/// Builds the models of the `n` bytes at `bytes` (a block) from every 11th
/// byte: a stride prime to every table's, and 6,000 samples a piece.
void models_of(const std::uint8_t* bytes, std::size_t n, block_models& models) {
    constexpr std::size_t stride = 11;
    std::uint32_t counts[pieces_a_block][256] = {};
    std::uint64_t samples[pieces_a_block] = {};
    std::uint64_t total[256] = {};
    std::uint64_t all = 0;
    for (std::size_t k = 0; k * piece_size < n; ++k) {
        const std::size_t end = std::min(n, (k + 1) * piece_size);
        // The samples keep the block's stride across the pieces.
        for (std::size_t i = (k * piece_size + stride - 1) / stride * stride; i < end; i += stride)
            ++counts[k][bytes[i]];
        for (int b = 0; b < 256; ++b) {
            samples[k] += counts[k][b];
            total[b] += counts[k][b];
        }
        all += samples[k];
    }
    for (std::size_t k = 0; k * piece_size < n; ++k) {
        double p[256];
        for (int b = 0; b < 256; ++b)
            p[b] = 0.5 * (counts[k][b] + 0.5) / (static_cast<double>(samples[k]) + 128.0) +
                   0.5 * (static_cast<double>(total[b]) + 1.0) / (static_cast<double>(all) + 256.0);
        make_model(p, models.piece[k]);
    }
}

/// Scans the records that start in [from, to), all in the block at `block`,
/// each with its piece's model.
void scan_with_models(phase_scanner& phases, const std::uint8_t* at, std::uint64_t base,
                      std::uint64_t lo, std::uint64_t hi, std::uint64_t from, std::uint64_t to,
                      std::uint64_t block, const block_models& models) {
    for (std::size_t k = 0; k < pieces_a_block; ++k) {
        const std::uint64_t piece = block + k * piece_size;
        const std::uint64_t begin = std::max(from, piece), end = std::min(to, piece + piece_size);
        if (begin < end) phases.scan(at, base, lo, hi, begin, end, models.piece[k]);
    }
}

/// Overlapping runs of different phases, resolved to the best.
struct resolver {
    growing<candidate> pending;

    static std::uint64_t end_of(const candidate& c) { return c.offset + 32 * c.records; }

    /// Reports, in order, each group of overlapping runs that ends by
    /// `horizon` (no later run can start before it): the best run of the
    /// group, then the best of those that do not overlap it, and so on.
    template <typename Emit>
    int flush(std::uint64_t horizon, Emit&& emit) {
        if (pending.count == 0) return VM_LISTING_SCAN_OK;
        candidate* c = pending.items;
        std::sort(c, c + pending.count, [](const candidate& a, const candidate& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.records < b.records;
        });
        std::size_t done = 0;
        int status = VM_LISTING_SCAN_OK;
        while (done < pending.count && status == VM_LISTING_SCAN_OK) {
            std::size_t last = done + 1;
            std::uint64_t end = end_of(c[done]);
            while (last < pending.count && c[last].offset < end)
                end = std::max(end, end_of(c[last++]));
            if (end > horizon) break;
            // Greedy by score within the group: the best, then the best of
            // those that do not overlap what was chosen, and so on.
            for (;;) {
                std::size_t best = last;
                for (std::size_t k = done; k < last; ++k)
                    if (c[k].choice == candidate::undecided &&
                        (best == last || c[k].score > c[best].score))
                        best = k;
                if (best == last) break;
                c[best].choice = candidate::chosen;
                for (std::size_t k = done; k < last; ++k)
                    if (c[k].choice == candidate::undecided && c[k].offset < end_of(c[best]) &&
                        c[best].offset < end_of(c[k]))
                        c[k].choice = candidate::dropped;
            }
            for (std::size_t k = done; k < last && status == VM_LISTING_SCAN_OK; ++k) {
                if (c[k].choice != candidate::chosen) continue;
                status = emit(vm_listing_scan_run{c[k].offset, c[k].records, c[k].native,
                                                  static_cast<double>(c[k].score) / units_a_bit});
            }
            done = last;
        }
        std::memmove(c, c + done, (pending.count - done) * sizeof(candidate));
        pending.count -= done;
        return status;
    }

    std::uint64_t oldest(std::uint64_t otherwise) const {
        std::uint64_t oldest = otherwise;
        for (std::size_t k = 0; k < pending.count; ++k)
            oldest = std::min(oldest, pending.items[k].offset);
        return oldest;
    }
};

}  // namespace
}  // namespace vm_scan_detail

using namespace vm_scan_detail;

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
    std::size_t length = 0, capacity = 0;
    std::uint64_t base = 0, total = 0, next_block = 0;
    bool busy = false;  // in feed or finish: a callback's own feed is refused
};

namespace {

bool reserve(vm_listing_scanner& s, std::size_t more) {
    if (s.length + more + bytes_after <= s.capacity) return true;
    std::size_t want = std::max(s.capacity * 2, s.length + more + bytes_after);
    void* bigger = std::realloc(s.bytes, want);
    if (bigger == nullptr) return false;
    s.bytes = static_cast<std::uint8_t*>(bigger);
    s.capacity = want;
    return true;
}

/// Drops the bytes that nothing needs any more.
void compact(vm_listing_scanner& s) {
    std::uint64_t keep_from = s.next_block >= bytes_before ? s.next_block - bytes_before : 0;
    if (s.keep)
        keep_from = std::min(keep_from,
                             std::min(s.runs.oldest(keep_from), s.phases.oldest_open(keep_from)));
    if (keep_from <= s.base) return;
    const std::size_t drop = static_cast<std::size_t>(keep_from - s.base);
    std::memmove(s.bytes, s.bytes + drop, s.length - drop);
    s.length -= drop;
    s.base = keep_from;
}

int emit_runs(vm_listing_scanner& s, std::uint64_t horizon, vm_listing_scan_found found,
              void* context) {
    for (std::size_t k = 0; k < s.found.count; ++k)
        if (!s.runs.pending.push(s.found.items[k])) return VM_LISTING_SCAN_NO_MEMORY;
    s.found.count = 0;
    if (s.phases.out_of_memory) return VM_LISTING_SCAN_NO_MEMORY;
    return s.runs.flush(horizon, [&](const vm_listing_scan_run& run) {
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
    s->phases.out = &s->found;
    s->phases.start(true);
    return s;
}

extern "C" unsigned long long vm_listing_scanner_undecided(const vm_listing_scanner* s) {
    // Runs still to come start in what is not yet scanned, or at a run that
    // is open or waits on the runs that overlap it.
    std::uint64_t oldest =
        std::min(s->runs.oldest(s->next_block), s->phases.oldest_open(s->next_block));
    for (std::size_t k = 0; k < s->found.count; ++k)
        oldest = std::min(oldest, s->found.items[k].offset);
    return oldest;
}

extern "C" void vm_listing_scanner_free(vm_listing_scanner* scanner) {
    if (scanner == nullptr) return;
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
    if (s->busy) return VM_LISTING_SCAN_IN_CALLBACK;
    const in_call held(*s);
    return feed(s, data, size, found, context);
}

extern "C" int vm_listing_scanner_finish(vm_listing_scanner* s, vm_listing_scan_found found,
                                         void* context) {
    if (s->busy) return VM_LISTING_SCAN_IN_CALLBACK;
    const in_call held(*s);
    if (!reserve(*s, 0)) return VM_LISTING_SCAN_NO_MEMORY;
    while (s->next_block < s->total)
        scan_block(*s, std::min(s->total, s->next_block + block_size));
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
        if (r.count < r.capacity) r.runs[r.count] = *run;
        ++r.count;
        return 0;
    };
    int status = vm_listing_scanner_feed(s, data, size, take, &result);
    if (status == VM_LISTING_SCAN_OK) status = vm_listing_scanner_finish(s, take, &result);
    vm_listing_scanner_free(s);
    return status == VM_LISTING_SCAN_OK ? result.count : static_cast<std::size_t>(-1);
}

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
constexpr std::size_t log_entries = 8 * part_size / 32;

struct part_job {
    const settings* config;
    vm_listing_scan_reader read;
    void* read_context;
    std::uint64_t size, begin, end;
    growing<candidate> found;
    phase_log logs[32];
    phase_state end_state[32];  // the phases where the scan stopped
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
        for (unsigned i = 0; i < 32; ++i) {
            const phase_log& log = job.logs[i];
            for (std::size_t j = 0; j < log.entries.count; ++j) {
                const std::int32_t e = log.entries.items[j];  // >> 1 rounds down: the score
                flow.apply(i, job.begin + i + 32 * j,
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
/// calling thread in order; at most `window` parts are out at once, so that
/// memory stays bounded.
struct part_queue {
    mtx_t lock;
    cnd_t part_done, slot_free;
    const settings* config;
    vm_listing_scan_reader read;
    void* read_context;
    std::uint64_t size, parts, window;
    std::uint64_t next = 0;   // the next part a worker takes
    std::uint64_t taken = 0;  // parts the calling thread has taken
    part_job* slots;          // part k in slots[k % window]
    bool* done;
    bool stop = false;

    void prepare(std::uint64_t k) {
        part_job& job = slots[k % window];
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
        while (!q.stop && q.next < q.parts && q.next >= q.taken + q.window)
            cnd_wait(&q.slot_free, &q.lock);
        if (q.stop || q.next >= q.parts) break;
        const std::uint64_t k = q.next++;
        q.prepare(k);
        mtx_unlock(&q.lock);
        scan_part(q.slots[k % q.window], nullptr);
        mtx_lock(&q.lock);
        q.done[k % q.window] = true;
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

/// The memory of `threads` threads' window of parts; false, with nothing
/// held, when there is not that much.
bool take_slots(part_queue& q, unsigned threads, thrd_t*& ids) {
    constexpr std::size_t buffer_size = bytes_before + block_size + 2 * bytes_after;
    q.window = 2 * std::uint64_t{threads};
    q.slots = static_cast<part_job*>(std::calloc(q.window, sizeof(part_job)));
    q.done = static_cast<bool*>(std::calloc(q.window, sizeof(bool)));
    ids = static_cast<thrd_t*>(std::calloc(threads + 1, sizeof(thrd_t)));
    std::uint64_t made = 0;
    if (q.slots != nullptr && q.done != nullptr && ids != nullptr)
        for (; made < q.window; ++made) {
            new (&q.slots[made]) part_job{};
            q.slots[made].buffer = static_cast<std::uint8_t*>(std::malloc(buffer_size));
            if (q.slots[made].buffer == nullptr) {
                q.slots[made].~part_job();
                break;
            }
        }
    if (made == q.window) return true;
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
        free_slots(q, q.window, ids);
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
        part_job& job = q.slots[k % q.window];
        if (workers == 0) {
            q.prepare(k);
            scan_part(job, &carried.flow);
        } else {
            mtx_lock(&q.lock);
            while (!q.done[k % q.window])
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
        q.done[k % q.window] = false;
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
    free_slots(q, q.window, ids);
    return status;
}
