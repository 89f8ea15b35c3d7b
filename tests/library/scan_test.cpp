// The scanner in the library: what it finds in planted corpora, its bounds,
// and that pieces, threads and both builds of its vector filter give one
// result.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <vm_listing/scan.h>
#include "scan/model.h"
#include "scan/runs.h"
#include "scan/scorer.h"
#include "scan/summary.h"
#include "scan_corpus.h"

namespace {

using scan_corpus::bytes;

// Cut once, on the first call, and kept until the program ends; the code generators of all the
// tests here draw on this one copy.
const scan_corpus::x86_pieces& x86() {
    static const scan_corpus::x86_pieces pieces = scan_corpus::cut_x86_pieces(nullptr, nullptr, 0);
    return pieces;
}

bytes random_bytes(std::size_t n, std::uint64_t seed) {
    return scan_corpus::make_host(scan_corpus::host_kind::random, n, seed);
}

// Scans a whole buffer in one call, on the calling side's simplest path. The tests of pieces,
// threads and joins take its result as the reference they must match.
std::vector<vm_scan_run> scan(const bytes& data, const vm_scan_options& options = {}) {
    return vm_scan(data.data(), data.size(), options);
}

// Each record with evidence of its own and none repeated: a run whose bounds
// are its first and last record.
// Operations with their fields all different, every third record native
// code ("mov eax,REG"), as code mixes them.
bytes distinct_code(std::size_t records) {
    // Fills 32-byte records: byte 16 is the kind, 17 the operation, 18 and 23 small fields from 1
    // to 7, and two 4-byte values start at 19 and 24. A native record holds its code from byte 0
    // and the code's length in byte 19. Tests count on the native records being those with i % 3
    // == 2: of 20 records, 2, 5, 8, 11, 14 and 17, so six.
    static const std::uint8_t ops[] = {15, 16, 21, 23, 29, 33, 35, 28, 20, 22, 30, 32};
    // Zeroed first, so the bytes that neither branch sets are 0 in each record.
    bytes out(records * 32, 0);
    for (std::size_t i = 0; i < records; ++i) {
        std::uint8_t* r = out.data() + i * 32;
        if (i % 3 == 2) {
            r[0] = 0x8b;
            // The second byte runs from 0xc0 to 0xc7, which changes only the source register:
            // record 2 gets 8b c2, "mov eax,edx".
            r[1] = static_cast<std::uint8_t>(0xc0 + i % 8);
            r[16] = vm_kind_native;
            r[19] = 2;
            continue;
        }
        r[16] = 0;
        r[17] = ops[i % sizeof ops];
        r[18] = static_cast<std::uint8_t>(1 + i % 7);
        r[23] = static_cast<std::uint8_t>(1 + (i * 3) % 7);
        // The value differs in each record: record 0 has 0x00401000, record 1 0x00402eef. In the
        // corpora of many MiB the product passes 32 bits and the cast wraps it, but as 7919 is odd
        // no value comes back before 2^32 records.
        const std::uint32_t v = 0x00401000u + static_cast<std::uint32_t>(i * 7919);
        // Offset 19 is not aligned for a 32-bit value, hence memcpy and not a store through a
        // pointer.
        std::memcpy(r + 19, &v, 4);
        std::memcpy(r + 24, &v, 4);
    }
    return out;
}

// The host text becomes the end of the test's name, so it must be unique in the list and made of
// characters GoogleTest takes in a name; kind picks the filling around the runs.
struct planted_case {
    const char* host;
    scan_corpus::host_kind kind;
};

class PlantedCorpus : public testing::TestWithParam<planted_case> {};

// Small corpora, each host a few MiB with runs of 8 to 40 records; the big
// one, with the curve, is in the benchmark.
TEST_P(PlantedCorpus, FindsThePlantedRunsAndNothingElse) {
    // The seeds are fixed, here and for the generator, so that a failure can be repeated. At most
    // 60 runs of 40 records are planted, 76,800 bytes in 3 MiB, which leaves most of the host as
    // ground for false finds.
    bytes host = scan_corpus::make_host(GetParam().kind, 3 << 20, 17);
    scan_corpus::code_generator generator(23, x86());
    // plant writes into host and returns where the runs went, so it has to come before the scan in
    // the next statement.
    const auto truth = scan_corpus::plant(host, generator, 60, 8, 40);
    const auto t = scan_corpus::score(truth, scan(host));
    // Shares are compared by cross-multiplication, which needs no division and holds when there
    // are no runs of that length. With 40 long runs, 39 found is enough (3900 >= 3880) and 38 is
    // not (3800). Short runs carry less evidence and need 85 in 100; a false run is never allowed.
    EXPECT_GE(t.long_found * 100, t.long_runs * 97) << t.long_found << " of " << t.long_runs;
    EXPECT_GE(t.short_found * 100, t.short_runs * 85) << t.short_found << " of " << t.short_runs;
    EXPECT_EQ(t.false_runs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PlantedCorpus,
                         testing::Values(planted_case{"random", scan_corpus::host_kind::random},
                                         planted_case{"zeros", scan_corpus::host_kind::zeros}),
                         [](const auto& info) { return std::string(info.param.host); });

TEST(Scan, BoundsAreExactWhereTheBytesBesideARunAreImpossible) {
    // 0xff bytes make records of operation 255: no text.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{1001}, std::size_t{4093}}) {
        // The offsets tried are mostly no multiple of 32 (1001 is 31 records and 9 bytes), since a
        // run may start at any byte. The last one still fits: 4093 + 640 is 4733, inside the 8192
        // bytes.
        bytes data(8192, 0xff);
        const bytes code = distinct_code(20);
        std::copy(code.begin(), code.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
        const auto runs = scan(data);
        ASSERT_EQ(runs.size(), 1u) << "at " << at;
        EXPECT_EQ(runs[0].offset, at);
        EXPECT_EQ(runs[0].records, 20u);
        EXPECT_EQ(runs[0].native_records, 6u);
        EXPECT_GT(runs[0].score, vm_scan_default_min_score);
    }
}

// Only the end of the run is checked. The bytes before it are random, so a record made by chance
// could join the run at its front and move its offset, while nothing follows its last record. The
// last record ends on the last byte of the input, so a scan that wanted bytes beyond a record
// would lose it.
TEST(Scan, ARunAtTheVeryEndOfTheInputEndsWithIt) {
    bytes data = random_bytes(5000, 3);
    const bytes code = distinct_code(16);
    data.insert(data.end(), code.begin(), code.end());
    const auto runs = scan(data);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().offset + runs.back().records * 32, data.size());
}

TEST(Scan, NativeCodeRecordsAreCountedAndCheckedByTheCallersCheck) {
    bytes data(4096, 0xff);
    bytes code = distinct_code(24);
    // These six, 3, 7, 11, 15, 19 and 23, come on top of the eight that distinct_code made native
    // (2, 5, 8 and so on to 23). Records 11 and 23 are in both sets, which gives the 12 expected
    // below.
    for (std::size_t i = 3; i < 24; i += 4) {  // every fourth a native record, "8b c0"
        std::uint8_t* r = code.data() + i * 32;
        std::memset(r, 0, 32);
        r[0] = 0x8b;
        r[1] = static_cast<std::uint8_t>(0xc0 + i % 8);
        r[16] = vm_kind_native;
        r[19] = 2;
    }
    std::copy(code.begin(), code.end(), data.begin() + 77);
    const auto runs = scan(data);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].records, 24u);
    EXPECT_EQ(runs[0].native_records, 12u);

    // A check that takes no code: each native record ends a run.
    vm_scan_options refusing;
    // The thresholds are lowered so that the short stretches between native records are not
    // dropped merely for their length or score.
    refusing.min_records = 3;
    refusing.min_score = 10;
    // A return of 0 refuses the code. The check is a plain function pointer, so the lambda can
    // capture nothing; state goes through native_context, as in the counting check below.
    refusing.native_check = [](const unsigned char*, std::size_t, void*) { return 0; };
    for (const vm_scan_run& run : scan(data, refusing)) {
        EXPECT_EQ(run.native_records, 0u);
        EXPECT_LE(run.records, 3u);
    }
    int asked = 0;
    vm_scan_options counting;
    counting.native_context = &asked;
    // Called with the native record's code and its length, the 2 from byte 19. It accepts what
    // distinct_code and the loop above planted, so the bounds must equal those of the scan without
    // a check, and only the score may rise.
    counting.native_check = [](const unsigned char* c, std::size_t n, void* context) {
        ++*static_cast<int*>(context);
        return n == 2 && c[0] == 0x8b ? 1 : 0;
    };
    const auto checked = scan(data, counting);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].offset, runs[0].offset);
    EXPECT_EQ(checked[0].records, runs[0].records);
    EXPECT_GT(checked[0].score, runs[0].score);  // code that passed is evidence
    // A lower bound only: how often the scanner asks is not part of what is tested, just that it
    // does ask for the planted code.
    EXPECT_GE(asked, 6);
}

TEST(Scan, TablesAndRepeatsAreNotCode) {
    // Each fill gets a zeroed record and its index, and sets only the bytes that make its pattern.
    // The kind byte stays 0, so these look like VM records one by one and are ruled out by how
    // they repeat.
    struct table_case {
        const char* name;
        void (*fill)(std::uint8_t* r, std::size_t i);
    };
    const table_case cases[] = {
        {"the same record", [](std::uint8_t* r, std::size_t) { r[17] = 16, r[18] = 3; }},
        {"a counter in a push",
         [](std::uint8_t* r, std::size_t i) {
             r[17] = 3;
             // The value climbs by 0x1000 a record, 0x30200, 0x31200, 0x32200, as the entries of a
             // table would, while the operation stays the same.
             const auto v = static_cast<std::uint32_t>(0x30200 + 0x1000 * i);
             std::memcpy(r + 19, &v, 4);
         }},
        {"an operation counting up",
         [](std::uint8_t* r, std::size_t i) { r[17] = static_cast<std::uint8_t>(15 + i); }},
        {"three records over and over",
         [](std::uint8_t* r, std::size_t i) {
             // Three operations in turn with the same field: neighbours differ, but each record is
             // a copy of the one three before it. A check against the previous record alone would
             // let this through.
             static const std::uint8_t ops[] = {18, 0, 16};
             r[17] = ops[i % 3];
             r[18] = 5;
         }},
        {"one instruction, other bytes changing",
         [](std::uint8_t* r, std::size_t i) {
             // Only byte 0 changes, in a record whose operation and field stay the same. The index
             // stays below 200, so the cast to a byte loses nothing and no two of these records
             // are equal as bytes.
             r[17] = 26, r[18] = 1, r[0] = static_cast<std::uint8_t>(i);
         }},
    };
    for (const table_case& c : cases) {
        // Made anew for each case, so no table is left over from the case before. The 200 records
        // take 6400 bytes from offset 1000 and have random bytes on both sides, in which the scan
        // must find nothing either.
        bytes data = random_bytes(1 << 16, 9);
        for (std::size_t i = 0; i < 200; ++i) {
            std::uint8_t* r = data.data() + 1000 + i * 32;
            std::memset(r, 0, 32);
            c.fill(r, i);
        }
        EXPECT_TRUE(scan(data).empty()) << c.name;
    }
}

TEST(Scan, TheThresholdsChooseTheRunsReported) {
    bytes data(8192, 0xff);
    const bytes code = distinct_code(12);
    std::copy(code.begin(), code.end(), data.begin() + 100);
    const bytes short_code = distinct_code(5);
    std::copy(short_code.begin(), short_code.end(), data.begin() + 3000);
    // Twelve records pass the default thresholds and five do not. This is an ASSERT because the
    // [0] further down needs the default scan to have a run.
    ASSERT_EQ(scan(data).size(), 1u);
    vm_scan_options options;
    // min_records is inclusive: a run of exactly 5 is reported at 5, and the run of 12 is gone at
    // 13.
    options.min_records = 5;
    options.min_score = 20;
    EXPECT_EQ(scan(data, options).size(), 2u);
    options.min_records = 13;
    EXPECT_TRUE(scan(data, options).empty());
    options.min_records = 1;
    // Just above the long run's own score, with the length limit out of the way, so the score
    // alone decides. The short run must fall under it as well for the result to be empty.
    options.min_score = scan(data)[0].score + 0.1;
    EXPECT_TRUE(scan(data, options).empty());
}

// A run just long enough and just strong enough is reported wherever it
// lies: across the scanner's stretches of 16 KiB and pieces of 64 KiB too,
// where what follows a record is not yet filtered.
TEST(Scan, ARunAtTheThresholdsIsFoundWhereverItLies) {
    for (const std::size_t at : {std::size_t{77}, std::size_t{16384 - 5 * 32 + 3},
                                 std::size_t{65536 - 4 * 32}, std::size_t{65536 * 2 - 8 * 32}}) {
        for (const std::size_t records : {7u, 8u, 9u, 12u}) {
            bytes data(std::size_t{3} << 16, 0xff);
            const bytes code = distinct_code(records);
            std::copy(code.begin(), code.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
            vm_scan_options options;
            options.min_score = 10;
            const auto runs = scan(data, options);
            ASSERT_EQ(runs.size(), records >= 8 ? 1u : 0u) << records << " at " << at;
            options.min_records = records;
            const auto whole = scan(data, options);
            ASSERT_EQ(whole.size(), 1u) << records << " at " << at;
            EXPECT_EQ(whole[0].offset, at);
            EXPECT_EQ(whole[0].records, records);
            options.min_score = whole[0].score;
            EXPECT_EQ(scan(data, options), whole) << records << " at " << at;
            options.min_score = whole[0].score + 1.0 / 16;
            EXPECT_TRUE(scan(data, options).empty()) << records << " at " << at;
            options.min_score = 10;
            options.min_records = records + 1;
            EXPECT_TRUE(scan(data, options).empty()) << records << " at " << at;
        }
    }
}

TEST(Scan, InputTooShortForARecordHasNoRuns) {
    // A null pointer is accepted with a size of 0. The 31 bytes below are one short of a single
    // record.
    EXPECT_TRUE(vm_scan(nullptr, 0).empty());
    const bytes few(31, 0);
    EXPECT_TRUE(scan(few).empty());
}

// The one count of processors, the scanner's and the tools' default: the
// calling thread's affinity mask, up to the documented cap.
TEST(Scan, ProcessorsAreTheAffinityMaskUpToTheCap) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
    EXPECT_EQ(vm_listing_processors(), std::min(allowed, unsigned{VM_LISTING_PROCESSORS_MAX}));
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(vm_listing_processors(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A corpus that crosses blocks (1 MiB) and parts (16 MiB), with runs planted
// across their bounds and zero pages and tables beside them.
bytes crossing_corpus(std::vector<scan_corpus::planted>& truth) {
    bytes data = random_bytes(40 << 20, 31);
    std::fill(data.begin() + (15 << 20), data.begin() + (17 << 20), 0);  // zeros across a part
    scan_corpus::code_generator generator(41, x86());
    truth = scan_corpus::plant(data, generator, 100, 8, 30);
    for (const std::size_t at : {std::size_t{(1 << 20) - 300}, std::size_t{(16 << 20) - 517},
                                 std::size_t{(16 << 20) + 3}, std::size_t{(32 << 20) - 32 * 9},
                                 std::size_t{(33 << 20) - 1}, std::size_t{(40 << 20) - 32 * 20}}) {
        const bytes code = generator.run(20, at % 2 == 0);
        std::copy(code.begin(), code.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
        // What it was planted over is no longer there.
        std::erase_if(truth, [&](const scan_corpus::planted& p) {
            return p.offset < at + 20 * 32 + 32 && at < p.offset + p.records * 32 + 32;
        });
        truth.push_back({at, 20});
    }
    // A run whose first records prove little (a context saved, with nothing
    // of its own, amid the bytes of binaries, where zeros are common), the
    // first that proves more the first of a part and of a piece: its start
    // lies in the part before.
    const std::size_t part = VM_LISTING_SCAN_PIECE_ALIGN, lead_at = 3 * part - 64;
    const bytes binaries = scan_corpus::make_host(scan_corpus::host_kind::files, 1 << 20, 0);
    std::copy(binaries.begin(), binaries.end(),
              data.begin() + static_cast<std::ptrdiff_t>(3 * part - binaries.size() / 2));
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(lead_at),
              data.begin() + static_cast<std::ptrdiff_t>(lead_at + 64), 0);
    data[lead_at + 17] = 8;        // vm_pushad
    data[lead_at + 32 + 17] = 11;  // vm_pushfd
    const bytes code = generator.run(24, true);
    std::copy(code.begin(), code.end(), data.begin() + static_cast<std::ptrdiff_t>(3 * part));
    std::erase_if(truth, [&](const scan_corpus::planted& p) {
        return p.offset < 3 * part + (1 << 19) && 3 * part - (1 << 19) < p.offset + p.records * 32;
    });
    truth.push_back({lead_at, 26});
    return data;
}

// Holds one corpus of 40 MiB and its one-call scan for all tests of the suite, since making them
// for each test would be slow. The tests share both, so they must only read them; one that changed
// a byte of data would break the tests after it.
class ScanWays : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The order matters: crossing_corpus fills truth and returns the bytes, and the reference
        // scan needs those bytes.
        data = new bytes(crossing_corpus(truth));
        whole = new std::vector<vm_scan_run>(scan(*data));
    }
    static void TearDownTestSuite() {
        delete data;
        delete whole;
    }
    static bytes* data;
    static std::vector<vm_scan_run>* whole;
    static std::vector<scan_corpus::planted> truth;
};
bytes* ScanWays::data = nullptr;
std::vector<vm_scan_run>* ScanWays::whole = nullptr;
std::vector<scan_corpus::planted> ScanWays::truth;

// The other tests of the suite only compare results with whole, so this one shows that whole
// itself is right. It asks for each long run, not 97 in 100; short runs may be missed.
TEST_F(ScanWays, TheCorpusIsFound) {
    const auto t = scan_corpus::score(truth, *whole);
    EXPECT_EQ(t.long_found, t.long_runs);
    EXPECT_EQ(t.false_runs, 0u);
}

TEST_F(ScanWays, ARunStartsWithTheRecordsBeforeItsFirstStrongOne) {
    const std::uint64_t at = 3 * VM_LISTING_SCAN_PIECE_ALIGN - 64;
    const auto it = std::find_if(whole->begin(), whole->end(),
                                 [&](const vm_scan_run& r) { return r.offset + 32 * 4 >= at; });
    ASSERT_NE(it, whole->end());
    // Both bounds within two records, none of the run's own left out.
    EXPECT_LE(it->offset, at);
    EXPECT_GE(it->offset + 64, at);
    EXPECT_GE(it->offset + it->records * 32, at + 26 * 32);
    EXPECT_LE(it->offset + it->records * 32, at + 28 * 32);
}

TEST_F(ScanWays, PiecesOfAnySizeGiveTheSameRuns) {
    for (const std::size_t piece :
         {std::size_t{1} << 20, std::size_t{4093}, std::size_t{(1 << 20) + 3}}) {
        // A new scanner for each piece size, as a scanner carries its state from one feed to the
        // next. Sizes that are no multiple of 32 make records straddle two feeds at changing
        // places.
        vm_scanner scanner;
        std::vector<vm_scan_run> runs;
        auto take = [&](const vm_scan_run& run, const unsigned char* bytes) {
            // This scanner was not asked to keep bytes, so it has none to hand over.
            EXPECT_EQ(bytes, nullptr);
            runs.push_back(run);
        };
        // The last piece is cut to what is left: with 4093 bytes a piece, 10247 whole ones and
        // then 2069 bytes.
        for (std::size_t at = 0; at < data->size(); at += piece)
            ASSERT_TRUE(scanner.feed(data->data() + at, std::min(piece, data->size() - at), take));
        // A run still open at the end of the input is known to be complete only here. The corpus
        // ends with a planted run, so without finish the result would be short of it.
        ASSERT_TRUE(scanner.finish(take));
        EXPECT_EQ(runs, *whole) << "pieces of " << piece;
    }
}

TEST_F(ScanWays, KeptBytesAreTheRunsOwn) {
    // The second argument makes the scanner keep the bytes of runs. A run may have begun in an
    // earlier feed, and the callback must still get all its records in one stretch.
    vm_scanner scanner({}, true);
    std::size_t seen = 0;
    auto take = [&](const vm_scan_run& run, const unsigned char* bytes) {
        // An ASSERT returns from the lambda, not from the test, and needs a lambda that returns
        // void. seen is then not raised, so the count at the end fails too.
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(std::memcmp(bytes, data->data() + run.offset, run.records * 32), 0);
        ++seen;
    };
    for (std::size_t at = 0; at < data->size(); at += 65536)
        scanner.feed(data->data() + at, std::min<std::size_t>(65536, data->size() - at), take);
    scanner.finish(take);
    EXPECT_EQ(seen, whole->size());
}

// What a caller that keeps the input itself may drop: no run reported later
// starts before the undecided offset after a feed, and that offset keeps up
// with the input where no run is open.
TEST_F(ScanWays, NoRunStillToComeStartsBeforeTheUndecidedOffset) {
    vm_scanner scanner;
    std::uint64_t undecided = 0, fed = 0, behind = 0;
    std::size_t seen = 0;
    auto take = [&](const vm_scan_run& run, const unsigned char*) {
        // undecided is updated only after feed returns, so a run reported during a feed is held
        // against the offset promised after the feed before. That is the promise a caller relies
        // on when it drops its older bytes.
        EXPECT_GE(run.offset, undecided);
        ++seen;
    };
    for (std::size_t at = 0; at < data->size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, data->size() - at);
        ASSERT_TRUE(scanner.feed(data->data() + at, n, take));
        fed += n;
        // The offset may stand still while a run is open but must not go back, as the caller may
        // have dropped what lies before it.
        EXPECT_GE(scanner.undecided(), undecided);
        undecided = scanner.undecided();
        // The largest stretch of input a caller would have had to hold after a feed.
        behind = std::max(behind, fed - undecided);
    }
    ASSERT_TRUE(scanner.finish(take));
    EXPECT_EQ(seen, whole->size());
    // The corpus's runs are short: what is held stays within a few blocks.
    EXPECT_LT(behind, std::uint64_t{4} << 20);
}

// Context for read_memory. The default fail_at is the largest offset there is, so reads succeed
// unless a test sets it; threads_seen is used only by the test that counts threads.
struct memory_source {
    const bytes* data;
    std::uint64_t fail_at = ~std::uint64_t{0};
    std::size_t* threads_seen = nullptr;
};

std::size_t read_memory(void* context, unsigned long long offset, void* to, std::size_t want) {
    const auto& source = *static_cast<memory_source*>(context);
    // Reports failure by a short count, cutting the read at fail_at. With fail_at at 8 MiB + 10, a
    // read of 1 MiB from 8 MiB gives 10 bytes, and one from 9 MiB gives 0. Nothing here checks the
    // size of data, so the range asked for must lie inside it unless fail_at comes first.
    if (offset + want > source.fail_at)
        want = offset < source.fail_at ? source.fail_at - offset : 0;
    std::memcpy(to, source.data->data() + offset, want);
    return want;
}

int collect(void* context, const vm_scan_run* run, const unsigned char*) {
    // Copies the run, as the pointer is the scan's. There is no lock: the tests rely on the
    // callback being called one call at a time, in the order of the runs, also when several
    // threads scan. A return of 0 lets the scan go on.
    static_cast<std::vector<vm_scan_run>*>(context)->push_back(*run);
    return 0;
}

TEST_F(ScanWays, AnyNumberOfThreadsGivesOneThreadsRuns) {
    for (const unsigned threads : {1u, 2u, 3u, 4u, 5u, 8u, 0u}) {
        memory_source source{data};
        std::vector<vm_scan_run> runs;
        const vm_scan_options options;
        EXPECT_EQ(vm_listing_scan_source(read_memory, &source, data->size(), &options, threads,
                                         collect, &runs),
                  VM_LISTING_SCAN_OK);
        EXPECT_EQ(runs, *whole) << threads << " threads";
    }
}

// Every run that ends a block before the failed read is reported, on any
// number of threads, wherever in a part the failure falls.
TEST_F(ScanWays, AFailedReadIsReportedAfterTheRunsBeforeIt) {
    // The failures fall inside the first part, inside the second, and 10 bytes past a block bound,
    // so that one read comes back partly filled.
    for (const std::uint64_t fail_at :
         {std::uint64_t{9} << 20, std::uint64_t{20} << 20, (std::uint64_t{8} << 20) + 10}) {
        for (const unsigned threads : {1u, 4u}) {
            memory_source source{data, fail_at};
            std::vector<vm_scan_run> runs;
            EXPECT_EQ(vm_listing_scan_source(read_memory, &source, data->size(), nullptr, threads,
                                             collect, &runs),
                      VM_LISTING_SCAN_READ_FAILED);
            // Counts the runs that must have been reported. whole is in order of offset, so they
            // are its first ones: for a failure at 9 MiB, those that end before 8 MiB. Later runs
            // may be reported or not, but what is reported must be the start of whole, with
            // nothing changed or skipped.
            std::size_t before = 0;
            while (before < whole->size() &&
                   (*whole)[before].offset + 32 * (*whole)[before].records + (1 << 20) < fail_at)
                ++before;
            ASSERT_GE(runs.size(), before) << fail_at << ", " << threads << " threads";
            // An ASSERT, as the loop after it indexes whole by the same i.
            ASSERT_LE(runs.size(), whole->size());
            for (std::size_t i = 0; i < runs.size(); ++i)
                EXPECT_EQ(runs[i], (*whole)[i]);
            EXPECT_LT(runs.back().offset, fail_at);
        }
    }
    // A size no reader reaches: the first failed read ends it.
    memory_source source{data, 1 << 20};
    std::vector<vm_scan_run> runs;
    EXPECT_EQ(vm_listing_scan_source(read_memory, &source, ~0ull - 100, nullptr, 2, collect, &runs),
              VM_LISTING_SCAN_READ_FAILED);
}

TEST_F(ScanWays, TheCallerCanStopTheScan) {
    memory_source source{data};
    int calls = 0;
    // In the C calls a callback stops the scan by returning nonzero. The C++ scanner further down
    // has it the other way round: there, returning false stops it.
    auto stop_at_second = [](void* context, const vm_scan_run*, const unsigned char*) {
        return ++*static_cast<int*>(context) == 2 ? 1 : 0;
    };
    EXPECT_EQ(vm_listing_scan_source(read_memory, &source, data->size(), nullptr, 3, stop_at_second,
                                     &calls),
              VM_LISTING_SCAN_STOPPED);
    // Exactly two, though three threads were at work: runs they had already found are not reported
    // once the callback has said stop.
    EXPECT_EQ(calls, 2);
    vm_scanner scanner;
    int taken = 0;
    // The whole corpus goes in as one feed, so the stop has to take effect in the middle of it,
    // and feed tells of it by returning false.
    EXPECT_FALSE(
        scanner.feed(data->data(), data->size(),
                     [&](const vm_scan_run&, const unsigned char*) { return ++taken < 3; }));
    EXPECT_EQ(taken, 3);
}

// The C++ layer's source scan: the C call's runs and its three ends, with
// lambdas for the reader and the callback.
TEST_F(ScanWays, TheCxxSourceScanGivesTheCCallsRunsAndEnds) {
    const bytes& input = *data;
    // Unlike read_memory, this reader knows where the input ends and returns what is there: 100
    // bytes when 4096 are asked for 100 before the end, 0 from the end on. The last scan below
    // uses that, claiming a size 4096 bytes too large to get a failed read.
    auto read = [&](std::uint64_t offset, void* to, std::size_t want) -> std::size_t {
        const std::size_t n =
            offset < input.size() ? std::min<std::size_t>(want, input.size() - offset) : 0;
        std::memcpy(to, input.data() + offset, n);
        return n;
    };
    std::vector<vm_scan_run> runs;
    EXPECT_EQ(
        vm_scan_source(read, input.size(), {}, 3,
                       [&](const vm_scan_run& run, const unsigned char*) { runs.push_back(run); }),
        vm_scan_end::done);
    EXPECT_EQ(runs, *whole);
    int taken = 0;
    EXPECT_EQ(vm_scan_source(read, input.size(), {}, 2,
                             [&](const vm_scan_run&, const unsigned char*) { return ++taken < 2; }),
              vm_scan_end::stopped);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(vm_scan_source(read, input.size() + 4096, {}, 2,
                             [](const vm_scan_run&, const unsigned char*) {}),
              vm_scan_end::read_failed);
}

// A found callback that feeds or finishes its own scanner is refused, and
// the scan it interrupted goes on to the same runs.
TEST_F(ScanWays, FeedingAScannerFromItsOwnCallbackIsRefused) {
    // The callback needs the scanner that is calling it, so the scanner travels in the context
    // along with the results. It is made with byte keeping on (the 1), so that the callback has a
    // pointer to pass back in.
    struct feeding {
        vm_listing_scanner* scanner;
        std::vector<vm_scan_run> runs;
        std::vector<int> refused;
    } f{vm_listing_scanner_new(nullptr, 1), {}, {}};
    auto found = [](void* context, const vm_listing_scan_run* run, const unsigned char* bytes) {
        auto& f = *static_cast<feeding*>(context);
        f.runs.push_back(*run);
        // Both return codes are stored, not checked here; after the scan there must be two
        // refusals for each run of whole, and the runs must be the same as if nothing had been
        // tried.
        f.refused.push_back(vm_listing_scanner_feed(f.scanner, bytes, 4096, nullptr, nullptr));
        f.refused.push_back(vm_listing_scanner_finish(f.scanner, nullptr, nullptr));
        return 0;
    };
    for (std::size_t at = 0; at < data->size(); at += 65536)
        ASSERT_EQ(
            vm_listing_scanner_feed(f.scanner, data->data() + at,
                                    std::min<std::size_t>(65536, data->size() - at), found, &f),
            VM_LISTING_SCAN_OK);
    ASSERT_EQ(vm_listing_scanner_finish(f.scanner, found, &f), VM_LISTING_SCAN_OK);
    vm_listing_scanner_free(f.scanner);
    EXPECT_EQ(f.runs, *whole);
    EXPECT_EQ(f.refused, std::vector<int>(2 * whole->size(), VM_LISTING_SCAN_IN_CALLBACK));
    vm_scanner scanner;
    bool threw = false;
    scanner.feed(data->data(), data->size(), [&](const vm_scan_run&, const unsigned char*) {
        // The C++ scanner refuses by throwing. The exception is caught inside the callback, so it
        // does not pass through the feed that is under way.
        try {
            scanner.finish([](const vm_scan_run&, const unsigned char*) {});
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
}

// The count is atomic because the scan may call the reader from several threads at once.
struct counted_source {
    const bytes* data;
    std::atomic<std::uint64_t> read{0};
};

std::size_t read_counted(void* context, unsigned long long offset, void* to, std::size_t want) {
    auto& source = *static_cast<counted_source*>(context);
    // Adds up the bytes asked for. A range read twice counts twice, which is how the tests notice
    // a part that was read again.
    source.read += want;
    std::memcpy(to, source.data->data() + offset, want);
    return want;
}

// A file that is VM code from end to end, where a phase meets no record that
// ends a run for many parts: each part is read once (a part's thread takes
// its phases as the part before leaves them, not by reading on to the next
// reset), whatever the thread count, and the runs are one thread's; where
// nearly every phase is a possible record for whole parts too.
TEST(ScanThreads, AFileOfCodeIsReadOnceOnAnyNumberOfThreads) {
    scan_corpus::code_generator generator(7, x86());
    bytes code;
    while (code.size() < (44u << 20))
        for (const std::uint8_t b : generator.run(4000, false))
            code.push_back(b);
    code.resize(44u << 20);
    const struct {
        const char* name;
        bytes data;
        double reads;
    } cases[] = {
        {"generated code", code, 1.02},
        {"records of few bytes, possible at most phases", distinct_code((44u << 20) / 32), 1.02},
    };
    for (const auto& c : cases) {
        const std::vector<vm_scan_run> whole = scan(c.data);
        for (const unsigned threads : {1u, 2u, 3u, 4u, 8u}) {
            counted_source source{&c.data};
            std::vector<vm_scan_run> runs;
            ASSERT_EQ(vm_listing_scan_source(read_counted, &source, c.data.size(), nullptr, threads,
                                             collect, &runs),
                      VM_LISTING_SCAN_OK);
            EXPECT_EQ(runs, whole) << c.name << ", " << threads << " threads";
            EXPECT_LT(static_cast<double>(source.read.load()),
                      c.reads * static_cast<double>(c.data.size()))
                << c.name << ", " << threads << " threads";
        }
    }
}

// A part (8 MiB) as threads and pieces cut a file.
constexpr std::size_t part_bytes = std::size_t{8} << 20;

// Records a run loses by, possible but a table's (a counter in a push):
// nine of them end a run of distinct_code, fewer where it had lost before.
void weaken(bytes& data, std::size_t at, std::size_t records) {
    for (std::size_t i = 0; i < records && at + 32 * (i + 1) <= data.size(); ++i) {
        std::uint8_t* r = data.data() + at + 32 * i;
        std::memset(r, 0, 32);
        r[17] = 3;
        const auto v = static_cast<std::uint32_t>(0x30200 + 0x1000 * i);
        std::memcpy(r + 19, &v, 4);
    }
}

// Files of nine parts and a little that are one long run of VM code, or
// hold long runs that start, end or falter near the parts' bounds, where a
// part's thread does not know how the run came in: on any number of
// threads the runs are one thread's, each part read once.
TEST(ScanThreads, LongRunsAcrossPartsAreOneThreadsOnAnyNumberOfThreads) {
    const std::size_t size = 9 * part_bytes + 32 * 1000 + 7;
    const struct {
        const char* name;
        bytes (*make)(std::size_t size);
    } cases[] = {
        {"one run from end to end",
         [](std::size_t n) {
             bytes data = distinct_code(n / 32 + 1);
             data.resize(n);
             return data;
         }},
        // Weak records after, before and across each part's start, more
        // from part to part: the run survives some, ends at others, as
        // what it came in with decides.
        {"one run faltering at each part's start",
         [](std::size_t n) {
             bytes data = distinct_code(n / 32 + 1);
             data.resize(n);
             for (std::size_t k = 1; k < 10 && k * part_bytes < n; ++k) {
                 const std::size_t weak = 5 + k;
                 const std::size_t before = (k % 4) * weak / 3;
                 weaken(data, k * part_bytes - 32 * before, weak);
             }
             return data;
         }},
        // The run comes back: a part's thread takes the phase up in the
        // run it came in with, and the run then ends within the part, at
        // its best as it came in or past it.
        {"one run ending a little after each part's start",
         [](std::size_t n) {
             bytes data = distinct_code(n / 32 + 1);
             data.resize(n);
             for (std::size_t k = 1; k < 10 && k * part_bytes < n; ++k)
                 weaken(data, k * part_bytes + 32 * (k < 6 ? k : 300 * k), 9 + k);
             return data;
         }},
        // Runs that start and end near the bounds in records that are
        // possible at their phase but weak, which reset no run.
        {"runs starting and ending near the bounds among weak records",
         [](std::size_t n) {
             bytes data(n, 0);
             weaken(data, 0, n / 32);
             for (std::size_t k = 1; k < 10 && k * part_bytes < n; ++k) {
                 const std::size_t records = 5000 + 20000 * (k % 4);
                 const std::size_t start =
                     k % 2 == 0 ? k * part_bytes - 32 * (records - 3 * k) : k * part_bytes - 32 * k;
                 const bytes code = distinct_code(std::min(records, (n - start) / 32));
                 std::copy(code.begin(), code.end(),
                           data.begin() + static_cast<std::ptrdiff_t>(start));
             }
             return data;
         }},
        // Generated code of every kind of operation, in runs of up to a
        // part and more at unaligned offsets, in random bytes.
        {"random bytes with long generated runs",
         [](std::size_t n) {
             bytes data = random_bytes(n, 17);
             scan_corpus::code_generator generator(23, x86());
             std::mt19937_64 random(29);
             for (std::size_t at = 1000; at + (4u << 20) < n;) {
                 const std::size_t records = 20000 + random() % 300000;
                 const bytes code = generator.run(records, random() % 2 == 0);
                 if (at + code.size() > n) break;
                 std::copy(code.begin(), code.end(),
                           data.begin() + static_cast<std::ptrdiff_t>(at));
                 at += code.size() + random() % (1u << 20);
             }
             return data;
         }},
    };
    for (const auto& c : cases) {
        const bytes data = c.make(size);
        const std::vector<vm_scan_run> whole = scan(data);
        ASSERT_FALSE(whole.empty()) << c.name;
        for (const unsigned threads : {1u, 2u, 3u, 4u, 5u, 8u, 0u}) {
            counted_source source{&data};
            std::vector<vm_scan_run> runs;
            ASSERT_EQ(vm_listing_scan_source(read_counted, &source, data.size(), nullptr, threads,
                                             collect, &runs),
                      VM_LISTING_SCAN_OK);
            EXPECT_EQ(runs, whole) << c.name << ", " << threads << " threads";
            EXPECT_LT(static_cast<double>(source.read.load()), 1.02 * static_cast<double>(size))
                << c.name << ", " << threads << " threads";
        }
    }
}

// A source of any size in little memory: a MiB of random bytes over and
// over, with bytes laid over it here and there.
struct laid_source {
    std::uint64_t size = 0;
    bytes filler = random_bytes(1 << 20, 37);
    std::vector<std::pair<std::uint64_t, bytes>> laid;  // in order, apart

    void read(std::uint64_t at, std::uint8_t* to, std::size_t want) const {
        for (std::size_t k = 0; k < want;) {
            const std::size_t from = static_cast<std::size_t>((at + k) % filler.size());
            const std::size_t n = std::min(want - k, filler.size() - from);
            std::memcpy(to + k, filler.data() + from, n);
            k += n;
        }
        for (const auto& [offset, b] : laid) {
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t end = std::min(at + want, offset + b.size());
            if (from < end)
                std::memcpy(to + (from - at), b.data() + (from - offset),
                            static_cast<std::size_t>(end - from));
        }
    }
    static std::size_t reader(void* context, unsigned long long at, void* to, std::size_t want) {
        static_cast<const laid_source*>(context)->read(at, static_cast<std::uint8_t*>(to), want);
        return want;
    }
    // One thread's runs, from input in pieces.
    std::vector<vm_scan_run> streamed() const {
        vm_scanner scanner;
        std::vector<vm_scan_run> runs;
        auto keep = [&](const vm_scan_run& run, const unsigned char*) { runs.push_back(run); };
        bytes piece(1 << 20);
        for (std::uint64_t at = 0; at < size; at += piece.size()) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
            read(at, piece.data(), n);
            scanner.feed(piece.data(), n, keep);
        }
        scanner.finish(keep);
        return runs;
    }
};

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes weak_records(std::size_t records) {
    bytes out(32 * records);
    weaken(out, 0, records);
    return out;
}

// At each part's start, a run of code faltering by a few weak records at a
// time, the part's bound anywhere among them, at every phase: whether the
// run goes on, ends and comes back, and where, is what it came in with
// decides. On any number of threads, and in pieces, the runs are one
// thread's.
TEST(ScanThreads, ARunFalteringAcrossAPartsBoundIsOneThreads) {
    laid_source source;
    std::mt19937_64 random(43);
    const std::uint64_t parts = 97;
    for (std::uint64_t k = 1; k < parts; ++k) {
        bytes laid = distinct_code(300);
        for (std::uint64_t n = 2 + random() % 5; n > 0; --n)
            laid = laid + weak_records(1 + random() % 9) + distinct_code(1 + random() % 12);
        laid = laid + distinct_code(300);
        const std::uint64_t before = 32 * (300 + random() % (laid.size() / 32 - 600));
        source.laid.push_back({k * part_bytes + k % 32 - before, laid});
    }
    source.size = parts * part_bytes + 1000;
    const std::vector<vm_scan_run> whole = source.streamed();
    ASSERT_GE(whole.size(), parts - 1);
    for (const unsigned threads : {2u, 3u, 8u}) {
        std::vector<vm_scan_run> runs;
        ASSERT_EQ(vm_listing_scan_source(laid_source::reader, &source, source.size, nullptr,
                                         threads, collect, &runs),
                  VM_LISTING_SCAN_OK);
        EXPECT_EQ(runs, whole) << threads << " threads";
    }
    // A piece a part, each scanned alone.
    std::vector<void*> pieces;
    std::vector<std::size_t> sizes;
    const vm_scan_options options;
    for (std::uint64_t begin = 0; begin < source.size; begin += part_bytes) {
        pieces.push_back(nullptr);
        sizes.push_back(0);
        ASSERT_EQ(vm_listing_scan_piece(laid_source::reader, &source, source.size, begin,
                                        std::min<std::uint64_t>(begin + part_bytes, source.size),
                                        &options, &pieces.back(), &sizes.back()),
                  VM_LISTING_SCAN_OK);
    }
    std::vector<vm_scan_run> runs;
    EXPECT_EQ(vm_listing_scan_join(laid_source::reader, &source, source.size, &options,
                                   pieces.data(), sizes.data(), pieces.size(), collect, &runs),
              VM_LISTING_SCAN_OK);
    EXPECT_EQ(runs, whole) << "in pieces";
    for (void* piece : pieces)
        std::free(piece);
}

// ---- A scan cut into pieces ------------------------------------------------

using summary = std::vector<unsigned char>;

// Each piece scanned by a call of its own, as another machine would.
std::vector<summary> pieces_of(const bytes& data, std::uint64_t piece, std::uint64_t fail_at,
                               const vm_scan_options& options, int* status = nullptr) {
    std::vector<summary> out;
    // piece has to be a multiple of VM_LISTING_SCAN_PIECE_ALIGN for the library to accept the
    // bounds; only the last piece may end elsewhere, at the end of the data.
    for (std::uint64_t begin = 0; begin < data.size(); begin += piece) {
        memory_source source{&data, fail_at};
        void* made = nullptr;
        std::size_t size = 0;
        const int got = vm_listing_scan_piece(read_memory, &source, data.size(), begin,
                                              std::min<std::uint64_t>(begin + piece, data.size()),
                                              &options, &made, &size);
        // Keeps a failure even when later pieces succeed. The loop goes on after one, so the
        // result has an entry for each piece.
        if (status != nullptr && got != VM_LISTING_SCAN_OK) *status = got;
        const auto* first = static_cast<const unsigned char*>(made);
        // The summary is copied into the vector before its memory is given back. The library
        // allocates it and the caller frees it with free; with no summary, the pointer is null and
        // the size 0, which makes an empty entry.
        out.emplace_back(first, first + size);
        std::free(made);
    }
    return out;
}

int join(const bytes& data, const std::vector<summary>& pieces, const vm_scan_options& options,
         std::vector<vm_scan_run>& runs, std::uint64_t* read = nullptr) {
    // Two lists of equal length, address and size of each summary. The addresses point into
    // pieces, which must stay unchanged until the join returns.
    std::vector<const void*> at;
    std::vector<std::size_t> sizes;
    for (const summary& s : pieces) {
        at.push_back(s.data());
        sizes.push_back(s.size());
    }
    // The join gets a reader over the complete data, whatever the pieces were scanned from. Its
    // counter shows whether the join had to read the source at all.
    counted_source source{&data};
    const int status = vm_listing_scan_join(read_counted, &source, data.size(), &options, at.data(),
                                            sizes.data(), at.size(), collect, &runs);
    if (read != nullptr) *read = source.read;
    return status;
}

TEST_F(ScanWays, PiecesScannedApartGiveOneThreadsRunsWithoutReadingAgain) {
    const vm_scan_options options;
    for (const std::uint64_t piece : {VM_LISTING_SCAN_PIECE_ALIGN, 2 * VM_LISTING_SCAN_PIECE_ALIGN,
                                      3 * VM_LISTING_SCAN_PIECE_ALIGN}) {
        const std::vector<summary> pieces = pieces_of(*data, piece, ~0ull, options);
        std::vector<vm_scan_run> runs;
        std::uint64_t read = 0;
        EXPECT_EQ(join(*data, pieces, options, runs, &read), VM_LISTING_SCAN_OK);
        EXPECT_EQ(runs, *whole) << piece << "-byte pieces";
        // The summaries alone are enough here: runs that cross from one piece into the next are
        // put together from the states saved at the pieces' ends.
        EXPECT_EQ(read, 0u) << "the join read the source again";
    }
}

TEST_F(ScanWays, TheCxxPieceCallsGiveTheCCallsRuns) {
    auto read = [&](std::uint64_t at, void* to, std::size_t want) {
        std::memcpy(to, data->data() + at, want);
        return want;
    };
    const vm_scan_options options;
    std::vector<std::vector<unsigned char>> pieces;
    for (std::uint64_t begin = 0; begin < data->size(); begin += VM_LISTING_SCAN_PIECE_ALIGN)
        pieces.push_back(vm_scan_piece(
            read, data->size(), begin,
            std::min<std::uint64_t>(begin + VM_LISTING_SCAN_PIECE_ALIGN, data->size()), options));
    std::vector<vm_scan_run> runs;
    auto keep = [&](const vm_scan_run& run, const unsigned char*) { runs.push_back(run); };
    EXPECT_EQ(vm_scan_join(read, data->size(), options, pieces, keep), vm_scan_end::done);
    EXPECT_EQ(runs, *whole);
    // Pieces out of order. Where the C call returns VM_LISTING_SCAN_BAD_PIECE, the C++ one throws
    // std::invalid_argument.
    std::swap(pieces.front(), pieces.back());
    // Emptied after the good join, so that the check below shows the refused one reported nothing.
    runs.clear();
    EXPECT_THROW(vm_scan_join(read, data->size(), options, pieces, keep), std::invalid_argument);
    EXPECT_TRUE(runs.empty());
    EXPECT_THROW(vm_scan_piece(read, data->size(), 1, 2, options), std::invalid_argument);
}

// A summary's parts read and changed in place, as a forger would.
namespace forging {
using vm_scan_detail::candidate;
using vm_scan_detail::part_head;
constexpr std::uint64_t record = 32;

candidate run_of(const summary& s, std::size_t at, std::uint64_t k) {
    candidate c;
    std::memcpy(&c, s.data() + at + sizeof(part_head) + k * sizeof c, sizeof c);
    return c;
}
void put_run(summary& s, std::size_t at, std::uint64_t k, const candidate& c) {
    std::memcpy(s.data() + at + sizeof(part_head) + k * sizeof c, &c, sizeof c);
}
// Where the part's kept scores of phases up to `phase` end.
std::size_t logs_end(const part_head& p, std::size_t at, unsigned phase) {
    at += sizeof p + p.found * sizeof(candidate);
    for (unsigned i = 0; i <= phase; ++i)
        at += p.logged[i] * sizeof(std::int16_t);
    return at;
}
// The head of a summary's first part; the summary with it put back, its
// checksum made anew.
part_head first_part(const summary& s) {
    part_head p;
    std::memcpy(&p, s.data() + sizeof(vm_scan_detail::summary_head), sizeof p);
    return p;
}
void put_first_part(summary& s, const part_head& p) {
    vm_scan_detail::summary_head head;
    std::memcpy(&head, s.data(), sizeof head);
    std::memcpy(s.data() + sizeof head, &p, sizeof p);
    head.checksum = vm_scan_detail::checksum_of(s.data() + sizeof head, s.size() - sizeof head);
    std::memcpy(s.data(), &head, sizeof head);
}
// The first phase in a run at the part's end, other than `but`; 32 if none.
unsigned open_phase(const part_head& p, unsigned but = 32) {
    for (unsigned i = 0; i < 32; ++i)
        if ((p.end_open >> i & 1) != 0 && i != but) return i;
    return 32;
}
}  // namespace forging

// A summary with a good checksum but what no scan leaves is refused too,
// before any run is reported: unchecked, each of these joined into runs
// past the source, out of order, overlapping or with more native records
// than records, or sums that overflow.
TEST_F(ScanWays, ASummaryNoScanMakesIsRefusedWhateverItsChecksum) {
    using namespace vm_scan_detail;
    using namespace forging;
    const vm_scan_options options;
    const std::vector<summary> made = pieces_of(*data, VM_LISTING_SCAN_PIECE_ALIGN, ~0ull, options);
    // Changes the part whose head is `p`, at `at` in `s`, of a source of
    // `size` bytes; false where the part has nothing to change.
    using change = bool (*)(summary & s, std::size_t at, part_head & p, std::uint64_t size);
    const struct {
        const char* what;
        change forge;
    } cases[] = {
        {"a run past the source's end",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t size) {
             if (p.found == 0) return false;
             candidate c = run_of(s, at, 0);
             c.offset = size - record;
             put_run(s, at, 0, c);
             return true;
         }},
        {"a run of more native records than records",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.found == 0) return false;
             candidate c = run_of(s, at, 0);
             c.native = c.records + 1;
             put_run(s, at, 0, c);
             return true;
         }},
        {"a run shorter than the options allow",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.found == 0) return false;
             candidate c = run_of(s, at, 0);
             c.records = c.native = 1;
             put_run(s, at, 0, c);
             return true;
         }},
        {"a run that starts in the part before, whose runs are reported",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.begin == 0 || p.found == 0) return false;
             candidate c = run_of(s, at, 0);
             c.offset = p.begin - 2 * record;
             put_run(s, at, 0, c);
             return true;
         }},
        {"a run twice, overlapping itself",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.found == 0) return false;
             const candidate c = run_of(s, at, 0);
             const auto* bytes = reinterpret_cast<const unsigned char*>(&c);
             s.insert(s.begin() + static_cast<std::ptrdiff_t>(at + sizeof p), bytes,
                      bytes + sizeof c);
             ++p.found;
             return true;
         }},
        {"an open phase about to overflow",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             const unsigned i = open_phase(p);
             if (i == 32) return false;
             p.end_state[i].sum = INT64_MAX - 5;
             return true;
         }},
        {"an open run whose last record ends past the source",
         [](summary&, std::size_t, part_head& p, std::uint64_t size) {
             // The last offset of its phase before the end: every phase's
             // but one ends past it.
             const unsigned i = open_phase(p, static_cast<unsigned>(size % record));
             if (i == 32) return false;
             p.end_state[i].best_end = i + (size - 1 - i) / record * record;
             return true;
         }},
        {"an open run whose last record is off its phase",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             // What scan_fuzz found: the run's records, counted to it,
             // round up past it (past the input, in its last part).
             const unsigned i = open_phase(p);
             if (i == 32) return false;
             p.end_state[i].best_end = p.end_state[i].start + record + 1;
             return true;
         }},
        {"an open run that ends before its best end",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             const unsigned i = open_phase(p);
             if (i == 32 || p.end_state[i].best_end < p.end_state[i].start + record) return false;
             p.end_state[i].end = p.end_state[i].best_end - record;
             return true;
         }},
        {"an open run kept on three records past its best",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             const unsigned i = open_phase(p);
             if (i == 32) return false;
             p.end_state[i].end = p.end_state[i].best_end + 3 * record;
             return true;
         }},
        {"an open run of more native records than records",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             const unsigned i = open_phase(p);
             if (i == 32) return false;
             phase_state& state = p.end_state[i];
             state.native = state.native_best = (state.best_end - state.start) / record + 2;
             return true;
         }},
        {"an open run that starts in the part before",
         [](summary&, std::size_t, part_head& p, std::uint64_t) {
             const unsigned i = open_phase(p);
             if (p.begin == 0 || i == 32) return false;
             p.end_state[i].start = p.begin - 2 * record + i;
             return true;
         }},
        {"scores kept in the source's first part, which knows the state before",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.begin != 0) return false;
             const std::int16_t entry = 2 * 100;
             const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
             s.insert(s.begin() + static_cast<std::ptrdiff_t>(logs_end(p, at, 0)), bytes,
                      bytes + sizeof entry);
             p.logged[0] = 1;
             return true;
         }},
        {"more kept scores than the part has records",
         [](summary& s, std::size_t at, part_head& p, std::uint64_t) {
             if (p.begin == 0) return false;
             const std::uint64_t more = part_size / record + 1 - p.logged[0];
             s.insert(s.begin() + static_cast<std::ptrdiff_t>(logs_end(p, at, 0)),
                      more * sizeof(std::int16_t), 0);
             p.logged[0] += more;
             return true;
         }},
    };
    for (const auto& c : cases) {
        std::vector<summary> pieces = made;
        bool changed = false;
        for (summary& s : pieces) {
            summary_head head;
            std::memcpy(&head, s.data(), sizeof head);
            std::size_t at = sizeof head;
            for (std::uint64_t k = 0; k < head.parts && !changed; ++k) {
                part_head p;
                std::memcpy(&p, s.data() + at, sizeof p);
                changed = c.forge(s, at, p, data->size());
                std::memcpy(s.data() + at, &p, sizeof p);
                at = logs_end(p, at, phase_count - 1);
            }
            head.checksum = checksum_of(s.data() + sizeof head, s.size() - sizeof head);
            std::memcpy(s.data(), &head, sizeof head);
            if (changed) break;
        }
        ASSERT_TRUE(changed) << c.what;
        std::vector<vm_scan_run> runs;
        EXPECT_EQ(join(*data, pieces, options, runs), VM_LISTING_SCAN_BAD_PIECE) << c.what;
        EXPECT_TRUE(runs.empty()) << c.what;
    }
}

// A part's relative run (the run it came in with, summed from where the part
// took it up) is held to the part too: unchecked, each of these joined
// into a run past the source, one of more native records than records, or
// sums that overflow.
TEST(ScanPieces, ASummarysRunGoneOnFromThePartBeforeIsHeldToThePart) {
    using namespace vm_scan_detail;
    using namespace forging;
    const bytes data = distinct_code((20u << 20) / 32);
    const vm_scan_options options;
    const std::vector<summary> made = pieces_of(data, VM_LISTING_SCAN_PIECE_ALIGN, ~0ull, options);
    using change = void (*)(part_head & p, std::uint64_t size);
    const struct {
        const char* what;
        change forge;
    } cases[] = {
        {"its best end past the source",
         [](part_head& p, std::uint64_t size) { p.end_state[0].best_end = size; }},
        {"its best end off its phase",
         [](part_head& p, std::uint64_t) { p.end_state[0].best_end = p.end - 32 + 5; }},
        {"more native records than records",
         [](part_head& p, std::uint64_t) {
             p.end_state[0].native = p.end_state[0].native_best = p.end / 32;
         }},
        {"a sum about to overflow",
         [](part_head& p, std::uint64_t) { p.end_state[0].sum = INT64_MAX - 5; }},
        {"taken up closed as well",
         [](part_head& p, std::uint64_t) { p.taken_closed |= p.taken_relative & 1; }},
        {"ended at a record past the part",
         [](part_head& p, std::uint64_t) {
             p.relative_open &= ~1u, p.end_open &= ~1u;
             p.relative_end[0] = {p.end_state[0], p.end};
             p.end_state[0] = {};
         }},
    };
    for (const auto& c : cases) {
        std::vector<summary> pieces = made;
        part_head p = first_part(pieces[1]);
        ASSERT_TRUE(p.relative_open & 1) << c.what;
        c.forge(p, data.size());
        put_first_part(pieces[1], p);
        std::vector<vm_scan_run> runs;
        EXPECT_EQ(join(data, pieces, options, runs), VM_LISTING_SCAN_BAD_PIECE) << c.what;
        EXPECT_TRUE(runs.empty()) << c.what;
    }
}

// A VM file of code from end to end is joined without reading it again;
// where a piece leaves a part to the join (it ran out of room for its
// phases' scores), or what a part's phases come to does not follow from
// the state before as the piece took them up, the join reads the part
// again, from the state before: the runs are still one thread's.
TEST(ScanPieces, APartLeftToTheJoinIsScannedThereFromTheStateBefore) {
    using namespace vm_scan_detail;
    using namespace forging;
    const bytes data = distinct_code((20u << 20) / 32);
    const std::vector<vm_scan_run> whole = scan(data);
    ASSERT_FALSE(whole.empty());
    const vm_scan_options options;
    const std::vector<summary> made = pieces_of(data, VM_LISTING_SCAN_PIECE_ALIGN, ~0ull, options);
    std::vector<vm_scan_run> runs;
    std::uint64_t read = 0;
    EXPECT_EQ(join(data, made, options, runs, &read), VM_LISTING_SCAN_OK);
    EXPECT_EQ(runs, whole);
    EXPECT_EQ(read, 0u);
    // Changes the second piece's part, of a head `p` after the summary's
    // head; the run is open at phase 0 from the first part on.
    using change = void (*)(summary & s, part_head & p);
    const struct {
        const char* what;
        change forge;
    } cases[] = {
        {"a part out of room for its scores",
         [](summary& s, part_head& p) {
             s.resize(sizeof(summary_head) + sizeof p);
             p.flags |= log_full_flag;
             p.found = 0;
             for (std::uint64_t& logged : p.logged)
                 logged = 0;
         }},
        {"the run taken up as ended",
         [](summary&, part_head& p) {
             ASSERT_TRUE(p.relative_open & 1);
             p.taken_relative &= ~1u, p.relative_open &= ~1u, p.end_open &= ~1u;
             p.taken_closed |= 1;
             p.end_state[0] = {};
         }},
        {"kept scores that end the run where it is taken up",
         [](summary& s, part_head& p) {
             ASSERT_TRUE(p.taken_relative & 1);
             ASSERT_GT(p.logged[0], 0u);
             const std::int16_t entry = -16000 * 2;
             std::memcpy(s.data() + sizeof(summary_head) + sizeof p + p.found * sizeof(candidate) +
                             (p.logged[0] - 1) * sizeof entry,
                         &entry, sizeof entry);
         }},
    };
    for (const auto& c : cases) {
        std::vector<summary> pieces = made;
        part_head p = first_part(pieces[1]);
        c.forge(pieces[1], p);
        put_first_part(pieces[1], p);
        runs.clear();
        EXPECT_EQ(join(data, pieces, options, runs, &read), VM_LISTING_SCAN_OK) << c.what;
        EXPECT_EQ(runs, whole) << c.what;
        EXPECT_GE(read, part_size) << c.what;
        EXPECT_LE(read, 2 * part_size) << c.what;
    }
}

TEST_F(ScanWays, AFailedReadInAPieceEndsTheJoinAfterTheRunsBeforeIt) {
    const std::uint64_t fail_at = (std::uint64_t{20} << 20) + 10;
    const vm_scan_options options;
    int status = VM_LISTING_SCAN_OK;
    const std::vector<summary> pieces =
        pieces_of(*data, VM_LISTING_SCAN_PIECE_ALIGN, fail_at, options, &status);
    EXPECT_EQ(status, VM_LISTING_SCAN_READ_FAILED);
    // The expected runs come from a scan of the whole source that fails at the same offset. The
    // join itself reads from a source that does not fail, so its error can only come from what the
    // summaries say.
    memory_source source{data, fail_at};
    std::vector<vm_scan_run> expected, runs;
    ASSERT_EQ(
        vm_listing_scan_source(read_memory, &source, data->size(), &options, 1, collect, &expected),
        VM_LISTING_SCAN_READ_FAILED);
    EXPECT_EQ(join(*data, pieces, options, runs), VM_LISTING_SCAN_READ_FAILED);
    EXPECT_EQ(runs, expected);
}

// Bounds that are no piece, and summaries that do not make the source whole
// or were made otherwise: refused before any run is reported.
TEST_F(ScanWays, WhatIsNoPieceIsRefused) {
    const vm_scan_options options;
    const std::uint64_t align = VM_LISTING_SCAN_PIECE_ALIGN, size = data->size();
    memory_source source{data};
    // In turn: a start off the alignment, an end neither aligned nor the source's end, an empty
    // piece, an end past the source, and an end before the start.
    const struct {
        std::uint64_t begin, end;
    } bad_bounds[] = {{1, align}, {0, align + 1}, {align, align}, {0, size + align}, {align, 0}};
    for (const auto& b : bad_bounds) {
        // Set to something other than null and 0, so the checks below show that the refusal itself
        // clears both.
        void* made = &source;
        std::size_t made_size = 1;
        EXPECT_EQ(vm_listing_scan_piece(read_memory, &source, size, b.begin, b.end, &options, &made,
                                        &made_size),
                  VM_LISTING_SCAN_BAD_PIECE)
            << b.begin << ".." << b.end;
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(made_size, 0u);
    }

    vm_scan_options stricter;
    // The summaries are made with the default options and joined with these. Runs already dropped
    // or kept under one threshold cannot be judged by another, so the options must match.
    stricter.min_score = 80;
    const struct {
        const char* what;
        void (*change)(std::vector<summary>&);
        const vm_scan_options* with;
    } cases[] = {
        {"out of order", [](std::vector<summary>& p) { std::swap(p[1], p[2]); }, &options},
        {"a piece missing", [](std::vector<summary>& p) { p.erase(p.begin() + 2); }, &options},
        {"the last piece missing", [](std::vector<summary>& p) { p.pop_back(); }, &options},
        {"a damaged byte", [](std::vector<summary>& p) { p[1][p[1].size() / 2] ^= 1; }, &options},
        {"a cut summary", [](std::vector<summary>& p) { p[3].pop_back(); }, &options},
        {"other options", [](std::vector<summary>&) {}, &stricter},
    };
    for (const auto& c : cases) {
        // Made again for each case, as change works on them in place.
        std::vector<summary> pieces = pieces_of(*data, align, ~0ull, options);
        c.change(pieces);
        std::vector<vm_scan_run> runs;
        EXPECT_EQ(join(*data, pieces, *c.with, runs), VM_LISTING_SCAN_BAD_PIECE) << c.what;
        EXPECT_TRUE(runs.empty()) << c.what;
    }
    {
        std::vector<summary> p = pieces_of(*data, align, ~0ull, options);
        const summary& twice = p[0];
        // The first piece given twice: the second copy starts at 0 and not where the first one
        // ended.
        std::vector<const void*> at{twice.data(), twice.data()};
        std::vector<std::size_t> sizes{twice.size(), twice.size()};
        std::vector<vm_scan_run> runs;
        EXPECT_EQ(vm_listing_scan_join(read_memory, &source, size, &options, at.data(),
                                       sizes.data(), 2, collect, &runs),
                  VM_LISTING_SCAN_BAD_PIECE);
        // A source of another size.
        EXPECT_EQ(vm_listing_scan_join(read_memory, &source, size + 1, &options, at.data(),
                                       sizes.data(), 1, collect, &runs),
                  VM_LISTING_SCAN_BAD_PIECE);
        EXPECT_TRUE(runs.empty());
    }
}

// Threads 0 means one a processor this thread may run on: under taskset -c 0,
// one.
TEST(ScanThreads, TheDefaultThreadsAreTheProcessorsThisThreadMayUse) {
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // Leaves the thread only the first processor it may use already. Processor 0 is not taken for
    // granted, since a container or taskset may have excluded it.
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const bytes data = random_bytes(40 << 20, 5);
    memory_source source{&data};
    std::size_t most = 0;
    auto count_threads = [](void* context, unsigned long long offset, void* to, std::size_t want) {
        std::size_t& seen = *static_cast<memory_source*>(context)->threads_seen;
        std::size_t n = 0;
        // Linux lists one entry for each thread of the process here. Counting inside the reader
        // sees the threads while the scan is running; a count of 1 means the calling thread did
        // the reading itself.
        for ([[maybe_unused]] const auto& task :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++n;
        seen = std::max(seen, n);
        return read_memory(context, offset, to, want);
    };
    source.threads_seen = &most;
    std::vector<vm_scan_run> runs;
    const int status =
        vm_listing_scan_source(count_threads, &source, data.size(), nullptr, 0, collect, &runs);
    // Restored before any check on the result, because a failed ASSERT leaves the test at once and
    // the tests after it would be held to one processor.
    sched_setaffinity(0, sizeof before, &before);
    ASSERT_EQ(status, VM_LISTING_SCAN_OK);
    EXPECT_EQ(most, 1u);
}

// The library's check over a caller's decoder of Zydis's shape: here one
// whose instruction is as long as its first byte says (0x80 and up: none).
unsigned toy_decode(const void* decoder, const void* code, std::size_t length, void* instruction,
                    void* operands) {
    // The decoder pointer must arrive as given in the descriptor, here an address that is easy to
    // recognise, and there must be room for operands.
    EXPECT_EQ(decoder, &toy_decode);
    EXPECT_NE(operands, nullptr);
    const auto first = *static_cast<const unsigned char*>(code);
    // Nonzero means no instruction. A length of 0 is refused because the walk could not move on,
    // and one beyond the bytes left is a cut instruction: in {2, 9, 3, 7} the second asks for 3
    // bytes and 2 remain.
    if (first >= 0x80 || first == 0 || first > length) return 0x80000001u;
    // Byte 3 of the instruction is where the descriptor's length_offset, also 3, tells the library
    // to look for the length.
    static_cast<unsigned char*>(instruction)[3] = first;
    return 0;
}

TEST(ScanC, WholeInstructionsByTheCallersDecoder) {
    // After the function and its decoder come the sizes of the instruction and operand buffers, 64
    // and 512 bytes, and the offset of the length in the instruction.
    vm_listing_instruction_decoder d{toy_decode, reinterpret_cast<const void*>(&toy_decode), 64,
                                     512, 3};
    const struct {
        std::vector<unsigned char> code;
        int whole;
    } cases[] = {
        {{1}, 1},          {{2, 9, 1, 3, 7, 7}, 1},  // 2 + 1 + 3 bytes, end to end
        {{2, 9, 3, 7}, 0},                           // the last one cut short
        {{0x90}, 0},                                 // no instruction starts there
        {{1, 1, 0x85}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vm_listing_whole_instructions(c.code.data(), c.code.size(), &d), c.whole);
    // More room than the call has, or a length outside the instruction: nothing taken.
    const unsigned char one = 1;
    d.operands_size = VM_LISTING_DECODER_ROOM;
    EXPECT_EQ(vm_listing_whole_instructions(&one, 1, &d), 0);
    // Put back first, so that the length offset is the only thing wrong in the next call. With 64
    // bytes of instruction, 63 is the last offset inside and 64 the first outside.
    d.operands_size = 512;
    d.length_offset = 64;
    EXPECT_EQ(vm_listing_whole_instructions(&one, 1, &d), 0);
}

TEST(ScanC, TheCountIsTheRunsFoundWhateverTheRoom) {
    bytes data(8192, 0xff);
    for (const std::size_t at : {10, 2000, 5000}) {
        const bytes code = distinct_code(10);
        std::copy(code.begin(), code.end(), data.begin() + at);
    }
    vm_listing_scan_run runs[3];
    // With no room the call only counts, so a caller can ask for the number first and then provide
    // an array of that size.
    EXPECT_EQ(vm_listing_scan(data.data(), data.size(), nullptr, nullptr, 0), 3u);
    // Room for one: the first run is written, and the return value is still the total of 3, which
    // tells the caller that some are missing.
    EXPECT_EQ(vm_listing_scan(data.data(), data.size(), nullptr, runs, 1), 3u);
    EXPECT_EQ(runs[0].offset, 10u);
    EXPECT_EQ(vm_listing_scan(data.data(), data.size(), nullptr, runs, 3), 3u);
    EXPECT_EQ(runs[2].offset, 5000u);
    vm_listing_scan_options defaults;
    vm_listing_scan_defaults(&defaults);
    EXPECT_EQ(defaults.min_records, vm_scan_default_min_records);
    EXPECT_EQ(defaults.min_score, vm_scan_default_min_score);
    EXPECT_EQ(defaults.native_check, nullptr);
}

// More runs than the C call's first guess of room: the same runs, the bytes
// read once (the caller's check, called for each native record scored, is
// called as often as in one C call).
TEST(ScanC, TheCxxScanGivesTheCCallsRunsInOnePass) {
    bytes data(64 * 1024, 0xff);
    for (std::size_t k = 0; k < 40; ++k) {
        const bytes code = distinct_code(10 + k % 7);
        std::copy(code.begin(), code.end(), data.begin() + 13 + k * 1500);
    }
    struct counting {
        static int check(const unsigned char*, std::size_t, void* calls) {
            ++*static_cast<std::size_t*>(calls);
            return 1;
        }
    };
    std::size_t calls = 0;
    vm_scan_options options;
    options.native_check = counting::check;
    options.native_context = &calls;
    std::vector<vm_listing_scan_run> expected(100);
    const std::size_t n =
        vm_listing_scan(data.data(), data.size(), &options, expected.data(), expected.size());
    ASSERT_EQ(n, 40u);
    const std::size_t one_pass = calls;
    calls = 0;
    const auto runs = vm_scan(data.data(), data.size(), options);
    EXPECT_EQ(calls, one_pass);
    ASSERT_EQ(runs.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(runs[k].offset, expected[k].offset);
        EXPECT_EQ(runs[k].records, expected[k].records);
        EXPECT_EQ(runs[k].native_records, expected[k].native_records);
        EXPECT_EQ(runs[k].score, expected[k].score);
    }
}

// The vector filter and its portable twin, on bytes that reach every rule.
// Records of every operation alike, with valid registers and native counts
// of 0 to 16 (bench/make_bench_records's mix): all code, one run, though
// the block's own bytes are the records' and every operation number comes
// up in turn.
TEST(Scan, AFileOfValidRecordsOnlyIsOneRun) {
    std::mt19937 random(20261222);
    const std::size_t count = 40000;
    bytes data(count * 32);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* r = data.data() + i * 32;
        for (int k = 0; k < 32; ++k)
            r[k] = static_cast<std::uint8_t>(random());
        const auto op = static_cast<std::uint8_t>(i % 36);
        r[16] = op == 13 && random() % 2 == 0 ? vm_kind_native : 0;
        if (r[16] != vm_kind_native) r[17] = op;
        r[18] = static_cast<std::uint8_t>(random() % 8);
        r[23] = static_cast<std::uint8_t>(random() % 8);
        if (op == 13) {  // a count of 0 to 16, little-endian
            r[19] = static_cast<std::uint8_t>(random() % 17);
            r[20] = r[21] = r[22] = 0;
        }
    }
    const auto runs = scan(data);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].offset, 0u);
    EXPECT_EQ(runs[0].records, count);
}

// A run whose lead reaches into the run before it at its phase (that one
// closed as its sum fell) starts where that one ends: neither is lost.
TEST(ScanRuns, ALeadIntoTheRunBeforeIsCut) {
    using vm_scan_detail::candidate;
    vm_scan_detail::resolver r;
    ASSERT_TRUE(r.pending.push({64, 20, 2, 900, candidate::undecided}));
    ASSERT_TRUE(r.pending.push({64 + 18 * 32, 30, 3, 1200, candidate::undecided}));
    ASSERT_TRUE(r.pending.push({64 + 19 * 32 + 5, 10, 1, 700, candidate::undecided}));
    std::vector<vm_scan_run> runs;
    r.flush(vm_scan_detail::no_end, [&](const vm_listing_scan_run& run) {
        runs.push_back(run);
        return VM_LISTING_SCAN_OK;
    });
    ASSERT_EQ(runs.size(), 2u);  // the other phase's overlaps the better of the two
    EXPECT_EQ(runs[0].offset, 64u);
    EXPECT_EQ(runs[0].records, 20u);
    EXPECT_EQ(runs[1].offset, 64u + 20 * 32);
    EXPECT_EQ(runs[1].records, 28u);
    // Cut below the records a run must have, it is not reported.
    vm_scan_detail::resolver shorter;
    shorter.min_records = 8;
    ASSERT_TRUE(shorter.pending.push({64, 20, 2, 900, candidate::undecided}));
    ASSERT_TRUE(shorter.pending.push({64 + 18 * 32, 9, 1, 300, candidate::undecided}));
    runs.clear();
    shorter.flush(vm_scan_detail::no_end, [&](const vm_listing_scan_run& run) {
        runs.push_back(run);
        return VM_LISTING_SCAN_OK;
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].records, 20u);
}

// What a thread keeps of a record for the one that knows the state before:
// its score, its lead and whether it is native code, whatever their signs.
TEST(ScanRuns, ALoggedRecordComesBackAsItWas) {
    using vm_scan_detail::record_result;
    for (const std::int32_t score : {0, 1, -1, 37, -37, 4000, -4000})
        for (const unsigned lead : {0u, 1u, 2u})
            for (const bool native : {false, true}) {
                std::int16_t entry;
                ASSERT_TRUE(vm_scan_detail::log_entry_of({record_result::scored, native, score},
                                                         lead, entry))
                    << score;
                const record_result back = vm_scan_detail::logged_result(entry);
                EXPECT_EQ(back.score, score);
                EXPECT_EQ(vm_scan_detail::logged_lead(entry), lead);
                EXPECT_EQ(back.is_native, native);
            }
    std::int16_t entry;
    EXPECT_FALSE(vm_scan_detail::log_entry_of({record_result::scored, false, 5000}, 0, entry));
}

TEST(ScanBuilds, TheVectorFilterMatchesThePortableOne) {
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    std::mt19937_64 random(5);
    bytes data(1 << 18);
    // Bytes from a small alphabet hit the rules far more often than random ones.
    const std::uint8_t alphabet[] = {0, 1, 2, 3, 4, 7, 8, 13, 14, 16, 17, 35, 36, 63, 64, 255};
    for (auto& b : data)
        b = alphabet[random() % 16];
    for (std::size_t i = 0; i < data.size() / 2; ++i)
        data[i] = static_cast<std::uint8_t>(random());
    // Native records at the edges of their count (1 to 16), by kind and by
    // opcode, at random phases: the alphabet alone almost never makes one.
    const std::uint32_t counts[] = {0, 1, 2, 15, 16, 17, 32, 0x110, 0x10000010, 0xffffffff};
    for (std::size_t r = data.size() / 2; r + 64 <= data.size(); r += 29 + random() % 40) {
        const bool by_kind = random() % 2 == 0;
        data[r + 16] = by_kind ? 4 : 0;
        if (!by_kind) data[r + 17] = 13;
        const std::uint32_t count = counts[random() % (sizeof counts / sizeof counts[0])];
        for (int k = 0; k < 4; ++k)
            data[r + 19 + k] = static_cast<std::uint8_t>(count >> (8 * k));
    }
    std::uint64_t histogram[256] = {};
    for (int b = 0; b < 256; b += 3)
        histogram[b] = static_cast<std::uint64_t>(b) * 100;
    vm_scan_detail::block_model model;
    vm_scan_detail::make_model(histogram, 1 << 20, model);
    for (std::size_t g = 224; g + 64 <= data.size(); g += 7)
        for (const bool checked : {false, true})
            for (const unsigned history : {0u, 1u, 7u}) {
                const std::uint8_t* at = data.data() + g;
                // The records before that are possible: none known, all, some.
                const std::uint32_t before = g % 3 == 0   ? 0
                                             : g % 3 == 1 ? ~std::uint32_t{0}
                                                          : static_cast<std::uint32_t>(random());
                std::int8_t wa[32], wb[32];
                const auto a = vm_scan_detail::possible_group_portable(at, model, checked, history,
                                                                       before, wa);
                const auto b =
                    vm_scan_detail::possible_group_avx2(at, model, checked, history, before, wb);
                ASSERT_EQ(a.possible, b.possible) << "at " << g;
                ASSERT_EQ(a.promising, b.promising) << "at " << g;
                for (int i = 0; i < 32; ++i)
                    ASSERT_EQ(wa[i], wb[i]) << "at " << g + i;
            }
#else
    GTEST_SKIP() << "this build has no AVX2 filter";
#endif
}

// What the phases' records add up to before their resets, in both builds:
// weights of every kind (resets, 0, small, the most), needs at their edges.
TEST(ScanBuilds, TheVectorReachMatchesThePortableOne) {
#if defined(VM_LISTING_HAVE_AVX2_BUILD)
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    std::mt19937_64 random(12);
    constexpr std::size_t n = 300;
    std::int8_t weights[n][32];
    const std::int8_t kinds[] = {-1, 0, 0, 1, 2, 7, 13, 40, 126, 127};
    for (const unsigned resets : {2u, 10u, 40u}) {
        for (auto& group : weights)
            for (auto& w : group)
                w = random() % resets == 0 ? vm_scan_detail::no_record
                                           : kinds[1 + random() % (sizeof kinds - 1)];
        for (const std::uint8_t need_records : {0, 1, 2, 8, 9, 31, 255})
            for (const std::uint8_t need_bits : {0, 1, 56, 57, 200, 255}) {
                std::uint32_t a[n], b[n];
                for (std::size_t k = 0; k < n; ++k)
                    a[k] = b[k] = static_cast<std::uint32_t>(random());
                vm_scan_detail::reach_portable(weights, n, need_records, need_bits, a);
                vm_scan_detail::reach_avx2(weights, n, need_records, need_bits, b);
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_EQ(a[k], b[k]) << "group " << k << ", " << int{need_records}
                                          << " records, " << int{need_bits} << " bits";
            }
    }
#else
    GTEST_SKIP() << "this build has no AVX2 filter";
#endif
}

// A native record of no code bytes has nothing to check: a check that
// passes adds nothing to it (the filter's bound takes none).
TEST(ScanBuilds, AnEmptyNativeRecordGainsNothingFromTheCheck) {
    std::uint64_t histogram[256] = {};
    for (int b = 0; b < 256; ++b)
        histogram[b] = 100;
    vm_scan_detail::block_model model;
    vm_scan_detail::make_model(histogram, 25600, model);
    const vm_listing_native_check any = [](const unsigned char*, std::size_t, void*) { return 1; };
    bytes data(7 * 32 + 32, 0xff);
    std::uint8_t* r = data.data() + 7 * 32;
    std::fill(r, r + 32, 0);
    for (const bool by_kind : {true, false}) {
        r[16] = by_kind ? vm_kind_native : 0;
        r[17] = by_kind ? 0 : vm_opcode_native;
        ASSERT_TRUE(vm_scan_detail::possible(r));
        EXPECT_EQ(vm_scan_detail::score_possible(r, 7 * 32, model, any, nullptr).score,
                  vm_scan_detail::score_possible(r, 7 * 32, model, nullptr, nullptr).score)
            << (by_kind ? "kind 4" : "opcode 13");
    }
}

// The bound that the filter uses is never below the score of a record that
// could start a run.
TEST(ScanBuilds, TheFiltersBoundIsNeverBelowAScore) {
    std::mt19937_64 random(8);
    bytes data(1 << 18);
    const std::uint8_t alphabet[] = {0, 1, 2, 3, 4, 5, 6, 7, 13, 16, 21, 29, 33};
    for (auto& b : data)
        b = alphabet[random() % sizeof alphabet];
    for (const std::uint64_t zeros : {std::uint64_t{1}, std::uint64_t{500000}}) {
        std::uint64_t histogram[256] = {};
        histogram[0] = zeros;
        for (int b = 1; b < 256; ++b)
            histogram[b] = 100 + static_cast<std::uint64_t>(b);
        vm_scan_detail::block_model model;
        vm_scan_detail::make_model(histogram, zeros + 40000, model);
        // With no check, and with a check that every code byte passes.
        const vm_listing_native_check any = [](const unsigned char*, std::size_t, void*) {
            return 1;
        };
        for (const vm_listing_native_check check : {vm_listing_native_check{nullptr}, any})
            for (std::size_t q = 224; q + 32 <= data.size(); ++q) {
                const std::uint8_t* r = data.data() + q;
                if (!vm_scan_detail::possible(r)) continue;
                const auto scored = vm_scan_detail::score_possible(r, q, model, check, nullptr);
                if (scored.what == vm_scan_detail::record_result::reset) continue;
                // What the filter passes over could start no run.
                if (scored.score > 0) {
                    const bool before_possible =
                        vm_scan_detail::possible(vm_scan_detail::record_before(r, 1));
                    ASSERT_LE(scored.score, vm_scan_detail::own_evidence_bound(
                                                r, model, check != nullptr, 7, before_possible) *
                                                vm_scan_detail::units_a_bit)
                        << "at " << q << (check != nullptr ? ", checked" : "");
                }
            }
    }
}

}  // namespace

// A run's line and JSON, which every program and the Python module take from
// the library: shares rounded once, halves included, names as JSON holds them.
TEST(ScanRunText, ARunIsWrittenAsVmScanWritesIt) {
    struct row {
        vm_scan_run run;
        const char* file;
        std::size_t file_length;
        int form;
        const char* text;
    };
    const row rows[] = {
        {{0xa0c0, 12, 2, 87.46},
         nullptr,
         0,
         VM_LISTING_RUN_LINE,
         "0x0000a0c0  12 records  score 87.5  17% native"},
        // 1 in 8 is 12.5%: the line rounds the half up, as an integer; the
        // JSON's share is printf's of 0.125.
        {{0, 8, 1, 56.0},
         nullptr,
         0,
         VM_LISTING_RUN_LINE,
         "0x00000000  8 records  score 56.0  13% native"},
        {{0, 8, 1, 56.0},
         nullptr,
         0,
         VM_LISTING_RUN_JSON,
         "{\"offset\":0,\"records\":8,\"native_records\":1,\"score\":56.0,"
         "\"native_share\":0.12}"},
        // Half the records native: two decimals, as a program reading the
        // text would compare it.
        {{0x123456789, 10, 5, 100.25},
         "a\"b\\c\n\xff\xc3\xa9",
         9,
         VM_LISTING_RUN_JSON,
         "{\"file\":\"a\\\"b\\\\c\\u000a\\udcff\xc3\xa9\",\"offset\":4886718345,"
         "\"records\":10,\"native_records\":5,\"score\":100.2,\"native_share\":0.50}"},
        {{0x100000000ULL, 1000, 0, 0.0},
         "",
         0,
         VM_LISTING_RUN_JSON,
         "{\"file\":\"\",\"offset\":4294967296,\"records\":1000,\"native_records\":0,"
         "\"score\":0.0,\"native_share\":0.00}"},
        // No scan makes a run of no records; written, not divided by.
        {{32, 0, 0, 1.0},
         nullptr,
         0,
         VM_LISTING_RUN_LINE,
         "0x00000020  0 records  score 1.0  0% native"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::string want = r.text;
        char out[512];
        EXPECT_EQ(vm_listing_format_run(&r.run, r.file, r.file_length, r.form, out, sizeof out),
                  want.size());
        EXPECT_EQ(std::string(out), want);
        // snprintf's rules: the whole length, whatever the room, and a cut
        // text ended by a NUL inside it.
        EXPECT_EQ(vm_listing_format_run(&r.run, r.file, r.file_length, r.form, nullptr, 0),
                  want.size());
        for (const std::size_t size : {std::size_t{1}, std::size_t{7}, want.size()}) {
            std::string cut(size + 4, '#');
            EXPECT_EQ(
                vm_listing_format_run(&r.run, r.file, r.file_length, r.form, cut.data(), size),
                want.size());
            EXPECT_EQ(std::string(cut.c_str()), want.substr(0, size - 1));
            EXPECT_EQ(cut.substr(size), "####");
        }
    }
}
