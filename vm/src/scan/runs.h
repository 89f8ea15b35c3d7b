// The scanner's runs: each phase of the input (the offset modulo the
// record size) scored record by record into runs, and the runs of different
// phases that overlap resolved to the best. Shared by the scanner of input
// in pieces (streaming.cpp) and of a file on threads (threads.cpp).
// Internal to the library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vm_listing/vm_listing.h>
#include "scan/scorer.h"

namespace vm_scan_detail {

inline constexpr std::uint64_t no_end = ~std::uint64_t{0};
inline constexpr std::int64_t start_dip = 8 * units_a_bit;
/// A run holds a native record in 32 records at the least, a run of 256 or
/// more (whose other evidence is overwhelming) one in 64.
inline bool native_enough(std::uint64_t native, std::uint64_t records) {
    return native * (records >= 256 ? 64 : 32) >= records;
}
/// Records alike, one after another, past what code does (arguments pushed
/// again, registers saved): where they end every run.
inline constexpr std::size_t long_repeat = 8;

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
    std::uint64_t end, native_end;  // best_end and the tail after it the run keeps
};

/// How far before its first record a run's lead may start it.
inline constexpr std::uint64_t lead_room = std::uint64_t{lead_limit} * vm_instruction_size;

/// Records past a run's best end that it keeps while its sum stays within
/// tail_slack of its best: code's last records prove little (a context
/// restored, a register pushed again), and a bound that reaches a record
/// too far into host bytes loses nothing of the run.
inline constexpr std::uint64_t tail_limit = 2;
inline constexpr std::int64_t tail_slack = 4 * units_a_bit;

struct settings {
    std::uint64_t min_records;
    double min_units;
    std::int64_t drop_units;
    vm_listing_native_check check;
    void* check_context;
    possible_group_fn possible_group;
    reach_fn reach;
};

inline settings settings_of(const vm_listing_scan_options* options) {
    vm_listing_scan_options o;
    vm_listing_scan_defaults(&o);
    if (options != nullptr) o = *options;
    return {o.min_records == 0 ? 1 : o.min_records,
            o.min_score * units_a_bit,
            static_cast<std::int64_t>(VM_LISTING_SCAN_DROP * units_a_bit),
            o.native_check,
            o.native_context,
            choose_possible_group(),
            choose_reach()};
}

/// A phase's records before it is taken up in a part, as
/// (score * 4 + lead) * 2 + native.
struct phase_log {
    growing<std::int16_t> entries;
};
static_assert(lead_limit < 4, "a lead takes two bits of a logged record");

/// A scored record's entry in a phase's log, with its lead (where it starts
/// a run, the records before that start it sooner), or false where it does
/// not fit.
inline bool log_entry_of(const record_result& r, unsigned lead, std::int16_t& entry) {
    const std::int32_t e =
        (r.score * 4 + static_cast<std::int32_t>(lead)) * 2 + (r.is_native ? 1 : 0);
    if (e < INT16_MIN || e > INT16_MAX) return false;
    entry = static_cast<std::int16_t>(e);
    return true;
}
inline record_result logged_result(std::int32_t e) {  // >> rounds down: the score
    return {record_result::scored, (e & 1) != 0, e >> 3};
}
inline unsigned logged_lead(std::int32_t e) {
    return static_cast<unsigned>(e >> 1 & 3);
}

/// A run a part came in with, as the part went on with it where it was
/// taken up: sums and native records from there (its best end, and its
/// end, the record it was taken up at while nothing since did better);
/// `at`, the record that ended it.
struct relative_close {
    phase_state state;
    std::uint64_t at;
};

/// How a part's thread took up its unsynced phases other than at a reset
/// (phase_scanner::wait): in the run they came in with (`relative`), or
/// where whatever they came in with had ended (`closed`).
struct taking_up {
    std::uint32_t relative, closed;
    relative_close ended[phase_count];  // the relative runs that ended in the part
    /// What an unsynced phase's records add up to from the part's start,
    /// their peak (0 at the start), and a run of its own as if none came in.
    struct waiting {
        std::int64_t sum, peak, alone_sum, alone_best;
        bool alone_open;
    } waits[phase_count];
};

/// The runs of the phases over a stretch of the input.
struct phase_scanner {
    const settings* config;
    growing<candidate>* out;
    phase_state phases[phase_count];
    std::uint32_t open = 0;      // phases in a run
    std::uint32_t unsynced = 0;  // phases whose state is not yet taken up
    phase_log* logs = nullptr;   // where unsynced phases keep their records' scores
    std::size_t log_room = 0;    // entries the logs may still take
    bool out_of_memory = false, log_full = false;
    std::uint32_t relative = 0;   // phases in the run they came in with, summed from there
    taking_up* taking = nullptr;  // where phases may be unsynced

    /// Starts with no run open; `synced` unless the state before is unknown.
    void start(bool synced) {
        open = relative = 0;
        unsynced = synced ? 0 : ~std::uint32_t{0};
    }

    /// Ends phase i's run at the record at `at`.
    void close(unsigned i, std::uint64_t at = no_end) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (!(open & bit)) return;
        open &= ~bit;
        const phase_state& p = phases[i];
        if (relative & bit) {
            // Its start and sums are the part before's: the calling thread reports it.
            relative &= ~bit;
            taking->ended[i] = {p, at};
            return;
        }
        const std::uint64_t records = (p.end - p.start) / vm_instruction_size + 1;
        // Code mixes native code among its operations (one in 32 at the
        // least); a table of small fields has none.
        if (records >= config->min_records && static_cast<double>(p.best) >= config->min_units &&
            native_enough(p.native_end, records))
            if (!out->push({p.start, records, p.native_end, p.best, candidate::undecided}))
                out_of_memory = true;
    }
    void close_all() {
        for (unsigned i = 0; i < phase_count; ++i)
            close(i);
    }
    /// The oldest start of a run still open, or of one a record at
    /// `otherwise` or later may open (its lead before it).
    std::uint64_t oldest_open(std::uint64_t otherwise) const {
        std::uint64_t oldest = otherwise == no_end      ? no_end
                               : otherwise >= lead_room ? otherwise - lead_room
                                                        : 0;
        for (unsigned i = 0; i < phase_count; ++i)
            if (open & (std::uint32_t{1} << i)) oldest = std::min(oldest, phases[i].start);
        return oldest;
    }

    void apply(unsigned i, std::uint64_t q, const record_result& r, unsigned lead = 0) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (r.what == record_result::reset) {
            close(i, q);
            unsynced &= ~bit;
            return;
        }
        if (unsynced & bit) {
            wait(i, q, r, lead);
            return;
        }
        phase_state& p = phases[i];
        if (!(open & bit)) {
            if (r.score < opening_score) return;
            open |= bit;
            p = {0, 0, q - std::uint64_t{lead} * vm_instruction_size, q, 0, 0, q, 0};
        }
        p.sum += r.score;
        p.native += r.is_native;
        // A record the ones before explain (a context restored as before, a
        // return again) adds nothing, and ends nothing either.
        if (p.sum >= p.best) {
            p.best = p.sum;
            p.best_end = p.end = q;
            p.native_best = p.native_end = p.native;
        } else if (p.end + vm_instruction_size == q &&
                   q - p.best_end <= tail_limit * vm_instruction_size &&
                   p.sum >= p.best - tail_slack) {
            p.end = q;
            p.native_end = p.native;
        }
        // A run may dip below where it started by a little: code's first
        // records can be weak (a register or operation again). A relative
        // run is past that (taken up only where it is).
        if ((p.sum < -start_dip && !(relative & bit)) || p.sum < p.best - config->drop_units)
            close(i, q);
    }

    /// An unsynced phase's record, kept for the calling thread, which knows
    /// the state before, until the phase can be taken up without it. Once
    /// the records since the part's start have gained more than a run may
    /// drop, a run the phase came in with and is still in has its sum at its
    /// best (it had dropped no more than that) and far enough above its
    /// start that the dip no longer ends it: from here it ends where the
    /// drop from its best does, as any such run would, and goes on as a run
    /// relative to the one it came in with (`relative`). Once they have lost
    /// that much, any run it came in with has ended, and where a run opened
    /// in the part would have ended too, the phase is closed whatever it
    /// came in with. The calling thread checks that the phase is so
    /// (carried_phases::take).
    void wait(unsigned i, std::uint64_t q, const record_result& r, unsigned lead) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        std::int16_t entry;
        if (log_room == 0 || !log_entry_of(r, lead, entry)) {
            log_full = true;  // the part is scanned again, knowing the state before
            return;
        }
        --log_room;
        // Memory short: as when the room is used up.
        if (!logs[i].entries.push(entry)) {
            log_full = true;
            return;
        }
        taking_up::waiting& w = taking->waits[i];
        w.sum += r.score;
        w.peak = std::max(w.peak, w.sum);
        if (!w.alone_open && r.score >= opening_score) {
            w.alone_open = true;
            w.alone_sum = w.alone_best = 0;
        }
        if (w.alone_open) {
            w.alone_sum += r.score;
            w.alone_best = std::max(w.alone_best, w.alone_sum);
            if (w.alone_sum < -start_dip || w.alone_sum < w.alone_best - config->drop_units)
                w.alone_open = false;
        }
        if (w.peak > config->drop_units) {
            unsynced &= ~bit;
            open |= bit;
            relative |= bit;
            taking->relative |= bit;
            // Its start is the part before's; its sums from here, where it
            // is at its best (a sum as large as its best ends it there).
            phases[i] = {0, 0, 0, q, 0, 0, q, 0};
        } else if (w.sum < w.peak - config->drop_units && !w.alone_open) {
            unsynced &= ~bit;
            taking->closed |= bit;
        }
    }

    /// Scans the records that start in [from, to). `at` is the byte at
    /// offset `base`; bytes [lo, hi) are there, with 64 readable bytes after
    /// hi; a record must end by hi. In stretches of `stretch_groups` groups:
    /// the filter first, then what each phase's records can still add up to,
    /// then the scoring of the records that could take part in a run.
    void scan(const std::uint8_t* at, std::uint64_t base, std::uint64_t lo, std::uint64_t hi,
              std::uint64_t from, std::uint64_t to, const block_model& model) {
        stretch st;
        std::uint32_t possible_before = 0;  // of the group before, where known
        for (std::uint64_t g = from / phase_count * phase_count; g < to;) {
            const std::uint64_t end = std::min(to, g + stretch_groups * phase_count);
            const std::size_t n =
                static_cast<std::size_t>((end - g + phase_count - 1) / phase_count);
            filter(st, at, base, lo, hi, from, to, g, n, model, possible_before);
            possible_before = st.possible[n - 1];
            reach(st, n);
            score(st, at, base, lo, g, n, model);
            g += n * phase_count;
        }
    }

    /// Groups a stretch has (16 KiB of input, in the first level's cache with its weights).
    static constexpr std::size_t stretch_groups = 512;
    struct stretch {
        std::uint32_t valid[stretch_groups], possible[stretch_groups], promising[stretch_groups];
        std::int8_t weights[stretch_groups][phase_count];
    };

  private:
    void filter(stretch& st, const std::uint8_t* at, std::uint64_t base, std::uint64_t lo,
                std::uint64_t hi, std::uint64_t from, std::uint64_t to, std::uint64_t first,
                std::size_t n, const block_model& model, std::uint32_t possible_before) const {
        constexpr std::uint64_t record = vm_instruction_size;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t g = first + k * phase_count;
            std::uint32_t valid = ~std::uint32_t{0};
            if (g < from) valid &= ~std::uint32_t{0} << (from - g);
            if (g + phase_count > to) valid &= ~(~std::uint32_t{0} << (to - g));
            if (g + phase_count - 1 + record > hi) {
                // Records that would run past the input are not records.
                const std::uint64_t room = hi >= g + record - 1 ? hi - (record - 1) - g : 0;
                if (room < phase_count) valid &= ~(~std::uint32_t{0} << room);
            }
            const std::uint8_t* gp = at + (g - base);
            group_masks masks{0, 0};
            // Where the bytes repeat every record for longer than code repeats
            // itself (a zero page, a fill), all reset.
            bool periodic =
                g >= lo + long_repeat * vm_instruction_size && g + 2 * vm_instruction_size <= hi &&
                same_record(record_before(gp, 1), gp) && same_record(gp, gp + vm_instruction_size);
            for (std::size_t j = 2; j <= long_repeat && periodic; ++j)
                periodic = same_record(record_before(gp, j), record_before(gp, j - 1));
            if (periodic)
                std::memset(st.weights[k], no_record, phase_count);
            else
                masks = config->possible_group(gp, model, config->check != nullptr,
                                               static_cast<unsigned>(std::min<std::uint64_t>(
                                                   kind_history, (g - lo) / vm_instruction_size)),
                                               k > 0 ? st.possible[k - 1] : possible_before,
                                               st.weights[k]);
            // What is not scanned here (past the stretch, past the input) could hold anything.
            if (valid != ~std::uint32_t{0})
                for (unsigned i = 0; i < phase_count; ++i)
                    if (!(valid >> i & 1)) st.weights[k][i] = INT8_MAX;
            st.valid[k] = valid;
            st.possible[k] = masks.possible & valid;
            st.promising[k] = masks.promising & valid;
        }
    }

    /// Keeps in each group's promising mask only the records from which
    /// enough possible records follow at their phase before the next reset
    /// (min_records), with bounds that add up to the threshold: a run that
    /// starts at any other ends, at that reset, too short or too weak to be
    /// reported. What lies past the stretch is taken as no reset and no limit.
    void reach(stretch& st, std::size_t n) const {
        // In bytes: what is asked for is held to 255, which only ever passes more.
        const auto need_records =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(config->min_records, UINT8_MAX));
        const double need = std::ceil(config->min_units / units_a_bit);
        const auto need_bits = static_cast<std::uint8_t>(need <= 0 ? 0 : std::min(need, 255.0));
        config->reach(st.weights, n, need_records, need_bits, st.promising);
    }

    void score(const stretch& st, const std::uint8_t* at, std::uint64_t base, std::uint64_t lo,
               std::uint64_t first, std::size_t n, const block_model& model) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t g = first + k * phase_count;
            const std::uint32_t valid = st.valid[k];
            const std::uint32_t watch = (open | unsynced) & valid;
            // A phase with no run, waiting for nothing, takes only a record
            // that can start one: what the records before it take away only
            // lowers its own evidence.
            std::uint32_t bits = st.promising[k] | watch;
            if (bits == 0) continue;
            const std::uint8_t* gp = at + (g - base);
            while (bits != 0) {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
                bits &= bits - 1;
                const std::uint64_t q = g + i;
                record_result r{record_result::reset, false, 0};
                const std::uint32_t bit = std::uint32_t{1} << i;
                unsigned lead = 0;
                if (st.possible[k] & bit) {
                    r = score_possible(gp + i, q - lo, model, config->check, config->check_context,
                                       !(watch & bit));
                    // Where it may start a run (its phase has none, or one
                    // not yet known), the records that start it sooner.
                    if (r.what == record_result::scored && r.score >= opening_score &&
                        !(open & bit))
                        lead = lead_of(gp + i, q - lo, model);
                }
                apply(i, q, r, lead);
            }
        }
    }
};

/// Builds the models of the `n` bytes at `bytes` (a block) from every 11th
/// byte: a stride prime to every table's, and 6,000 samples a piece.
void models_of(const std::uint8_t* bytes, std::size_t n, block_models& models);

/// Scans the records that start in [from, to), all in the block at `block`,
/// each with its piece's model.
void scan_with_models(phase_scanner& phases, const std::uint8_t* at, std::uint64_t base,
                      std::uint64_t lo, std::uint64_t hi, std::uint64_t from, std::uint64_t to,
                      std::uint64_t block, const block_models& models);

/// Overlapping runs of different phases, resolved to the best.
struct resolver {
    growing<candidate> pending;
    std::uint64_t min_records = 1;  // a run cut below it (by the run before) is not reported

    static std::uint64_t end_of(const candidate& c) {
        return c.offset + vm_instruction_size * c.records;
    }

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
        // A run's lead may reach into the one before it at its phase (closed
        // as its sum fell): that one keeps its records.
        std::uint64_t phase_end[phase_count] = {};
        for (std::size_t k = 0; k < pending.count; ++k) {
            std::uint64_t& before = phase_end[c[k].offset % vm_instruction_size];
            if (before > c[k].offset && before < end_of(c[k])) {
                c[k].records -= (before - c[k].offset) / vm_instruction_size;
                c[k].offset = before;
                if (c[k].records < min_records) c[k].choice = candidate::dropped;
            }
            before = std::max(before, end_of(c[k]));
        }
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

}  // namespace vm_scan_detail
