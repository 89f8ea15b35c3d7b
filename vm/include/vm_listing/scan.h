// Finding runs of VM instruction records inside any bytes: a memory dump, an
// executable's data, a disk image.
//
// A record may start at any byte offset. A record is possible where the
// format allows it: an operation of the table (silent ones too) of any kind
// but 4, or native code (kind 4 or opcode 13) with a count of 1 to 16, every
// register field its row prints below 8, and, when the caller gives a check,
// code bytes that pass it (whole x86 instructions). Possible records are
// common by chance, so each possible record is scored: the evidence, in
// bits, that it is code rather than the bytes around it, against the byte
// statistics of its aligned 64 KiB of input, half and half with its MiB's;
// an operation's kind against the kinds of the operations just before it;
// less what marks a table (its text, its operation, a register or a value
// again from the records just before; a value of 0 where zeros are common;
// values or bytes counting on; operations in order or repeating every 2 to
// 7 records). A run is a chain of records 32
// bytes apart, from its first record of 2 bits or more to where its summed
// score is at its best, with up to 3 weak records before its first and 2
// after its best that code's entry and exit have (bounds within a record or
// two of the code's); it ends at an impossible record, in a long fill of
// records alike, or when the sum falls `vm_scan_drop` bits below its best
// (or a few bits below its start). A
// silent operation adds or takes 2 bits at most. A run holds native code (a
// record in 32 at the least, in 64 for 256 records or more), as code does
// and tables do not. Of runs that overlap, the one with the higher score is
// kept.
//
// Results depend on the bytes only: the same for one call or many pieces,
// one thread or several.
//
// Public header: C++17 and later; the C interface is vm_listing.h, and this
// is a thin layer over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "vm_listing.h"

/// A run of records found: its offset, records, native records and score.
using vm_scan_run = vm_listing_scan_run;

inline constexpr std::size_t vm_scan_default_min_records = VM_LISTING_SCAN_MIN_RECORDS;
inline constexpr double vm_scan_default_min_score = VM_LISTING_SCAN_MIN_SCORE;
/// How far, in bits, a run's sum may fall below its best before it ends.
inline constexpr double vm_scan_drop = VM_LISTING_SCAN_DROP;

/// What a scan reports; `native_check` may be null (any code bytes pass).
struct vm_scan_options : vm_listing_scan_options {
    vm_scan_options() : vm_listing_scan_options{} { vm_listing_scan_defaults(this); }
};

namespace vm_scan_detail {

// found(run, bytes) as the C interface calls it: nothing, or false to stop.
template <typename Found>
int found_call(void* context, const vm_scan_run* run, const unsigned char* bytes) {
    auto& found = *static_cast<std::remove_reference_t<Found>*>(context);
    if constexpr (std::is_same_v<decltype(found(*run, bytes)), void>) {
        found(*run, bytes);
        return 0;
    } else {
        return found(*run, bytes) ? 0 : 1;
    }
}

template <typename Read>
std::size_t read_call(void* context, unsigned long long offset, void* to, std::size_t want) {
    auto& read = *static_cast<std::remove_reference_t<Read>*>(context);
    return read(static_cast<std::uint64_t>(offset), to, want);
}

}  // namespace vm_scan_detail

/// Scans input given in pieces of any size, as it comes (a pipe).
class vm_scanner {
  public:
    /// With `keep_bytes`, each run comes with its bytes (see vm_listing.h).
    /// Throws std::bad_alloc when memory runs out.
    explicit vm_scanner(const vm_scan_options& options = {}, bool keep_bytes = false)
        : scanner_(vm_listing_scanner_new(&options, keep_bytes)) {
        if (scanner_ == nullptr) throw std::bad_alloc();
    }
    ~vm_scanner() { vm_listing_scanner_free(scanner_); }
    vm_scanner(vm_scanner&& other) noexcept : scanner_(std::exchange(other.scanner_, nullptr)) {}
    vm_scanner& operator=(vm_scanner&& other) noexcept {
        std::swap(scanner_, other.scanner_);
        return *this;
    }

    /// Scans the next `size` bytes; calls found(run, bytes) for each run now
    /// decided, in input order (`bytes` null unless kept). found returns
    /// nothing, or false to stop; the result is false when it stopped.
    /// Throws std::logic_error when called from found itself.
    template <typename Found>
    bool feed(const void* data, std::size_t size, Found&& found) {
        return check(vm_listing_scanner_feed(scanner_, data, size,
                                             &vm_scan_detail::found_call<Found>, &found));
    }
    /// Ends the input; calls found for the runs left.
    template <typename Found>
    bool finish(Found&& found) {
        return check(
            vm_listing_scanner_finish(scanner_, &vm_scan_detail::found_call<Found>, &found));
    }

    /// The offset before which no run still to come starts.
    std::uint64_t undecided() const { return vm_listing_scanner_undecided(scanner_); }

  private:
    static bool check(int status) {
        if (status == VM_LISTING_SCAN_NO_MEMORY) throw std::bad_alloc();
        if (status == VM_LISTING_SCAN_IN_CALLBACK)
            throw std::logic_error("vm_scanner fed or finished from its own callback");
        return status == VM_LISTING_SCAN_OK;
    }
    vm_listing_scanner* scanner_;
};

/// How a scan of a source ended.
enum class vm_scan_end {
    done,         ///< every byte scanned, every run reported
    stopped,      ///< found asked to stop
    read_failed,  ///< a read gave fewer bytes than asked: the runs before it were reported
};

/// Scans `size` bytes that read(offset, to, want) gives at any offset (a
/// file), returning how many it read, on up to `threads` threads (0: one
/// for each processor); read must be safe to call from several threads at
/// once. found(run, bytes) is called on the calling thread for each run, in
/// input order (`bytes` is null). Throws std::bad_alloc when memory runs out.
template <typename Read, typename Found>
vm_scan_end vm_scan_source(Read&& read, std::uint64_t size, const vm_scan_options& options,
                           unsigned threads, Found&& found) {
    const int status =
        vm_listing_scan_source(&vm_scan_detail::read_call<Read>, &read, size, &options, threads,
                               &vm_scan_detail::found_call<Found>, &found);
    if (status == VM_LISTING_SCAN_NO_MEMORY) throw std::bad_alloc();
    if (status == VM_LISTING_SCAN_STOPPED) return vm_scan_end::stopped;
    if (status == VM_LISTING_SCAN_READ_FAILED) return vm_scan_end::read_failed;
    return vm_scan_end::done;
}

/// Scans bytes [begin, end) of a source of `size` bytes that read(offset,
/// to, want) gives, alone, for a scan cut into pieces that other processes
/// or machines scan: the summary, this build's own bytes, to give with the
/// other pieces' in order to vm_scan_join. `begin` is a multiple of
/// VM_LISTING_SCAN_PIECE_ALIGN, `end` one too or `size`; other bounds throw
/// std::invalid_argument. `failed` says whether a read failed (the
/// summary then ends there). Throws std::bad_alloc when memory runs out.
template <typename Read>
std::vector<unsigned char> vm_scan_piece(Read&& read, std::uint64_t size, std::uint64_t begin,
                                         std::uint64_t end, const vm_scan_options& options,
                                         bool* failed = nullptr) {
    void* made = nullptr;
    std::size_t made_size = 0;
    const int status = vm_listing_scan_piece(&vm_scan_detail::read_call<Read>, &read, size, begin,
                                             end, &options, &made, &made_size);
    if (status == VM_LISTING_SCAN_NO_MEMORY) throw std::bad_alloc();
    if (status == VM_LISTING_SCAN_BAD_PIECE) throw std::invalid_argument("vm_scan_piece: no piece");
    if (failed != nullptr) *failed = status == VM_LISTING_SCAN_READ_FAILED;
    const std::unique_ptr<void, decltype(&std::free)> held(made, &std::free);
    const auto* first = static_cast<const unsigned char*>(made);
    return std::vector<unsigned char>(first, first + made_size);
}

/// The runs of a scan cut into pieces: the vm_scan_piece summaries of
/// pieces that cover the source from 0 to `size`, in order, made with the
/// same options; found(run, bytes) gets the runs vm_scan_source finds (read
/// is called only where a piece left a part to the join). Summaries that do
/// not cover the source, are out of order, damaged or made otherwise throw
/// std::invalid_argument before any run is reported.
template <typename Read, typename Found>
vm_scan_end vm_scan_join(Read&& read, std::uint64_t size, const vm_scan_options& options,
                         const std::vector<std::vector<unsigned char>>& summaries, Found&& found) {
    std::vector<const void*> at;
    std::vector<std::size_t> sizes;
    at.reserve(summaries.size());
    sizes.reserve(summaries.size());
    for (const auto& summary : summaries) {
        at.push_back(summary.data());
        sizes.push_back(summary.size());
    }
    const int status =
        vm_listing_scan_join(&vm_scan_detail::read_call<Read>, &read, size, &options, at.data(),
                             sizes.data(), at.size(), &vm_scan_detail::found_call<Found>, &found);
    if (status == VM_LISTING_SCAN_NO_MEMORY) throw std::bad_alloc();
    if (status == VM_LISTING_SCAN_BAD_PIECE)
        throw std::invalid_argument("vm_scan_join: not the pieces of this source, in order");
    if (status == VM_LISTING_SCAN_STOPPED) return vm_scan_end::stopped;
    if (status == VM_LISTING_SCAN_READ_FAILED) return vm_scan_end::read_failed;
    return vm_scan_end::done;
}

/// The runs in `size` bytes at `data`, in one pass. Throws std::bad_alloc
/// when memory runs out.
inline std::vector<vm_scan_run> vm_scan(const void* data, std::size_t size,
                                        const vm_scan_options& options = {}) {
    std::vector<vm_scan_run> runs;
    bool short_of_memory = false;
    // No exception crosses the C calls: a run that finds no room stops the scan.
    auto take = [&](const vm_scan_run& run, const unsigned char*) {
        try {
            runs.push_back(run);
            return true;
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            return false;
        }
    };
    vm_scanner scanner(options);
    if (scanner.feed(data, size, take)) scanner.finish(take);
    if (short_of_memory) throw std::bad_alloc();
    return runs;
}
