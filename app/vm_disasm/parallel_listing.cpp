#include "parallel_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include <vm_listing/vm_instruction.h>
#include "common/inputs.h"
#include "common/ordered_work.h"
#include "common/parallel_input.h"
#include "common/progress.h"

namespace {

// Below this many bytes one thread is as fast or faster: starting the
// threads costs more than they save (bench/thread_scaling.sh, to /dev/null).
constexpr std::uint64_t threads_from = 24u << 20;

// A range is at most this many records, so that its text goes out in large
// writes, and its text at most about this size, whatever the style: what a
// thread touches stays a few MiB. The listings whose line is at most the
// text and an offset take twice the budget, their room being close to their
// text; the wider forms' room is about twice their text, so half the budget
// gives them writes as large (strace in bench/thread_scaling.sh).
constexpr std::size_t max_range_records = 32768;
constexpr std::size_t text_budget = 2u << 20;
constexpr std::size_t wide_text_budget = 1u << 20;

// Each thread reads its ranges this much at a time, into a buffer that stays
// in its cache while the piece is listed: reading whole ranges first took
// memory bandwidth that the listing of 15 threads ran short of.
constexpr std::size_t piece_records = 2048;

// The slots' texts take at most this much memory, whatever -j asks for:
// threads past a few dozen gain nothing (the writer is the floor), and the
// slots of -j 1024 would take hundreds of MB.
constexpr std::size_t slots_memory = 96u << 20;

struct range_slot {
    output_buffer text;
    std::size_t bytes = 0;  ///< bytes read into `input`
    int read_error = 0;
};

struct shared_listing {
    int fd = -1;
    std::uint64_t base = 0;   ///< file offset of the input's byte 0
    std::uint64_t first = 0;  ///< input offset of the first record
    std::uint64_t records = 0;
    std::size_t range_records = 0;
    std::uint64_t ranges = 0;
    const listing_style* style = nullptr;
    std::vector<std::unique_ptr<range_slot>> slots;
    std::vector<io_buffer<std::uint8_t>> pieces;  ///< one read buffer per thread
};

// Lists the range's records a piece at a time into the slot, up to a read
// that fails or comes short.
void list_range(const shared_listing& s, std::uint64_t at, std::size_t records, std::uint8_t* piece,
                range_slot& slot) {
    slot.text.used = 0;
    slot.bytes = 0;
    slot.read_error = 0;
    while (records > 0) {
        const std::size_t n = records < piece_records ? records : piece_records;
        const std::size_t got = read_at(s.fd, piece, n * vm_instruction_size,
                                        s.base + at + slot.bytes, slot.read_error);
        progress_reached(s.base + at + slot.bytes + got);
        // Never false with the slot's room; shown as a write error if it were.
        if (!list_records(piece, got / vm_instruction_size, at + slot.bytes, *s.style, slot.text))
            return;
        slot.bytes += got;
        if (got < n * vm_instruction_size) return;
        records -= n;
    }
}

}  // namespace

unsigned default_threads(std::uint64_t bytes) {
    // A thread is worth 4 MiB of input: fewer threads on a small file keep
    // every form near its best, more add little past 8 (bench/thread_scaling.sh).
    return threads_for_bytes(bytes, 4u << 20);
}

bool worth_threads(std::uint64_t bytes) {
    return bytes >= threads_from;
}

input_result list_file_in_parallel(int fd, const listing_style& style, const input_range& range,
                                   unsigned jobs, output_buffer& out) {
    struct stat st;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (jobs < 2 || here < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return list_stream(fd, style, range, out);
    const std::uint64_t size = input_size(fd, st).value_or(0);
    shared_listing s;
    s.fd = fd;
    s.base = static_cast<std::uint64_t>(here);
    const std::uint64_t left = size > s.base ? size - s.base : 0;
    s.first = std::min(range.skip, left);
    s.records = std::min((left - s.first) / vm_instruction_size, range.count);
    const std::size_t room = listing_room(style);
    const std::size_t budget = room <= vm_line_pieces::max_offset_text + vm_listing_max_length
                                   ? text_budget
                                   : wide_text_budget;
    s.range_records = std::clamp<std::size_t>(budget / room, piece_records, max_range_records);
    s.ranges = (s.records + s.range_records - 1) / s.range_records;
    s.style = &style;
    if (s.ranges < 2) return list_stream(fd, style, range, out);

    const std::size_t capacity = listing_capacity(s.range_records, style);
    std::uint64_t threads = std::min<std::uint64_t>(jobs, s.ranges);
    // A few ranges more than threads, listed while the writer is behind.
    std::size_t slots = static_cast<std::size_t>(threads + threads / 2 + 2);
    slots = std::max<std::size_t>(2, std::min(slots, slots_memory / capacity));
    threads = std::min<std::uint64_t>(threads, slots - 1);
    // As many slots and threads as memory and the system give; the same
    // listing on fewer, or on one.
    try {
        while (s.slots.size() < slots) {
            auto slot = std::make_unique<range_slot>();
            slot->text = make_output_buffer(-1, capacity);
            s.slots.push_back(std::move(slot));
        }
    } catch (const std::bad_alloc&) {
    }
    threads = std::min<std::uint64_t>(threads, s.slots.size() > 1 ? s.slots.size() - 1 : 0);
    try {
        while (s.pieces.size() < threads)
            s.pieces.push_back(make_io_buffer<std::uint8_t>(piece_records * vm_instruction_size));
    } catch (const std::bad_alloc&) {
    }
    threads = s.pieces.size();

    // The ranges listed on the threads, their texts written in input order,
    // each as soon as it is listed. The work allocates nothing: what a thread
    // needs was had before it started, so that running short of memory means
    // fewer threads, never a lost listing.
    input_result result;
    std::uint64_t done = 0;  // records listed
    const ordered_work_done worked = run_ordered(
        static_cast<std::size_t>(s.ranges), s.slots.size(), static_cast<unsigned>(threads),
        [&](std::size_t k, std::size_t slot, unsigned thread) {
            const std::uint64_t first_record = k * s.range_records;
            list_range(s, s.first + first_record * vm_instruction_size,
                       static_cast<std::size_t>(
                           std::min<std::uint64_t>(s.range_records, s.records - first_record)),
                       s.pieces[thread].get(), *s.slots[slot]);
        },
        [&](std::size_t k, std::size_t index) {
            range_slot& slot = *s.slots[index];
            if (slot.text.error != 0 && out.error == 0) out.error = slot.text.error;
            if (!put_through(out, slot.text.data.get(), slot.text.used)) {
                result.output_failed = true;
                return false;
            }
            const std::size_t whole = slot.bytes / vm_instruction_size;
            done += whole;
            if (slot.read_error != 0) {
                result.read_error = slot.read_error;
                result.length = s.first + k * s.range_records * vm_instruction_size + slot.bytes;
                return false;
            }
            // A file shorter now: the rest as one thread finds it.
            return whole >=
                   std::min<std::uint64_t>(s.range_records, s.records - k * s.range_records);
        });
    if (worked.threads == 0) {
        s.slots.clear();
        s.pieces.clear();
        return list_stream(fd, style, range, out);
    }
    if (result.output_failed || result.read_error != 0) return result;

    // What is past the ranges (a record's last bytes, what was appended
    // since) is read on from here, as the single thread would.
    const std::uint64_t at = s.first + done * vm_instruction_size;
    if (::lseek(fd, static_cast<off_t>(s.base + at), SEEK_SET) < 0) {
        result.read_error = errno;
        result.length = at;
        return result;
    }
    return list_stream_at(fd, at, range.count - done, style, out);
}
