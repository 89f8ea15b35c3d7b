// libFuzzer target: the input's whole records are listed with every build
// of the bulk loop that this processor runs (the row formatter's reference,
// the portable, generic and AVX2 fast paths), which must give the same text;
// every record lists as nothing or one printable line within the maximum;
// and the sized functions, at a size taken from the input, never write at or
// past that size (the sanitizers and a canary watch that), also while
// another thread writes the input's bytes over the records being listed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <vm_listing/listing.h>
#include "fast/builds.h"

namespace {

constexpr char canary = 0x5a;

void check_line(const char* text, std::size_t length, const std::uint8_t* image) {
    if (length > vm_listing_max_length) std::abort();
    if (length == 0) {
        const std::uint8_t opcode = vm_effective_opcode(vm_instruction_from_bytes(image));
        if (opcode != 2 && opcode != 14 && opcode < vm_operation_count) std::abort();
        return;
    }
    if (text[length - 1] != '\n') std::abort();
    for (std::size_t i = 0; i + 1 < length; ++i)
        if (text[i] < 0x20 || text[i] > 0x7e) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vm_listing_detail;
    if (size < vm_instruction_size) return -1;  // not a whole record: keep it out of the corpus
    const std::size_t count = size / vm_instruction_size;
    // A heap copy of exactly the whole records, so that a read past them is caught.
    const auto images = std::make_unique<std::uint8_t[]>(count * vm_instruction_size);
    std::memcpy(images.get(), data, count * vm_instruction_size);

    // One record at a time, into a buffer of exactly the line size.
    const std::size_t room = count * vm_listing_max_length + 1;
    const auto expected = std::make_unique<char[]>(room);
    std::size_t expected_length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char line[vm_listing_line_size];
        const std::uint8_t* image = images.get() + i * vm_instruction_size;
        const std::size_t n = format_vm_record(image, line, sizeof line);
        check_line(line, n, image);
        std::memcpy(expected.get() + expected_length, line, n);
        expected_length += n;
    }

    // Every build, into a buffer of exactly the room that the longest text
    // needs; and again with the lines' lengths, each the one-record call's.
    const auto all = std::make_unique<char[]>(room);
    const auto lengths = std::make_unique<std::uint8_t[]>(count + 1);
    for (std::size_t b = 0; b < bulk_build_count; ++b) {
        if (!bulk_builds[b].runs_here()) continue;
        for (std::uint8_t* with : {static_cast<std::uint8_t*>(nullptr), lengths.get()}) {
            const vm_records_listed listed =
                bulk_builds[b].list(images.get(), count, all.get(), room, with);
            if (listed.records != count || listed.length != expected_length ||
                std::memcmp(all.get(), expected.get(), expected_length) != 0)
                std::abort();
            if (with == nullptr) continue;
            for (std::size_t i = 0; i < count; ++i) {
                char line[vm_listing_line_size];
                if (lengths[i] !=
                    format_vm_record(images.get() + i * vm_instruction_size, line, sizeof line))
                    std::abort();
            }
        }
    }

    // The sized functions at a size from the input's last byte: whole lines
    // of the text, or its first bytes, and nothing at or past the size.
    const std::size_t small = data[size - 1] % (vm_listing_line_size + 8);
    const auto buffer = std::make_unique<char[]>(small + 16);
    std::memset(buffer.get(), canary, small + 16);
    const vm_records_listed listed = format_vm_records(images.get(), count, buffer.get(), small);
    if (listed.records > count || (small > 0 && listed.length >= small) ||
        std::memcmp(buffer.get(), expected.get(), listed.length) != 0)
        std::abort();
    for (std::size_t at = small; at < small + 16; ++at)
        if (buffer[at] != canary) std::abort();
    std::memset(buffer.get(), canary, small + 16);
    const std::size_t first = format_vm_record(images.get(), buffer.get(), small);
    const std::size_t kept = small == 0 ? 0 : std::min(first, small - 1);
    if (std::memcmp(buffer.get(), expected.get(), kept) != 0) std::abort();
    for (std::size_t at = small; at < small + 16; ++at)
        if (buffer[at] != canary) std::abort();

    // The records changing under the calls, as a mapping another process
    // writes: the input's bytes written over them, round and round.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::size_t k = 0; !stop.load(std::memory_order_relaxed); ++k)
            std::atomic_ref<std::uint8_t>(images[k % (count * vm_instruction_size)])
                .store(static_cast<std::uint8_t>(data[(k * 7) % size] ^ k),
                       std::memory_order_relaxed);
    });
    for (int round = 0; round < 4; ++round) {
        for (const std::size_t at_size : {room, small}) {
            std::memset(all.get(), canary, room);
            const vm_records_listed changing =
                format_vm_records_with_offsets(images.get(), count, 0, all.get(), at_size);
            if (changing.records > count || (at_size > 0 && changing.length >= at_size))
                std::abort();
            if (format_vm_records(images.get(), count, all.get(), at_size).records > count)
                std::abort();
        }
        if (format_vm_record(images.get(), buffer.get(), small) > vm_listing_max_length)
            std::abort();
    }
    stop = true;
    writer.join();
    return 0;
}
