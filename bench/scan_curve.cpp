// The scanner against planted corpora: for each threshold, the share of
// planted runs found with both bounds within 2 records, and the false runs
// per 100 MB, on random bytes, zeros and this machine's binaries as hosts,
// and on the binaries with nothing planted (their first MB_OF_BINARIES, 0
// for none; bench/scan_vs_cat.sh counts on every file instead).
//
//   scan_curve [MB_A_HOST [RUNS_A_HOST [MB_OF_BINARIES]]]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <vm_listing/scan.h>
#include "decoders/instruction_decoder.h"
#include "scan_corpus.h"

namespace {

// Plants generated runs in several hosts, scans each host once at the lowest threshold, and
// derives the whole curve by filtering those results. The decoder serves twice: it helps cut the
// x86 pieces that the generator uses, and it backs the native check given to the scanner. Without
// one, both uses are switched off and the curve is still printed. This pointer does not own the
// decoder; main sets it before any callback can run.
const instruction_decoder* decoder = nullptr;

std::size_t x86_length(const std::uint8_t* code, std::size_t size) {
    char text[max_instruction_text];
    return decoder->decode(code, size, text, sizeof text);
}

// A run scoring exactly the threshold is kept. The input is left whole, because main filters the
// same list again for the next threshold.
std::vector<vm_scan_run> above(const std::vector<vm_scan_run>& runs, double threshold) {
    std::vector<vm_scan_run> out;
    for (const vm_scan_run& r : runs)
        if (r.score >= threshold) out.push_back(r);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace scan_corpus;
    const std::size_t host_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
    const std::size_t runs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const std::size_t binaries_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
    const decoder_load load = load_x86_decoder(x86_syntax::intel);
    decoder = load.decoder.get();
    const x86_pieces x86 =
        cut_x86_pieces("/usr/bin/cmake", decoder != nullptr ? x86_length : nullptr, 20000);
    std::printf("x86 pieces: %zu from %s; native check: %s\n", x86.pieces.size(),
                x86.source.c_str(), decoder != nullptr ? "whole instructions (Zydis)" : "none");

    vm_scan_options options;
    options.min_score = 16;  // the lowest threshold of the curve
    if (decoder != nullptr) options.native_check = vm_listing_x86_check;
    const double thresholds[] = {16, 24, 32, 40, 48, 56, 64, 72, 80, 96};

    struct sample {
        const char* name;
        std::vector<vm_scan_run> found;
        std::vector<planted> truth;
        double mb;
    };
    std::vector<sample> samples;
    code_generator generator(7, x86);
    const host_kind kinds[] = {host_kind::random, host_kind::zeros, host_kind::files};
    const char* names[] = {"random", "zeros", "binaries"};
    for (int k = 0; k < 3; ++k) {
        bytes host = make_host(kinds[k], host_mb << 20, 11 + static_cast<unsigned>(k));
        // Half the runs 8 to 15 records, half 16 to 64.
        std::vector<planted> truth = plant(host, generator, runs / 2, 8, 15);
        bytes second = make_host(kinds[k], host_mb << 20, 21 + static_cast<unsigned>(k),
                                 {"/usr/lib/x86_64-linux-gnu", "/usr/libexec"});
        std::vector<planted> more = plant(second, generator, runs / 2, 16, 64);
        for (planted& p : more)
            p.offset += host.size();
        truth.insert(truth.end(), more.begin(), more.end());
        host.insert(host.end(), second.begin(), second.end());
        samples.push_back({names[k], vm_scan(host.data(), host.size(), options), truth,
                           static_cast<double>(host.size()) / 1e6});
    }
    if (binaries_mb > 0) {
        const bytes plain = machine_binaries(binaries_mb << 20, {"/usr/lib", "/usr/bin"});
        samples.push_back({"bare binaries",
                           vm_scan(plain.data(), plain.size(), options),
                           {},
                           static_cast<double>(plain.size()) / 1e6});
    }

    std::printf("\n%-9s", "threshold");
    for (const sample& s : samples)
        std::printf(" | %-14s %5.0f MB %-11s", s.name, s.mb,
                    s.truth.empty() ? "" : "8-15 16+ false");
    std::printf("\n");
    for (double t : thresholds) {
        std::printf("%9.0f", t);
        for (const sample& s : samples) {
            const tally r = score(s.truth, above(s.found, t));
            const double per_100mb = static_cast<double>(r.false_runs) * 100 / s.mb;
            if (s.truth.empty())
                std::printf(" | false %6.1f / 100 MB           ", per_100mb);
            else
                std::printf(
                    " | %5.1f%% %5.1f%% %6.1f/100MB  ",
                    100.0 * static_cast<double>(r.short_found) / static_cast<double>(r.short_runs),
                    100.0 * static_cast<double>(r.long_found) / static_cast<double>(r.long_runs),
                    per_100mb);
        }
        std::printf("\n");
    }
    return 0;
}
