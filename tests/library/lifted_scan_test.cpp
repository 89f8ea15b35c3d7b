// The scanner on VM code lifted from real compiler output (ordinary C built
// for i386 at four levels), in every dialect the record format allows: a
// corpus made apart from the scanner's model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <vm_listing/operation_table.h>
#include <vm_listing/scan.h>
#include <vm_listing/vm_instruction.h>
#include <vm_listing/x86_check.h>
#include "lifted_code.h"

namespace {

using scan_corpus::bytes;

// LIFTED_OBJECTS holds paths joined by colons, so getline with ':' gives one object file at a
// time: "a.o:b.o" becomes two entries.
std::vector<bytes> lifted_functions() {
    std::vector<std::string> paths;
    std::istringstream list(LIFTED_OBJECTS);
    for (std::string p; std::getline(list, p, ':');)
        paths.push_back(p);
    return lifted_code::functions_in(paths, ~std::size_t{0});
}

class LiftedCode : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        load = new decoder_load(load_x86_decoder(x86_syntax::intel));
        functions = new std::vector<bytes>(lifted_functions());
    }
    static void TearDownTestSuite() {
        delete load;
        delete functions;
    }
    void SetUp() override {
        if (load->decoder == nullptr) GTEST_SKIP() << "no x86 decoder to lift with";
        options.native_check = vm_x86_native_check;
    }

    // The same dialect and seed are meant to name the same code, so tests that need other code
    // pass another seed. The limit given to lift is huge, yet times 32 bytes it still fits a
    // size_t.
    bytes lift(const lifted_code::dialect& d, std::uint64_t seed = 3) const {
        lifted_code::lifter lifter(*load->decoder, d, seed);
        return lifter.lift(*functions, ~std::size_t{0} / 64);
    }

    static decoder_load* load;
    static std::vector<bytes>* functions;
    vm_scan_options options;
};
decoder_load* LiftedCode::load = nullptr;
std::vector<bytes>* LiftedCode::functions = nullptr;

bytes random_host(std::size_t size, std::uint64_t seed) {
    return scan_corpus::make_host(scan_corpus::host_kind::random, size, seed);
}

/// The runs of `host` scanned as a file on `threads` threads.
std::vector<vm_scan_run> on_threads(const bytes& host, const vm_scan_options& options,
                                    unsigned threads) {
    auto read = [](void* context, unsigned long long offset, void* to, std::size_t want) {
        std::memcpy(to, static_cast<const bytes*>(context)->data() + offset, want);
        return want;
    };
    auto collect = [](void* context, const vm_scan_run* run, const unsigned char*) {
        static_cast<std::vector<vm_scan_run>*>(context)->push_back(*run);
        return 0;
    };
    std::vector<vm_scan_run> runs;
    const int status = vm_listing_scan_source(read, const_cast<bytes*>(&host), host.size(),
                                              &options, threads, collect, &runs);
    EXPECT_EQ(status, VM_LISTING_SCAN_OK);
    return runs;
}

TEST_F(LiftedCode, TheCompilersCodeBecomesOperationsAndNativeCode) {
    ASSERT_GT(functions->size(), 80u);
    const bytes code = lift(lifted_code::every_dialect()[0]);
    std::size_t native = 0, operations = 0;
    for (std::size_t at = 0; at < code.size(); at += 32) {
        const std::uint8_t* r = code.data() + at;
        // Byte 16 is the kind and byte 17 the opcode. Either one can make a record native, so both
        // are looked at before the opcode is held to the table's range.
        const bool is_native = r[16] == vm_kind_native || r[17] == vm_opcode_native;
        native += is_native;
        operations += !is_native;
        ASSERT_TRUE(is_native || r[17] < vm_operation_count) << "record " << at / 32;
    }
    EXPECT_GT(code.size() / 32, 2000u);
    // Multiplying keeps the comparison in whole numbers: of 2001 records, 501 native ones pass
    // (2004) and 500 do not (2000).
    EXPECT_GT(native * 4, code.size() / 32);      // a quarter or more native code
    EXPECT_GT(operations * 4, code.size() / 32);  // and as much in operations
}

// Each dialect, planted in random bytes: short runs, longer ones, and runs
// of a few hundred records found whole.
TEST_F(LiftedCode, EveryDialectIsFound) {
    const struct {
        // The run lengths are in records. The first row plants 60 runs of 8 to 15 records and
        // wants 70 per cent, so 42 found is just enough: 4200 against 4200.
        std::size_t min, max, count;
        int share;  // found, per cent, at the least
    } lengths[] = {{8, 15, 60, 70}, {16, 63, 40, 90}, {64, 400, 12, 90}};
    for (const lifted_code::dialect& d : lifted_code::every_dialect()) {
        const bytes code = lift(d);
        // Seeded again for each dialect, so where its runs land does not depend on the dialects
        // tried before it.
        std::mt19937_64 random(11);
        for (const auto& l : lengths) {
            // Three times the room that the longest runs need with 64 records of gap each. For the
            // first row that is 60 * 79 * 32 * 3 = 455040 bytes.
            bytes host = random_host(l.count * (l.max + 64) * 32 * 3, 5);
            const auto truth = lifted_code::plant(host, code, random, l.count, l.min, l.max);
            ASSERT_EQ(truth.size(), l.count);
            const auto t = scan_corpus::score(truth, vm_scan(host.data(), host.size(), options));
            const std::size_t found = t.short_found + t.long_found;
            EXPECT_GE(found * 100, l.count * static_cast<std::size_t>(l.share))
                << d.name << ", runs of " << l.min << " to " << l.max << ": " << found << " of "
                << l.count;
            EXPECT_EQ(t.false_runs, 0u) << d.name;
        }
    }
}

// Runs found whole: one run reported holds each, both bounds within two
// records, none of its records left outside. A run planted from a
// function's first record begins with the context saved (vm_pushad,
// vm_pushfd) or an argument pushed, which prove little; one planted up to a
// function's end ends with the context restored and a return, as the
// records just before (other exits) did. Runs with a tenth and three tenths
// of their records silent as well. In .so files, where a record's bytes are
// common ones, and in random bytes.
TEST_F(LiftedCode, RunsAreFoundWholeFromTheirEntryToTheirExit) {
    const struct {
        lifted_code::anchor where;
        double silent;
        int share;  // found whole, per cent, at the least
    } cases[] = {
        {lifted_code::anchor::anywhere, 0, 95},   {lifted_code::anchor::at_entry, 0, 95},
        {lifted_code::anchor::at_exit, 0, 95},    {lifted_code::anchor::anywhere, 0.1, 95},
        {lifted_code::anchor::at_entry, 0.3, 85}, {lifted_code::anchor::at_exit, 0.3, 90},
    };
    const scan_corpus::bytes so = scan_corpus::machine_binaries(
        std::size_t{12} << 20, {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/bin"});
    for (const auto& c : cases)
        for (const lifted_code::dialect& d :
             {lifted_code::every_dialect()[0], lifted_code::every_dialect()[6]})
            for (const bool in_binaries : {false, true}) {
                if (in_binaries && so.size() < (std::size_t{12} << 20)) continue;
                lifted_code::lifter lifter(*load->decoder, d, 5, c.silent);
                const bytes code = lifter.lift(*functions, ~std::size_t{0} / 64);
                std::mt19937_64 random(19);
                bytes host = in_binaries ? so : random_host(std::size_t{12} << 20, 7);
                const auto truth = lifted_code::plant(
                    host, code, random, 120, 16, 200, c.where,
                    c.where == lifted_code::anchor::at_entry ? lifter.entries() : lifter.exits());
                ASSERT_EQ(truth.size(), 120u);
                auto found = vm_scan(host.data(), host.size(), options);
                std::sort(
                    found.begin(), found.end(),
                    [](const vm_scan_run& a, const vm_scan_run& b) { return a.offset < b.offset; });
                std::size_t whole = 0;
                for (const scan_corpus::planted& p : truth)
                    whole += scan_corpus::held(p, found).whole;
                EXPECT_GE(whole * 100, truth.size() * static_cast<std::size_t>(c.share))
                    << d.name << (in_binaries ? ", in .so files" : ", in random bytes")
                    << ", anchor " << static_cast<int>(c.where) << ", " << c.silent * 100
                    << "% silent: " << whole << " of " << truth.size() << " whole";
            }
}

// A stretch lifted from a function's entry on starts at its first record,
// the context saved (or a record or two sooner, where random bytes before
// it happen to be records).
TEST_F(LiftedCode, AFunctionsSavedContextStartsItsRun) {
    const lifted_code::dialect& d = lifted_code::every_dialect()[0];
    lifted_code::lifter lifter(*load->decoder, d, 5);
    const bytes code = lifter.lift(*functions, ~std::size_t{0} / 64);
    std::size_t tried = 0, kept = 0;
    for (const std::size_t entry : lifter.entries()) {
        const std::uint8_t* first = code.data() + entry * 32;
        if (entry + 40 > code.size() / 32 || first[17] != 8 || first[32 + 17] != 11) continue;
        if (++tried > 40) break;
        bytes host = random_host(8192, entry);
        std::copy(first, first + 40 * 32, host.begin() + 1001);
        const auto runs = vm_scan(host.data(), host.size(), options);
        kept += !runs.empty() && runs[0].offset <= 1001 && 1001 - runs[0].offset <= 64;
    }
    ASSERT_GT(tried, 20u);
    EXPECT_GE(kept * 100, tried * 95) << kept << " of " << tried << " start at vm_pushad";
}

// The whole lifted output of the least optimised object, with its repeated
// pushes, stores stepping through a frame and tiny getters, and silent
// operations here and there, is one run.
TEST_F(LiftedCode, ALongRunOfRealCodeIsFoundWhole) {
    std::vector<bytes> unoptimised;
    std::istringstream list(LIFTED_OBJECTS);
    std::string first;
    // Only the first path is read; this test lifts a single object.
    std::getline(list, first, ':');
    for (const lifted_code::dialect& d :
         {lifted_code::every_dialect()[0], lifted_code::every_dialect()[6]}) {
        lifted_code::lifter lifter(*load->decoder, d, 9);
        const bytes code = lifter.lift(lifted_code::functions_in({first}, ~std::size_t{0}), 1000);
        ASSERT_GE(code.size() / 32, 500u);
        std::size_t silent = 0;
        // Opcodes 2 and 14 print nothing, but under the native kind the opcode byte has no say, so
        // those records are not counted.
        for (std::size_t at = 0; at < code.size(); at += 32)
            silent +=
                code[at + 16] != vm_kind_native && (code[at + 17] == 2 || code[at + 17] == 14);
        EXPECT_GT(silent, 3u);
        bytes host = random_host(code.size() + 8192, 13);
        // The odd offset keeps the run off any alignment, and 4191 random bytes remain after it.
        std::copy(code.begin(), code.end(), host.begin() + 4001);
        const auto runs = vm_scan(host.data(), host.size(), options);
        ASSERT_EQ(runs.size(), 1u) << d.name;
        // The offsets are unsigned, so the smaller is taken from the larger. The start may be off
        // by 64 bytes, two records, either way.
        EXPECT_LE(runs[0].offset > 4001 ? runs[0].offset - 4001 : 4001 - runs[0].offset, 64u)
            << d.name;
        // Up to four records may be lost at the ends. Adding to the left side avoids an unsigned
        // subtraction.
        EXPECT_GE(runs[0].records + 4, code.size() / 32) << d.name;
    }
}

// Tables of small numbers make possible records at many offsets, but hold
// no native code: a gettext catalog's (length, offset) pairs, and an i386
// symbol table.
TEST_F(LiftedCode, TablesOfSmallFieldsAreNotCode) {
    std::mt19937_64 random(21);
    bytes catalog = random_host(1 << 20, 17);
    std::uint32_t offset = 0x1c + 16 * 4000;
    for (std::size_t i = 0; i < 4000; ++i) {
        // Lengths run from 3 to 92. The next offset is one further than the length, for the NUL
        // that ends each string.
        const auto length = static_cast<std::uint32_t>(3 + random() % 90);
        std::memcpy(catalog.data() + 0x1c + i * 8, &length, 4);
        std::memcpy(catalog.data() + 0x1c + i * 8 + 4, &offset, 4);
        offset += length + 1;
    }
    bytes symbols = random_host(1 << 20, 19);
    std::uint32_t name = 1, value = 0x8000;
    for (std::size_t i = 0; i < 6000; ++i) {
        // Entries of 16 bytes: name, value and size as 32-bit numbers, then two single bytes and a
        // 16-bit section index. Names and values only grow, as in a real table.
        std::uint8_t* e = symbols.data() + 64 + i * 16;
        const auto size = static_cast<std::uint32_t>(random() % 400);
        std::memcpy(e, &name, 4);
        std::memcpy(e + 4, &value, 4);
        std::memcpy(e + 8, &size, 4);
        e[12] = random() % 2 ? 0x12 : 0x11;  // a global function or object
        e[13] = 0;
        const auto section = static_cast<std::uint16_t>(10 + random() % 12);
        std::memcpy(e + 14, &section, 2);
        name += static_cast<std::uint32_t>(4 + random() % 30);
        value += size + static_cast<std::uint32_t>(random() % 16);
    }
    for (const bytes* table : {&catalog, &symbols}) {
        vm_scan_options low = options;
        low.min_score = 40;
        EXPECT_TRUE(vm_scan(table->data(), table->size(), low).empty());
    }
}

// Pieces of any size, any number of threads: the same runs.
TEST_F(LiftedCode, PiecesAndThreadsGiveTheSameRuns) {
    const bytes code = lift(lifted_code::every_dialect()[7]);
    std::mt19937_64 random(31);
    bytes host = random_host(40 << 20, 23);
    lifted_code::plant(host, code, random, 400, 8, 200);
    const auto whole = vm_scan(host.data(), host.size(), options);
    ASSERT_GT(whole.size(), 300u);
    vm_scanner scanner(options);
    std::vector<vm_scan_run> fed;
    auto take = [&](const vm_scan_run& run, const unsigned char*) { fed.push_back(run); };
    for (std::size_t at = 0; at < host.size(); at += 77777)
        ASSERT_TRUE(
            scanner.feed(host.data() + at, std::min<std::size_t>(77777, host.size() - at), take));
    ASSERT_TRUE(scanner.finish(take));
    EXPECT_EQ(fed, whole);
    for (const unsigned threads : {2u, 5u})
        EXPECT_EQ(on_threads(host, options, threads), whole) << threads << " threads";
}

// Lifted functions end to end over parts (8 MiB) of a file on threads: long
// runs across the parts' bounds, which a part's thread takes up in the run
// they came in with, are one thread's on any number of threads.
TEST_F(LiftedCode, LongRunsAcrossPartsAreOneThreads) {
    const bytes code = lift(lifted_code::every_dialect()[0]);
    bytes host = random_host(40 << 20, 29);
    for (std::size_t at = (7 << 20) + 5; at + code.size() <= (33 << 20); at += code.size())
        std::copy(code.begin(), code.end(), host.begin() + static_cast<std::ptrdiff_t>(at));
    const auto whole = vm_scan(host.data(), host.size(), options);
    ASSERT_TRUE(std::any_of(whole.begin(), whole.end(),
                            [](const vm_scan_run& r) { return r.records * 32 > (8u << 20); }));
    for (const unsigned threads : {1u, 2u, 3u, 5u, 8u})
        EXPECT_EQ(on_threads(host, options, threads), whole) << threads << " threads";
}

}  // namespace
