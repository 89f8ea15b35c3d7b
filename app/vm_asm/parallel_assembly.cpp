#include "parallel_assembly.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <vm_listing/assembler.h>
#include <vm_listing/vm_instruction.h>
#include "common/io_buffer.h"
#include "common/ordered_work.h"
#include "common/parallel_input.h"

namespace {

// A range's text: long enough for writes of a few tens of KB of records,
// short enough that every slot's text and records stay within about 10 MiB
// on 15 threads; longer ranges took more memory for no speed (peak_rss in
// bench/asm_vs_disasm.sh).
constexpr std::size_t range_bytes = 256u << 10;
// A record's line is at least "nop" and its line end.
constexpr std::size_t shortest_line = 4;

struct range_slot {
    std::uint64_t at = 0, end = 0;  ///< the range's bytes in the file
    io_buffer<char> text;
    io_buffer<unsigned char> records;
    std::size_t record_count = 0, lines = 0;
    bool failed = false;  ///< a refused line or a failed read: the one-thread way
};

// The start of the first line at or after `at` that starts a text: after a
// line end, and not indented (an indented line may be the x86 of native code
// before it). 0 when none is found within a window: the range is merged.
std::uint64_t text_start_after(int fd, std::uint64_t at, std::uint64_t size) {
    // A few lines' worth first: most lines are far shorter.
    for (const std::size_t window : {std::size_t{4096}, std::size_t{64 * 1024}}) {
        std::vector<char> buffer(window);
        const std::uint64_t from = at - 1;  // a line end right before `at` starts a line at it
        int read_error = 0;                 // a short read: no start here, one thread
        const std::size_t n =
            read_at(fd, buffer.data(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(window, size - from)), from,
                    read_error);
        bool after_line_end = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (after_line_end && buffer[i] != ' ' && buffer[i] != '\t' && buffer[i] != '\n')
                return from + i;
            after_line_end = buffer[i] == '\n';
        }
        if (n < window) break;  // the file's end
    }
    return 0;
}

void assemble_range(int fd, range_slot& slot) {
    const auto length = static_cast<std::size_t>(slot.end - slot.at);
    int read_error = 0;  // the one-thread way reads it again and reports it
    if (read_at(fd, slot.text.get(), length, slot.at, read_error) != length) {
        slot.failed = true;
        return;
    }
    vm_lines_state state;
    vm_assembly_error error;
    const std::size_t capacity = length / shortest_line + 1;
    const std::size_t mark = slot.at == 0 ? byte_order_mark_length(slot.text.get(), length) : 0;
    const vm_lines_assembled done = assemble_vm_lines(slot.text.get() + mark, length - mark, true,
                                                      slot.records.get(), capacity, error, state);
    slot.record_count = done.records;
    slot.lines = done.lines;
    slot.failed = error.column != 0 || done.consumed != length - mark;
}

}  // namespace

unsigned assembly_threads(std::uint64_t size) {
    return threads_for_bytes(size, 8u << 20);
}

parallel_assembly assemble_in_parallel(int fd, std::uint64_t size, unsigned threads,
                                       output_buffer& out) {
    parallel_assembly result;
    // The ranges' bounds, each at a line that starts a text.
    std::vector<std::uint64_t> bounds{0};
    for (std::uint64_t at = range_bytes; at < size; at += range_bytes) {
        const std::uint64_t start = text_start_after(fd, at, size);
        if (start == 0) return result;  // a line too long to cut near: one thread
        if (start > bounds.back()) bounds.push_back(start);
    }
    bounds.push_back(size);
    const std::size_t ranges = bounds.size() - 1;
    if (ranges < 2 || threads < 2) return result;  // all of it the one-thread way

    // Slots for a few ranges more than threads; a range k goes in slot k % slots.
    std::vector<range_slot> slots;
    try {
        slots.resize(std::min<std::size_t>(ranges, threads + threads / 2 + 2));
        for (range_slot& slot : slots) {
            slot.text = make_io_buffer<char>(range_bytes + 64 * 1024);
            slot.records = make_io_buffer<unsigned char>(
                ((range_bytes + 64 * 1024) / shortest_line + 1) * vm_instruction_size);
        }
    } catch (const std::bad_alloc&) {
        return result;  // the one-thread way, whose memory is small
    }
    // With no thread, nothing is taken: all of it goes the one-thread way.
    run_ordered(
        ranges, slots.size(), threads,
        [&](std::size_t k, std::size_t s, unsigned) {
            slots[s].at = bounds[k];
            slots[s].end = bounds[k + 1];
            assemble_range(fd, slots[s]);
        },
        [&](std::size_t k, std::size_t s) {
            const range_slot& slot = slots[s];
            if (slot.failed) return false;  // the one-thread way from here
            if (!put_through(out, reinterpret_cast<const char*>(slot.records.get()),
                             slot.record_count * vm_instruction_size)) {
                result.output_failed = true;
                return false;
            }
            result.resume_at = bounds[k + 1];
            result.lines += slot.lines;
            return true;
        });
    return result;
}
