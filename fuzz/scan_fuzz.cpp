// libFuzzer target: the scanner on any bytes. One call, pieces of sizes taken
// from the input and the threaded scan of a source must give the same runs;
// every run lies within the input, is in order, overlaps no other, holds
// possible records only and meets the thresholds; a piece's summary joins
// into the same runs, and one changed at places the input picks (its
// checksum made good) is refused before any run is reported, or joins into
// runs within the input, in order, that meet the thresholds; never a
// crash; and the vector filter agrees with its portable twin at every
// offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <vm_listing/scan.h>
#include "scan/model.h"
#include "scan/summary.h"

namespace {

struct bytes_source {
    const std::uint8_t* data;
};

std::size_t read_bytes(void* context, unsigned long long offset, void* to, std::size_t want) {
    std::memcpy(to, static_cast<bytes_source*>(context)->data + offset, want);
    return want;
}

int collect(void* context, const vm_scan_run* run, const unsigned char*) {
    static_cast<std::vector<vm_scan_run>*>(context)->push_back(*run);
    return 0;
}

bool same(const std::vector<vm_scan_run>& a, const std::vector<vm_scan_run>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].records != b[i].records ||
            a[i].native_records != b[i].native_records || a[i].score != b[i].score)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A heap copy of exactly the input, so that a read past it is caught.
    const auto input = std::make_unique<std::uint8_t[]>(size + 1);
    std::memcpy(input.get(), data, size);
    vm_scan_options options;
    options.min_records = 2;
    options.min_score = 0;
    const std::vector<vm_scan_run> whole = vm_scan(input.get(), size, options);

    std::uint64_t end = 0;
    for (const vm_scan_run& run : whole) {
        if (run.records < options.min_records || run.score < options.min_score) std::abort();
        if (run.offset < end || run.offset + run.records * 32 > size) std::abort();
        if (run.native_records > run.records) std::abort();
        for (std::uint64_t i = 0; i < run.records; ++i)
            if (!vm_scan_detail::possible(input.get() + run.offset + i * 32)) std::abort();
        end = run.offset + run.records * 32;
    }

    // Pieces of 1 to 256 bytes, by the input's first byte.
    const std::size_t piece = size > 0 ? std::size_t{data[0]} + 1 : 1;
    vm_scanner scanner(options);
    std::vector<vm_scan_run> pieces;
    auto take = [&](const vm_scan_run& run, const unsigned char*) { pieces.push_back(run); };
    for (std::size_t at = 0; at < size; at += piece)
        scanner.feed(input.get() + at, size - at < piece ? size - at : piece, take);
    scanner.finish(take);
    if (!same(pieces, whole)) std::abort();

    bytes_source source{input.get()};
    std::vector<vm_scan_run> threaded;
    if (vm_listing_scan_source(read_bytes, &source, size, &options, 3, collect, &threaded) !=
            VM_LISTING_SCAN_OK ||
        !same(threaded, whole))
        std::abort();

    if (size > 0) {
        void* made = nullptr;
        std::size_t made_size = 0;
        if (vm_listing_scan_piece(read_bytes, &source, size, 0, size, &options, &made,
                                  &made_size) != VM_LISTING_SCAN_OK)
            std::abort();
        std::vector<unsigned char> summary(static_cast<unsigned char*>(made),
                                           static_cast<unsigned char*>(made) + made_size);
        std::free(made);
        auto join = [&](std::vector<vm_scan_run>& runs) {
            const void* at = summary.data();
            const std::size_t n = summary.size();
            return vm_listing_scan_join(read_bytes, &source, size, &options, &at, &n, 1, collect,
                                        &runs);
        };
        std::vector<vm_scan_run> joined;
        if (join(joined) != VM_LISTING_SCAN_OK || !same(joined, whole)) std::abort();
        // Bytes after the summary's head changed where the input says.
        using vm_scan_detail::summary_head;
        const std::size_t body = summary.size() - sizeof(summary_head);
        for (std::size_t k = 1; k + 2 < size && k < 25; k += 3) {
            const std::size_t at = sizeof(summary_head) + (data[k] | data[k + 1] << 8) % body;
            summary[at] ^= data[k + 2] | 1;
        }
        summary_head head;
        std::memcpy(&head, summary.data(), sizeof head);
        head.checksum = vm_scan_detail::checksum_of(summary.data() + sizeof head, body);
        std::memcpy(summary.data(), &head, sizeof head);
        std::vector<vm_scan_run> changed;
        const int status = join(changed);
        if (status != VM_LISTING_SCAN_OK && status != VM_LISTING_SCAN_BAD_PIECE &&
            status != VM_LISTING_SCAN_READ_FAILED)  // a flag that says so
            std::abort();
        // Refused before any run is reported; else runs as a scan reports them.
        if (status == VM_LISTING_SCAN_BAD_PIECE && !changed.empty()) std::abort();
        std::uint64_t changed_end = 0;
        for (const vm_scan_run& run : changed) {
            if (run.offset < changed_end || run.offset > size || run.records == 0 ||
                run.records > (size - run.offset) / 32 || run.native_records > run.records ||
                run.records < options.min_records || run.score < options.min_score)
                std::abort();
            changed_end = run.offset + run.records * 32;
        }
    }

#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    if (__builtin_cpu_supports("avx2")) {
        // Room for the records before that the filter reads: seven of them.
        constexpr std::size_t room = vm_scan_detail::kind_history * 32;
        std::vector<std::uint8_t> padded(room + size + 64, 0);
        std::memcpy(padded.data() + room, data, size);
        std::uint64_t histogram[256] = {};
        for (std::size_t i = 0; i < size; ++i)
            ++histogram[data[i]];
        vm_scan_detail::block_model model;
        vm_scan_detail::make_model(histogram, size, model);
        for (std::size_t g = 0; g < size; ++g) {
            const std::uint8_t* at = padded.data() + room + g;
            const bool checked = g % 2;
            const unsigned before = g % 3 == 0 ? 0 : g % 3 == 1 ? 1 : vm_scan_detail::kind_history;
            std::int8_t wa[32], wb[32];
            const std::uint32_t known =
                g % 5 == 0 ? 0 : static_cast<std::uint32_t>(g * 2654435761u);
            const auto a =
                vm_scan_detail::possible_group_portable(at, model, checked, before, known, wa);
            const auto b =
                vm_scan_detail::possible_group_avx2(at, model, checked, before, known, wb);
            if (a.possible != b.possible || a.promising != b.promising ||
                std::memcmp(wa, wb, sizeof wa) != 0)
                std::abort();
        }
    }
#endif
    return 0;
}
