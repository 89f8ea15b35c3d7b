// Writes a dump to scan: stripes of this machine's binaries, random bytes
// and zeros, with runs of VM code planted at unaligned offsets; the truth,
// one "OFFSET RECORDS" line a run, to the second file.
//   make_scan_dump MIB DUMP TRUTH
#include <cstdio>
#include <cstdlib>

#include "scan_corpus.h"

int main(int argc, char** argv) {
    using namespace scan_corpus;
    if (argc != 4) {
        std::fputs("usage: make_scan_dump MIB DUMP TRUTH\n", stderr);
        return 2;
    }
    const std::size_t mib = std::strtoull(argv[1], nullptr, 10);
    std::FILE* dump = std::fopen(argv[2], "wb");
    std::FILE* truth = std::fopen(argv[3], "w");
    if (dump == nullptr || truth == nullptr) {
        std::perror("make_scan_dump");
        return 1;
    }
    const x86_pieces x86 = cut_x86_pieces(nullptr, nullptr, 0);
    code_generator generator(99, x86);
    // 8 MiB stripes: two of binaries, then one random, one of zeros.
    constexpr std::size_t stripe = 8 << 20;
    const bytes binaries = machine_binaries(mib / 2 << 20, {"/usr/lib", "/usr/bin"});
    std::size_t from_binaries = 0;
    for (std::size_t at = 0, k = 0; at < mib << 20; at += stripe, ++k) {
        bytes host;
        if (k % 4 < 2 && from_binaries + stripe <= binaries.size()) {
            host.assign(binaries.begin() + static_cast<std::ptrdiff_t>(from_binaries),
                        binaries.begin() + static_cast<std::ptrdiff_t>(from_binaries + stripe));
            from_binaries += stripe;
        } else {
            host = make_host(k % 4 == 3 ? host_kind::zeros : host_kind::random, stripe, k);
        }
        for (const planted& p : plant(host, generator, 8, 8, 64))
            std::fprintf(truth, "%zu %llu\n", at + p.offset,
                         static_cast<unsigned long long>(p.records));
        if (std::fwrite(host.data(), 1, host.size(), dump) != host.size()) {
            std::perror("make_scan_dump");
            return 1;
        }
    }
    return std::fclose(dump) == 0 && std::fclose(truth) == 0 ? 0 : 1;
}
