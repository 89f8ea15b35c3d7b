// A scan cut across processes or machines: each piece of the source is
// scanned alone, part by part, as the scanner's threads scan their parts,
// into a summary; the summaries are taken in order by one carrier, as the
// calling thread takes the threads' parts, so the runs are one thread's.
// A summary is this build's own bytes: a head naming the layout, the
// options and the piece, then each part's state, runs and kept scores, all
// under a checksum, so that a damaged or foreign one is refused before any
// of it is used, and never read past its end. The checksum finds damage,
// not forgery: each part is also held to what a scan of it leaves.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vm_listing/vm_listing.h>
#include "scan/parts.h"
#include "scan/summary.h"

using namespace vm_scan_detail;

namespace {

/// Bytes appended in malloc's memory; `failed` once memory ran out.
struct byte_sink {
    unsigned char* bytes = nullptr;
    std::size_t used = 0, capacity = 0;
    bool failed = false;

    void put(const void* from, std::size_t n) {
        if (failed) return;
        if (capacity - used < n) {
            std::size_t more = std::max<std::size_t>(capacity * 2, 4096);
            while (more - used < n)
                more *= 2;
            void* bigger = std::realloc(bytes, more);
            if (bigger == nullptr) {
                failed = true;
                return;
            }
            bytes = static_cast<unsigned char*>(bigger);
            capacity = more;
        }
        std::memcpy(bytes + used, from, n);
        used += n;
    }
};

/// Reads a summary from its start, never past its end.
struct byte_source {
    const unsigned char* at;
    std::size_t left;

    bool take(void* to, std::size_t n) {
        if (n > left) return false;
        std::memcpy(to, at, n);
        at += n;
        left -= n;
        return true;
    }
    /// Passes over `count` items of `size` bytes; where they are, or null.
    const unsigned char* skip(std::uint64_t count, std::size_t size) {
        if (count > left / size) return nullptr;
        const unsigned char* start = at;
        at += count * size;
        left -= count * size;
        return start;
    }
};

/// Whether the part's head is the next part of the source: where it must
/// start, of its full length, scanned to its end unless a flag says why not.
bool part_in_place(const part_head& p, std::uint64_t begin, std::uint64_t size) {
    if (p.begin != begin || begin >= size || p.end != begin + std::min(part_size, size - begin))
        return false;
    if ((p.flags & ~(read_failed_flag | out_of_memory_flag | log_full_flag)) != 0) return false;
    if ((p.flags & (out_of_memory_flag | log_full_flag)) != 0)
        return p.scanned_to >= p.begin && p.scanned_to <= p.end;
    // A read fails at a block, before any of it is scanned.
    if ((p.flags & read_failed_flag) != 0)
        return p.scanned_to >= p.begin && p.scanned_to < p.end &&
               (p.scanned_to - p.begin) % block_size == 0;
    return p.scanned_to == p.end;
}

/// Scores as large as no input makes (2^20 units a record, the sum of
/// 2^36 records): a summary that holds more was not made by a scan, and its
/// sums could overflow as they go on.
constexpr std::int64_t score_bound = std::int64_t{1} << 56;

bool sane_score(std::int64_t s) {
    return s > -score_bound && s < score_bound;
}

/// The records of a phase from `from` on (a step of a record) that start
/// before `limit` and end by the source's `size`: those a part's scan takes.
std::uint64_t records_from(std::uint64_t from, std::uint64_t limit, std::uint64_t size) {
    if (size < vm_instruction_size) return 0;
    const std::uint64_t stop = std::min(limit, size - vm_instruction_size + 1);
    return from < stop ? (stop - from - 1) / vm_instruction_size + 1 : 0;
}

/// Whether a relative run (relative_close) of phase i, taken up at the
/// record before `from` and gone on by the records from `from` before
/// `end`, is what a scan leaves: its best end and its end that record or
/// one of them, in that order and at most tail_limit records apart, no more
/// native records than records, sums as large as its records make.
bool relative_sane(const phase_state& r, unsigned i, std::uint64_t from, std::uint64_t end,
                   std::uint64_t size) {
    const std::uint64_t records = records_from(from, end, size);
    const std::int64_t most = static_cast<std::int64_t>(records) << 20;
    if (r.sum < -most || r.sum > most || r.native > records || from < vm_instruction_size)
        return false;
    const std::uint64_t taken_at = from - vm_instruction_size;
    auto after = [&](std::uint64_t at) { return (at - taken_at) / vm_instruction_size; };
    return r.best_end % vm_instruction_size == i && r.best_end >= taken_at && r.best_end < end &&
           r.best_end <= size - vm_instruction_size && r.best >= 0 && r.best <= most &&
           r.native_best <= r.native && r.native_best <= after(r.best_end) && r.end >= r.best_end &&
           r.end < end && (r.end - r.best_end) % vm_instruction_size == 0 &&
           r.end - r.best_end <= tail_limit * vm_instruction_size &&
           r.native_end >= r.native_best && r.native_end <= r.native &&
           r.native_end - r.native_best <= (r.end - r.best_end) / vm_instruction_size;
}

/// Whether a part's state, runs and kept scores are what a scan of it
/// leaves, so that whatever the join makes of them lies within the source,
/// in order: each phase keeps the scores of all it took before it was
/// taken up (none in the source's first part, which knows the state
/// before), a relative run goes on from there, and its runs and open run
/// start after that, one after another, and end by where the part was
/// scanned to and by the source's end, with no more native records than
/// records.
bool part_sane(const part_head& p, const unsigned char* found, std::uint64_t size,
               const settings& config) {
    if ((p.flags & (out_of_memory_flag | log_full_flag)) != 0) {
        // Scanned again by the join: nothing of it is kept, its state unused.
        if (p.found != 0) return false;
        for (std::uint64_t count : p.logged)
            if (count != 0) return false;
        return true;
    }
    const std::uint64_t limit = p.scanned_to;
    if ((p.begin == 0 && p.synced != ~std::uint32_t{0}) || (p.end_open & ~p.synced) != 0)
        return false;
    const std::uint32_t taken_up = p.taken_relative | p.taken_closed;
    if ((p.taken_relative & p.taken_closed) != 0 || (taken_up & ~p.synced) != 0 ||
        (p.begin == 0 && taken_up != 0) || (p.relative_open & ~p.taken_relative) != 0 ||
        (p.relative_open & ~p.end_open) != 0 || p.unused2 != 0)
        return false;
    std::uint64_t next[phase_count];  // where each phase's next run may start
    // A lead may take in the reset before it, or reach into the run before
    // it at its phase (which keeps those records).
    std::uint64_t reach[phase_count];
    std::fill(reach, reach + phase_count, std::uint64_t{vm_instruction_size});
    for (unsigned i = 0; i < phase_count; ++i) {
        const std::uint64_t taken = records_from(p.begin + i, limit, size);
        const std::uint32_t bit = std::uint32_t{1} << i;
        if ((p.synced & bit) == 0) {
            if (p.logged[i] != taken) return false;
            next[i] = no_end;
        } else if (p.begin == 0) {
            if (p.logged[i] != 0) return false;
            next[i] = i;
        } else if ((taken_up & bit) != 0) {
            // Taken up at a kept record, the last.
            if (p.logged[i] == 0 || p.logged[i] > taken) return false;
            next[i] = p.begin + i + vm_instruction_size * p.logged[i];
            if ((p.taken_relative & bit) == 0) continue;
            const std::uint64_t from = next[i];
            if ((p.relative_open & bit) != 0) {
                if (!relative_sane(p.end_state[i], i, from, limit, size)) return false;
                next[i] = no_end;
                continue;
            }
            const relative_close& r = p.relative_end[i];
            if (r.at % vm_instruction_size != i || r.at < from || r.at >= limit ||
                r.at > size - vm_instruction_size ||
                !relative_sane(r.state, i, from, r.at + vm_instruction_size, size))
                return false;
            next[i] = r.at + vm_instruction_size;
        } else {
            if (p.logged[i] >= taken) return false;  // the reset is one of them
            next[i] = p.begin + i + vm_instruction_size * (p.logged[i] + 1);
        }
    }
    // The last record of `records` from `start` begins before the limit and
    // ends by the source's end.
    auto within = [&](std::uint64_t start, std::uint64_t records) {
        return records != 0 && start < limit &&
               records - 1 <= (limit - 1 - start) / vm_instruction_size &&
               records <= (size - start) / vm_instruction_size;
    };
    for (std::uint64_t k = 0; k < p.found; ++k) {
        candidate c;
        std::memcpy(&c, found + k * sizeof c, sizeof c);
        const unsigned i = static_cast<unsigned>(c.offset % vm_instruction_size);
        if (next[i] == no_end || c.offset + reach[i] < next[i] || !within(c.offset, c.records) ||
            c.records < config.min_records || c.native > c.records ||
            !native_enough(c.native, c.records) || !sane_score(c.score) ||
            static_cast<double>(c.score) < config.min_units || c.choice != candidate::undecided)
            return false;
        next[i] = c.offset + c.records * vm_instruction_size;
        reach[i] = lead_room;
    }
    for (unsigned i = 0; i < phase_count; ++i) {
        if ((p.end_open >> i & 1) == 0 || (p.relative_open >> i & 1) != 0) continue;
        const phase_state& s = p.end_state[i];
        if (s.start + reach[i] < next[i] || s.start % vm_instruction_size != i ||
            s.best_end < s.start || (s.best_end - s.start) % vm_instruction_size != 0 ||
            !within(s.start, (s.best_end - s.start) / vm_instruction_size + 1) ||
            s.native > records_from(s.start, limit, size) ||
            s.native_best > (s.best_end - s.start) / vm_instruction_size + 1 ||
            s.native_best > s.native || !sane_score(s.sum) || !sane_score(s.best) ||
            s.end < s.best_end || s.end - s.best_end > tail_limit * vm_instruction_size ||
            (s.end - s.best_end) % vm_instruction_size != 0 ||
            !within(s.start, (s.end - s.start) / vm_instruction_size + 1) ||
            s.native_end < s.native_best || s.native_end > s.native ||
            s.native_end - s.native_best > (s.end - s.best_end) / vm_instruction_size)
            return false;
    }
    return true;
}

/// A part of a summary as it lies there: its head, its runs and each
/// phase's kept scores.
struct part_view {
    part_head head;
    const unsigned char* found;
    const unsigned char* logged[phase_count];
};

/// Reads a summary, the one place that does: whether it is the piece of the
/// source that starts at `covered`, made with `config`, whole and each part
/// of it what a scan of the part leaves; then `covered` moves to its end
/// and `failed` says whether it ends at a failed read. Each part, once
/// checked, goes to `visit`, which returns false to stop; a part is checked
/// wholly before it is visited.
template <typename Visit>
bool read_summary(const unsigned char* bytes, std::size_t n, std::uint64_t& covered,
                  std::uint64_t size, const settings& config, bool& failed, Visit&& visit) {
    summary_head head;
    byte_source in{bytes, n};
    if (!in.take(&head, sizeof head)) return false;
    if (std::memcmp(head.magic, summary_magic, sizeof summary_magic) != 0 ||
        head.layout != layout_tag || head.size != size || head.begin != covered ||
        head.min_records != config.min_records || head.min_units != config.min_units ||
        head.checked != (config.check != nullptr ? 1u : 0u) ||
        head.checksum != checksum_of(in.at, in.left))
        return false;
    if (head.end <= head.begin || head.end > size) return false;
    std::uint64_t at = head.begin;
    failed = false;
    for (std::uint64_t k = 0; k < head.parts; ++k) {
        part_view part;
        part_head& p = part.head;
        if (failed || !in.take(&p, sizeof p) || !part_in_place(p, at, size) || p.end > head.end)
            return false;
        part.found = in.skip(p.found, sizeof(candidate));
        if (part.found == nullptr) return false;
        for (unsigned i = 0; i < phase_count; ++i)
            if ((part.logged[i] = in.skip(p.logged[i], sizeof(std::int16_t))) == nullptr)
                return false;
        if (!part_sane(p, part.found, size, config)) return false;
        failed = (p.flags & read_failed_flag) != 0;
        at = p.end;
        if (!visit(part)) return true;
    }
    if (in.left != 0 || (!failed && at != head.end)) return false;
    covered = head.end;
    return true;
}

}  // namespace

extern "C" int vm_listing_scan_piece(vm_listing_scan_reader read, void* read_context,
                                     unsigned long long size, unsigned long long begin,
                                     unsigned long long end, const vm_listing_scan_options* options,
                                     void** summary, std::size_t* summary_size) {
    if (summary == nullptr || summary_size == nullptr) return VM_LISTING_SCAN_BAD_PIECE;
    *summary = nullptr;
    *summary_size = 0;
    if (read == nullptr || begin % part_size != 0 || begin >= end || end > size ||
        (end % part_size != 0 && end != size))
        return VM_LISTING_SCAN_BAD_PIECE;
    const settings config = settings_of(options);
    part_job job{};
    job.buffer = static_cast<std::uint8_t*>(std::malloc(part_buffer_size));
    if (job.buffer == nullptr) return VM_LISTING_SCAN_NO_MEMORY;
    summary_head head{};
    std::memcpy(head.magic, summary_magic, sizeof summary_magic);
    head.layout = layout_tag;
    head.size = size;
    head.begin = begin;
    head.end = end;
    head.min_records = config.min_records;
    head.min_units = config.min_units;
    head.checked = config.check != nullptr ? 1 : 0;
    byte_sink out;
    out.put(&head, sizeof head);
    int status = VM_LISTING_SCAN_OK;
    for (std::uint64_t at = begin; at < end && !out.failed; at += part_size) {
        job.prepare(&config, read, read_context, size, at);
        scan_part(job, nullptr);
        part_head p{};
        p.begin = job.begin;
        p.end = job.end;
        p.scanned_to = job.scanned_to;
        p.end_open = job.end_open;
        p.synced = job.synced;
        p.taken_relative = job.taken.relative;
        p.taken_closed = job.taken.closed;
        p.relative_open = job.relative_open;
        p.flags = (job.read_failed ? read_failed_flag : 0u) |
                  (job.out_of_memory ? out_of_memory_flag : 0u) |
                  (job.log_full ? log_full_flag : 0u);
        // Only the phases in a run have a state, and only those that left
        // the run they came in with its end; the others' are left as zeros.
        for (unsigned i = 0; i < phase_count; ++i) {
            if ((job.end_open >> i & 1) != 0) p.end_state[i] = job.end_state[i];
            if ((job.taken.relative & ~job.relative_open) >> i & 1)
                p.relative_end[i] = job.taken.ended[i];
        }
        // A part that ran out of room or memory is scanned again by the
        // join, from the state before it: nothing of it is kept.
        const bool again = job.out_of_memory || job.log_full;
        p.found = again ? 0 : job.found.count;
        for (unsigned i = 0; i < phase_count; ++i)
            p.logged[i] = again ? 0 : job.logs[i].entries.count;
        out.put(&p, sizeof p);
        if (p.found != 0) out.put(job.found.items, p.found * sizeof(candidate));
        for (unsigned i = 0; i < phase_count; ++i)
            if (p.logged[i] != 0)
                out.put(job.logs[i].entries.items, p.logged[i] * sizeof(std::int16_t));
        ++head.parts;
        if (job.read_failed) {
            status = VM_LISTING_SCAN_READ_FAILED;
            break;
        }
    }
    std::free(job.buffer);
    if (out.failed) {
        std::free(out.bytes);
        return VM_LISTING_SCAN_NO_MEMORY;
    }
    head.checksum = checksum_of(out.bytes + sizeof head, out.used - sizeof head);
    std::memcpy(out.bytes, &head, sizeof head);
    *summary = out.bytes;
    *summary_size = out.used;
    return status;
}

extern "C" int vm_listing_scan_join(vm_listing_scan_reader read, void* read_context,
                                    unsigned long long size, const vm_listing_scan_options* options,
                                    const void* const* summaries, const std::size_t* summary_sizes,
                                    std::size_t count, vm_listing_scan_found found,
                                    void* found_context) {
    if (read == nullptr || found == nullptr ||
        (count != 0 && (summaries == nullptr || summary_sizes == nullptr)))
        return VM_LISTING_SCAN_BAD_PIECE;
    const settings config = settings_of(options);
    // Every summary is checked whole before any run is reported.
    auto each_part = [&](auto&& visit) {
        std::uint64_t covered = 0;
        bool failed = false, stopped = false;
        auto until_stopped = [&](const part_view& part) {
            stopped = !visit(part);
            return !stopped;
        };
        for (std::size_t i = 0; i < count && !failed && !stopped; ++i)
            if (summaries[i] == nullptr ||
                !read_summary(static_cast<const unsigned char*>(summaries[i]), summary_sizes[i],
                              covered, size, config, failed, until_stopped))
                return false;
        return stopped || failed || covered == size;
    };
    if (!each_part([](const part_view&) { return true; })) return VM_LISTING_SCAN_BAD_PIECE;

    part_taker taker(&config, found, found_context);
    part_job job{};
    job.buffer = static_cast<std::uint8_t*>(std::malloc(part_buffer_size));
    if (job.buffer == nullptr) return VM_LISTING_SCAN_NO_MEMORY;
    each_part([&](const part_view& part) {
        const part_head& p = part.head;
        job.prepare(&config, read, read_context, size, p.begin);
        for (std::uint64_t f = 0; f < p.found && !job.out_of_memory; ++f) {
            candidate c;
            std::memcpy(&c, part.found + f * sizeof c, sizeof c);
            if (!job.found.push(c)) job.out_of_memory = true;
        }
        for (unsigned ph = 0; ph < phase_count; ++ph)
            for (std::uint64_t e = 0; e < p.logged[ph] && !job.out_of_memory; ++e) {
                std::int16_t entry;
                std::memcpy(&entry, part.logged[ph] + e * sizeof entry, sizeof entry);
                if (!job.logs[ph].entries.push(entry)) job.out_of_memory = true;
            }
        if (job.out_of_memory) {
            taker.status = VM_LISTING_SCAN_NO_MEMORY;
            return false;
        }
        if ((p.flags & (log_full_flag | out_of_memory_flag)) != 0) {
            // Scanned again here, from the state before it.
            job.prepare(&config, read, read_context, size, p.begin);
            scan_part(job, &taker.carried.flow);
        } else {
            job.scanned_to = p.scanned_to;
            job.end_open = p.end_open;
            job.synced = p.synced;
            job.taken.relative = p.taken_relative;
            job.taken.closed = p.taken_closed;
            job.relative_open = p.relative_open;
            job.read_failed = (p.flags & read_failed_flag) != 0;
            std::memcpy(job.end_state, p.end_state, sizeof job.end_state);
            std::memcpy(job.taken.ended, p.relative_end, sizeof job.taken.ended);
        }
        if (!taker.take(job, size)) {
            // A phase was not as the piece took it up: scanned again here.
            job.prepare(&config, read, read_context, size, p.begin);
            scan_part(job, &taker.carried.flow);
            taker.take(job, size);
        }
        return taker.status == VM_LISTING_SCAN_OK;
    });
    std::free(job.buffer);
    return taker.status;
}
