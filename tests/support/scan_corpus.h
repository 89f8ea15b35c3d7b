// Planted corpora for the scanner's tests and benchmark: realistic VM code
// planted at unaligned offsets in other bytes, with the truth kept beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <vm_listing/scan.h>

// Found by argument lookup, so at the run's own (global) scope.
inline bool operator==(const vm_scan_run& a, const vm_scan_run& b) {
    return a.offset == b.offset && a.records == b.records && a.native_records == b.native_records &&
           a.score == b.score;
}
inline void PrintTo(const vm_scan_run& r, std::ostream* os) {
    *os << "{offset " << r.offset << ", " << r.records << " records, " << r.native_records
        << " native, score " << r.score << "}";
}

namespace scan_corpus {

using bytes = std::vector<std::uint8_t>;

/// Where a run of records was planted.
struct planted {
    std::uint64_t offset;
    std::uint64_t records;
};

/// Whole x86 instructions of 1 to 16 bytes, to fill native-code records.
struct x86_pieces {
    std::vector<bytes> pieces;
    std::string source;  // where they were cut from
};

/// Instruction length in 32-bit mode (0: none), for cutting real code.
using length_fn = std::size_t (*)(const std::uint8_t* code, std::size_t size);

/// Pieces cut from the .text of the ELF file at `path` with `length`, or,
/// when either is missing, from a small list of common encodings.
x86_pieces cut_x86_pieces(const char* path, length_fn length, std::size_t want);

/// Makes runs of VM code.
class code_generator {
  public:
    code_generator(std::uint64_t seed, const x86_pieces& x86);
    /// `records` records of code, the fields no row prints zero or random; a
    /// silent operation (no text) now and then when `silent`, whose place
    /// goes to `silent_at`.
    bytes run(std::size_t records, bool zero_unused, bool silent = false,
              std::vector<std::size_t>* silent_at = nullptr);
    std::mt19937_64& random() { return random_; }

  private:
    std::mt19937_64 random_;
    const x86_pieces& x86_;
};

/// A host to plant in.
enum class host_kind { random, zeros, files };

/// `size` bytes of the kind; files: the regular files under `dirs`, one
/// after another, in a fixed order.
bytes make_host(host_kind kind, std::size_t size, std::uint64_t seed,
                const std::vector<std::string>& dirs = {"/usr/lib", "/usr/bin"});

/// The regular files at `paths` (a file itself, or the files below a folder,
/// symbolic links not followed), in a fixed order.
std::vector<std::filesystem::path> regular_files(const std::vector<std::string>& paths);

/// The bytes of the regular files under `dirs` (ELF files first), up to `size`.
bytes machine_binaries(std::size_t size, const std::vector<std::string>& dirs);

/// Plants `count` runs of `min_records` to `max_records` records at
/// unaligned offsets, with space between; the truth is each run whole, its
/// silent operations in it, in order.
std::vector<planted> plant(bytes& host, code_generator& generator, std::size_t count,
                           std::size_t min_records, std::size_t max_records);

/// `size` random bytes (from `seed`) with `count` runs planted by a
/// generator of seed + 1 over the default x86 pieces, as the tools' tests
/// make their dumps; the runs planted in `truth` when given.
bytes planted_random(std::size_t size, std::uint64_t seed, std::size_t count,
                     std::size_t min_records, std::size_t max_records,
                     std::vector<planted>* truth = nullptr);

/// How a scan did against the truth.
struct tally {
    std::size_t short_runs = 0, short_found = 0;  // 8 to 15 records
    std::size_t long_runs = 0, long_found = 0;    // 16 or more
    std::size_t false_runs = 0;                   // overlapping no planted run
};

/// How the runs reported (in offset order) hold a planted run: `whole` when
/// one of them does, its bounds each within `slack` records of the run's
/// and no record of the run left outside it; `pieces`, the runs that
/// overlap it; `covered`, whether those runs' outer bounds do the same
/// (found in pieces, with nothing lost at its edges).
struct holding {
    bool whole = false, covered = false;
    std::size_t pieces = 0;
};
holding held(const planted& p, const std::vector<vm_scan_run>& sorted_runs, std::size_t slack = 2);

/// A planted run is found when a run reported starts and ends within
/// `slack` records of it, at its phase.
tally score(const std::vector<planted>& truth, const std::vector<vm_scan_run>& found,
            std::size_t slack = 2);

}  // namespace scan_corpus
