// Writes a copy of a host file with VM code lifted from real i386 functions
// planted in it, in every dialect, at unaligned offsets: a real host with
// real code in it, for side-by-side timings and comparisons of builds.
//   plant_lifted I386_DIR HOST OUT [RUNS]   (RUNS a dialect, default 40)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decoders/instruction_decoder.h"
#include "lifted_code.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: plant_lifted I386_DIR HOST OUT [RUNS]\n", stderr);
        return 2;
    }
    const std::size_t runs = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 40;
    const decoder_load load = load_x86_decoder(x86_syntax::intel);
    if (load.decoder == nullptr) {
        std::fputs("plant_lifted: no x86 decoder (Zydis)\n", stderr);
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    lifted_code::bytes host((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto functions = lifted_code::functions_in({argv[1]}, std::size_t{24} << 20);
    if (host.empty() || functions.empty()) {
        std::fputs("plant_lifted: no host bytes or no i386 functions\n", stderr);
        return 1;
    }
    std::mt19937_64 random(31);
    std::size_t planted = 0;
    for (const lifted_code::dialect& d : lifted_code::every_dialect()) {
        lifted_code::lifter lift(*load.decoder, d, 17);
        const lifted_code::bytes code = lift.lift(functions, 2000000);
        planted += lifted_code::plant(host, code, random, runs, 8, 400).size();
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(host.data()),
              static_cast<std::streamsize>(host.size()));
    out.close();
    if (!out) {
        std::perror("plant_lifted");
        return 1;
    }
    std::printf("%zu runs planted\n", planted);
    return 0;
}
