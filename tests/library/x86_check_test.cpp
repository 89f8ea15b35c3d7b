// The library's x86 check (vm_listing_x86_check): whole 32-bit instructions
// by Zydis, loaded once on first use, and the rule where it is absent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <vm_listing/vm_listing.h>
#include <vm_listing/x86_check.h>
#include "x86/x86_check.h"

namespace {

using code = std::vector<unsigned char>;

code from_hex(const std::string& hex) {
    code bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

const struct {
    const char* hex;
    bool whole;
} cases[] = {
    {"8bc0", true},                              // mov eax, eax
    {"90c3", true},                              // two, end to end
    {"c70500104000785634128b44240490c3", true},  // four in sixteen bytes
    {"9a000000000000", true},                    // call far: 32-bit only
    {"8b", false},                               // cut short
    {"90c38b", false},                           // the last one cut short
    {"c4", false},                               // a prefix of VEX, no more
    {"0fff", false},                             // no instruction
    {"fe38", false},                             // an opcode without that form
};

const char* const missing[] = {"libZydis-not-installed.so.0"};

TEST(X86Check, TakesWholeInstructionsEndToEnd) {
    if (!vm_x86_check_available()) GTEST_SKIP() << "Zydis is not on this machine";
    for (const auto& c : cases) {
        const code bytes = from_hex(c.hex);
        EXPECT_EQ(vm_listing_x86_check(bytes.data(), bytes.size(), nullptr), c.whole ? 1 : 0)
            << c.hex;
        EXPECT_EQ(vm_x86_check(bytes.data(), bytes.size()), c.whole) << c.hex;
        // The name released in 2.1.0, without a decoder of the caller's, is this check.
        EXPECT_EQ(vm_listing_whole_instructions(bytes.data(), bytes.size(), nullptr),
                  c.whole ? 1 : 0)
            << c.hex;
    }
    const unsigned char none = 0x90;
    EXPECT_EQ(vm_listing_x86_check(&none, 0, nullptr), 0);
}

// Without Zydis, no check: any bytes pass, as with vm_scan --no-x86-check.
TEST(X86Check, WithoutZydisAnyBytesPass) {
    vm_x86::checker check(missing, 1);
    for (const auto& c : cases) {
        const code bytes = from_hex(c.hex);
        EXPECT_TRUE(check.whole(bytes.data(), bytes.size())) << c.hex;
    }
    const unsigned char none = 0x90;
    EXPECT_FALSE(check.whole(&none, 0));
    EXPECT_FALSE(check.available());
    EXPECT_EQ(check.loads(), 1);  // looked for once, not at every check
}

// The sonames are tried in turn: a missing one first does not stop the next.
TEST(X86Check, TriesTheNextSoname) {
    if (!vm_x86_check_available()) GTEST_SKIP() << "Zydis is not on this machine";
    const char* const names[] = {"libZydis-not-installed.so.0", vm_x86::zydis_sonames[0]};
    vm_x86::checker check(names, 2);
    const code cut = from_hex("8b");
    EXPECT_FALSE(check.whole(cut.data(), cut.size()));
    EXPECT_TRUE(check.available());
}

// The first use made by many threads at once: Zydis looked for once, and
// every thread's answers right, before and after it is loaded (with Zydis or
// without it, as the check found it).
void first_use_on_threads(vm_x86::checker& check) {
    constexpr int threads = 16;
    std::atomic<int> ready{0};
    std::vector<std::vector<bool>> answers(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            for (int k = 0; k < 2000; ++k) {
                const auto& c = cases[(t + k) % std::size(cases)];
                const code bytes = from_hex(c.hex);
                answers[t].push_back(check.whole(bytes.data(), bytes.size()));
            }
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(check.loads(), 1);
    const bool zydis = check.available();
    int wrong = 0;
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < 2000; ++k)
            wrong += answers[t][k] != (cases[(t + k) % std::size(cases)].whole || !zydis);
    EXPECT_EQ(wrong, 0);
}

TEST(X86Check, FirstUseOnManyThreadsAtOnce) {
    if (!vm_x86_check_available()) GTEST_SKIP() << "Zydis is not on this machine";
    vm_x86::checker check(vm_x86::zydis_sonames, std::size(vm_x86::zydis_sonames));
    first_use_on_threads(check);
    EXPECT_TRUE(check.available());
}

// The library's own check, first used here (each test is a process of its
// own under ctest), from many threads at once.
TEST(X86Check, TheLibrarysFirstUseOnManyThreadsAtOnce) {
    vm_x86::checker& check = vm_x86::library_check();
    if (check.loads() != 0) GTEST_SKIP() << "the library's check was used before this test";
    first_use_on_threads(check);
}

TEST(X86Check, FirstUseOnManyThreadsAtOnceWithoutZydis) {
    vm_x86::checker check(missing, 1);
    first_use_on_threads(check);
    EXPECT_FALSE(check.available());
}

}  // namespace
