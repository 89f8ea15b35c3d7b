#include "parallel_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <vm_listing/line_pieces.h>
#include <vm_listing/listing.h>
#include <vm_listing/vm_instruction.h>
#include "common/progress.h"
#include "common/threads.h"

namespace {

// Below this many bytes one thread is as fast or faster: 15 threads took 1.3
// to 1.4 times as long as one on 2 to 8 MiB, 1.04 times on 16 MiB and 0.76 of
// the time on 32 MiB (bench/thread_scaling.sh, to /dev/null).
constexpr std::uint64_t threads_from = 24u << 20;

// A range is at most this many records, so that its text goes out in writes
// of 256 KiB or more, and its text at most about this size, whatever the
// style: what a thread touches stays a few MiB. The listings whose line is
// at most the text and an offset take twice the budget: their room is close
// to their text. The wider forms' room is about twice their text (-a -b -o:
// 219 bytes for about 100), so half the budget gives them ranges of 4,788
// records, writes of about 480 KB, and 12 MiB on 15 threads, where 2,048
// records (sized by a decoded record's room) wrote 17 to 86 KB at a time.
constexpr std::size_t max_range_records = 32768;
constexpr std::size_t text_budget = 2u << 20;
constexpr std::size_t wide_text_budget = 1u << 20;

// Each thread reads its ranges this much at a time, into a buffer that stays
// in its cache while the piece is listed: reading whole ranges first took
// memory bandwidth that the listing of 15 threads ran short of.
constexpr std::size_t piece_records = 2048;

// The slots' texts take at most this much memory, whatever -j asks for:
// threads past a few dozen gain nothing (the writer is the floor), and -j
// 1024 took 453 MB.
constexpr std::size_t slots_memory = 96u << 20;

// A slot's state: 2k when it is free for range k, 2k + 1 once range k is
// listed in it, `stopped` when the listing has ended early.
constexpr std::uint64_t stopped = UINT64_MAX;

// Waits are on a condition variable: the standard atomic wait spins on
// sched_yield first, which cost more system time than the listing itself
// while many threads waited for a slow writer.
class slot_state {
  public:
    explicit slot_state(std::uint64_t value) : value_(value) {}

    /// Waits until the state is `want` (true) or `stopped` (false).
    bool wait_for(std::uint64_t want) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ == want || value_ == stopped; });
        return value_ == want;
    }

    /// Sets the state to `to` unless it is `stopped`.
    void set(std::uint64_t to) {
        {
            const std::lock_guard lock(mutex_);
            if (value_ != stopped) value_ = to;
        }
        changed_.notify_all();
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            value_ = stopped;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t value_;
};

struct range_slot {
    explicit range_slot(std::uint64_t first_range) : state(2 * first_range) {}
    slot_state state;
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
    std::atomic<std::uint64_t> next{0};  ///< the next range to take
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

// Allocates nothing: what a thread needs was had before it started, so
// that running short of memory means fewer threads, never a lost listing.
void list_ranges(shared_listing& s, std::uint8_t* piece) noexcept {
    for (;;) {
        const std::uint64_t k = s.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= s.ranges) return;
        range_slot& slot = *s.slots[k % s.slots.size()];
        if (!slot.state.wait_for(2 * k)) return;
        const std::uint64_t first_record = k * s.range_records;
        list_range(s, s.first + first_record * vm_instruction_size,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(s.range_records, s.records - first_record)),
                   piece, slot);
        slot.state.set(2 * k + 1);
    }
}

}  // namespace

unsigned default_threads(std::uint64_t bytes) {
    // To /dev/null, 8 threads listed 4.5 times as fast as one and 15 threads
    // 5.2 times (bench/thread_scaling.sh). A thread is worth 4 MiB of input:
    // on 32 MiB every form was within a fifth of its best on 8 threads, where
    // 15 took up to 1.5 times plain's best.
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
    shared_listing s;
    s.fd = fd;
    s.base = static_cast<std::uint64_t>(here);
    const std::uint64_t left =
        st.st_size > here ? static_cast<std::uint64_t>(st.st_size - here) : 0;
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
            auto slot = std::make_unique<range_slot>(s.slots.size());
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
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i)
            workers.emplace_back(list_ranges, std::ref(s), s.pieces[i].get());
    } catch (const std::exception&) {
        // As many threads as the system gives (system_error, bad_alloc).
    }
    if (workers.empty()) {
        s.slots.clear();
        s.pieces.clear();
        return list_stream(fd, style, range, out);
    }

    // The ranges' texts in input order, each written as soon as it is listed.
    input_result result;
    std::uint64_t done = 0;  // records listed
    for (std::uint64_t k = 0; k < s.ranges; ++k) {
        range_slot& slot = *s.slots[k % s.slots.size()];
        slot.state.wait_for(2 * k + 1);
        if (slot.text.error != 0 && out.error == 0) out.error = slot.text.error;
        if (!put_through(out, slot.text.data.get(), slot.text.used)) {
            result.output_failed = true;
            break;
        }
        const std::size_t whole = slot.bytes / vm_instruction_size;
        done += whole;
        if (slot.read_error != 0) {
            result.read_error = slot.read_error;
            result.length = s.first + k * s.range_records * vm_instruction_size + slot.bytes;
            break;
        }
        if (whole < std::min<std::uint64_t>(s.range_records, s.records - k * s.range_records))
            break;  // the file is shorter now: the rest as one thread finds it
        slot.state.set(2 * (k + s.slots.size()));
    }
    for (auto& slot : s.slots)
        slot->state.stop();
    for (std::thread& t : workers)
        t.join();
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
