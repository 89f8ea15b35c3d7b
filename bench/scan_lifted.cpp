// The scanner on VM code lifted from real 32-bit x86 (Debian's i386
// libraries, bench/fetch_i386_code.sh) in every dialect of the record format,
// planted in this machine's binaries: the share of runs found with both
// bounds within 2 records, by length (64 to 1000 records: found whole, as
// one run); then the false runs per 100 MB on real files with nothing
// planted, host class by host class, at the default threshold. A missing
// input skips its row, saying so.
//
//   scan_lifted I386_DIR [DUMPS_DIR [RUNS_A_LENGTH [THRESHOLD]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vm_listing/scan.h>
#include "decoders/instruction_decoder.h"
#include "lifted_code.h"
#include "scan_corpus.h"

namespace {

namespace fs = std::filesystem;
using scan_corpus::bytes;

// Measures the scanner in two passes that share one set of options. The first lifts the i386
// functions into records once per dialect, plants runs of three length classes in fresh hosts, and
// scores what the scan finds. The second scans real files with nothing planted, so whatever it
// finds is a false run. The decoder is needed for both the lifting and the native check, so main
// stops early without one. This pointer does not own it.
const instruction_decoder* decoder = nullptr;

// Accepts code only when its instructions end exactly at `length`; one that runs over the end
// fails to decode, since the decoder gets only the bytes left. It uses `decoder` unchecked,
// relying on main's early return.
int whole_instructions(const unsigned char* code, std::size_t length, void*) {
    char text[max_instruction_text];
    for (std::size_t at = 0; at < length;) {
        const std::size_t n = decoder->decode(code + at, length - at, text, sizeof text);
        if (n == 0) return 0;
        at += n;
    }
    return 1;
}

// The regular files under `dirs` whose names end in one of `suffixes` (any,
// when empty), in a fixed order, up to `limit` bytes.
bytes files_under(const std::vector<std::string>& dirs, const std::vector<std::string>& suffixes,
                  std::size_t limit) {
    std::vector<fs::path> files;
    for (const fs::path& path : scan_corpus::regular_files(dirs)) {
        const std::string name = path.filename().string();
        bool wanted = suffixes.empty();
        // A suffix followed by a dot also counts, anywhere in the name, so that versioned
        // libraries match: "libc.so.6" is taken for ".so".
        for (const std::string& s : suffixes)
            wanted = wanted ||
                     (name.size() >= s.size() &&
                      name.compare(name.size() - s.size(), s.size(), s) == 0) ||
                     name.find(s + ".") != std::string::npos;
        if (wanted) files.push_back(path);
    }
    bytes out;
    for (const fs::path& f : files) {
        if (out.size() >= limit) break;
        std::ifstream in(f, std::ios::binary);
        bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last file is cut to fit. The check at the top of the loop keeps out.size() below the
        // limit, so the subtraction cannot wrap.
        if (b.size() > limit - out.size()) b.resize(limit - out.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Results of one length class in one dialect. `in_pieces` is filled only for the longest class,
// the one where a run may be reported as several.
struct by_length {
    std::size_t runs = 0, found = 0, in_pieces = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: scan_lifted I386_DIR [DUMPS_DIR [RUNS_A_LENGTH [THRESHOLD]]]\n");
        return 2;
    }
    const std::string i386 = argv[1];
    const std::string dumps = argc > 2 ? argv[2] : "";
    const std::size_t runs = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 300;
    // `load` must live until main ends, because the global pointer, the lifters and the native
    // check all use the decoder it owns.
    const decoder_load load = load_x86_decoder(x86_syntax::intel);
    decoder = load.decoder.get();
    if (decoder == nullptr) {
        std::printf("no x86 decoder (Zydis): nothing to lift\n");
        return 0;
    }
    vm_scan_options options;
    options.native_check = whole_instructions;
    if (argc > 4) options.min_score = std::strtod(argv[4], nullptr);
    std::printf("threshold %.0f bits, runs of %zu records or more\n", options.min_score,
                options.min_records);

    const std::vector<bytes> functions = lifted_code::functions_in({i386}, std::size_t{24} << 20);
    std::size_t code_bytes = 0;
    for (const bytes& f : functions)
        code_bytes += f.size();
    std::printf("lifted from %zu functions (%.1f MB of i386 code) in %s\n", functions.size(),
                static_cast<double>(code_bytes) / 1e6, i386.c_str());
    if (functions.empty()) {
        std::printf("skipped: no i386 code (run bench/fetch_i386_code.sh %s)\n", i386.c_str());
        return 0;
    }

    // The shares add up to 100. With the default 300 runs they give 150, 105 and 45; other totals
    // round down for each class.
    const struct {
        const char* name;
        std::size_t min, max, share;  // runs of the length, per 100 planted
    } lengths[] = {{"8-15", 8, 15, 50}, {"16-63", 16, 63, 35}, {"64-1000", 64, 1000, 15}};
    std::printf("\n%-46s %8s %8s %8s %9s %12s\n", "dialect (planted in binaries)", "8-15", "16-63",
                "64-1000", "in pieces", "false/100MB");
    for (const lifted_code::dialect& d : lifted_code::every_dialect()) {
        lifted_code::lifter lift(*decoder, d, 17);
        // Each dialect its own stretch of the functions, so that rows differ in code too.
        const bytes code = lift.lift(functions, 2000000);
        // Seeded afresh for each dialect, so each one starts from the same random sequence.
        std::mt19937_64 random(23);
        by_length tally[3];
        double false_per_100mb = 0;
        std::size_t hosts_mb = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t count = runs * lengths[k].share / 100;
            // Sizes the host for runs of the greatest length plus 64 records each, at 32 bytes a
            // record, times four. For 45 runs of up to 1000 records that is 6128640 bytes, which
            // rounds down to 5 MiB, plus 1. The 1 also keeps the host from being empty when the
            // count is small or zero.
            const std::size_t mb = 1 + count * (lengths[k].max + 64) * 32 * 4 / (1 << 20);
            bytes host = scan_corpus::machine_binaries(
                mb << 20, {k == 1 ? "/usr/lib/x86_64-linux-gnu" : "/usr/lib", "/usr/bin"});
            const auto truth =
                lifted_code::plant(host, code, random, count, lengths[k].min, lengths[k].max);
            const auto found = vm_scan(host.data(), host.size(), options);
            tally[k].runs = truth.size();
            const scan_corpus::tally t = scan_corpus::score(truth, found);
            // The scorer splits found runs into short and long; the class is already known from k,
            // so both are added.
            tally[k].found = t.short_found + t.long_found;
            false_per_100mb += static_cast<double>(t.false_runs);
            hosts_mb += host.size() >> 20;
            if (k == 2)
                for (const scan_corpus::planted& p : truth) {
                    std::size_t pieces = 0;
                    // Counts the found runs that overlap the planted one, both taken as half-open
                    // byte ranges. A planted run at 1000 of 100 records ends at 4200: finds at
                    // 1000 (40 records) and 2600 (50 records) make two pieces, while one starting
                    // at 4200 does not count.
                    for (const vm_scan_run& r : found)
                        pieces += r.offset < p.offset + p.records * 32 &&
                                  p.offset < r.offset + r.records * 32;
                    tally[k].in_pieces += pieces > 1;
                }
        }
        std::printf("%-46s", d.name);
        // The floor of 1 avoids dividing by zero when a class has no planted runs; it then shows
        // 0.0%.
        for (const by_length& t : tally)
            std::printf(" %7.1f%%", 100.0 * static_cast<double>(t.found) /
                                        static_cast<double>(std::max<std::size_t>(1, t.runs)));
        std::printf(
            " %8.1f%% %12.1f\n",
            100.0 * static_cast<double>(tally[2].in_pieces) /
                static_cast<double>(std::max<std::size_t>(1, tally[2].runs)),
            false_per_100mb * 100 / static_cast<double>(std::max<std::size_t>(1, hosts_mb)));
    }

    std::printf("\n%-46s %10s %8s %12s %10s\n", "host, nothing planted", "MB", "runs",
                "false/100MB", "best score");
    const struct {
        const char* name;
        std::vector<std::string> dirs, suffixes;
    } hosts[] = {
        {"gettext catalogs (.mo)", {"/usr/share/locale"}, {".mo"}},
        {"i386 libraries", {i386 + "/unpacked"}, {".so"}},
        {"x86-64 binaries", {"/usr/lib/x86_64-linux-gnu", "/usr/bin"}, {}},
        {"Debian archives (.deb)", {i386 + "/debs", "/var/cache/apt/archives"}, {".deb"}},
        {"memory dumps of real processes", {dumps}, {}},
    };
    for (const auto& h : hosts) {
        // Only the dumps row can have an empty first directory, when DUMPS_DIR was not given; the
        // other rows start with fixed or extended paths.
        if (h.dirs[0].empty()) {
            std::printf("%-46s skipped: no dumps given\n", h.name);
            continue;
        }
        const bytes data = files_under(h.dirs, h.suffixes, std::size_t{400} << 20);
        // Besides reporting the missing input, this keeps the size that the rates below divide by
        // above zero.
        if (data.empty()) {
            std::printf("%-46s skipped: none here\n", h.name);
            continue;
        }
        // The clock starts after the files are in memory, so the GB/s figure covers the scan and
        // not the reading.
        const auto start = std::chrono::steady_clock::now();
        const auto found = vm_scan(data.data(), data.size(), options);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double best = 0;
        for (const vm_scan_run& r : found)
            best = std::max(best, r.score);
        const double mb = static_cast<double>(data.size()) / 1e6;
        // Each run found counts as false here: 2 runs in a full 400 MiB host (419.4 MB) print as
        // 0.5 per 100 MB.
        std::printf("%-46s %10.1f %8zu %12.1f %10.1f   (%.2f GB/s one thread)\n", h.name, mb,
                    found.size(), static_cast<double>(found.size()) * 100 / mb, best,
                    mb / 1000 / seconds);
    }
    return 0;
}
