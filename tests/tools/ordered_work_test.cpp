// The programs' ordered pipeline: every range worked once, taken in order,
// never more than the slots in flight, stopped when the taker says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/ordered_work.h"

namespace {

TEST(OrderedWork, EveryRangeIsWorkedOnceAndTakenInOrderWithinTheSlots) {
    // Covers more threads than slots and the reverse, and the single slot, where ranges must pass
    // one at a time.
    for (const unsigned threads : {1u, 2u, 7u, 16u}) {
        for (const std::size_t slots : {std::size_t{1}, std::size_t{3}, std::size_t{24}}) {
            constexpr std::size_t ranges = 200;
            std::vector<std::atomic<int>> worked(ranges);
            // Starts as `ranges`, which is no valid index, so taking a slot before work was put in
            // it fails the check. The entries are not atomic: run_ordered() must order the write
            // before the taker's read.
            std::vector<std::size_t> in_slot(slots, ranges);
            std::atomic<std::size_t> in_flight{0}, most{0};
            std::vector<std::size_t> taken;
            const ordered_work_done done = run_ordered(
                ranges, slots, threads,
                [&](std::size_t k, std::size_t slot, unsigned thread) {
                    EXPECT_LT(thread, threads);
                    const std::size_t now = in_flight.fetch_add(1) + 1;
                    // Raises `most` to `now` unless another thread has put it higher; a failed
                    // exchange reloads `m` and the loop tests again.
                    for (std::size_t m = most.load();
                         now > m && !most.compare_exchange_weak(m, now);) {
                    }
                    // Seeding with k gives a range the same delay in every run, below 200
                    // microseconds, and the differing delays let ranges finish out of order.
                    std::minstd_rand wait(static_cast<unsigned>(k));
                    std::this_thread::sleep_for(std::chrono::microseconds(wait() % 200));
                    in_slot[slot] = k;
                    ++worked[k];
                },
                [&](std::size_t k, std::size_t slot) {
                    EXPECT_EQ(in_slot[slot], k);  // the slot holds its range's work
                    // Counted down before returning, since the slot may be reused once the taker
                    // is done; any later, and the count could exceed `slots` without a fault in
                    // the pipeline.
                    in_flight.fetch_sub(1);
                    taken.push_back(k);
                    return true;
                });
            EXPECT_EQ(done.taken, ranges);
            EXPECT_GE(done.threads, 1u);
            for (std::size_t k = 0; k < ranges; ++k) {
                EXPECT_EQ(worked[k], 1) << k;
                EXPECT_EQ(taken[k], k);
            }
            EXPECT_LE(most.load(), slots) << threads << " threads, " << slots << " slots";
        }
    }
}

TEST(OrderedWork, TheTakerStopsItAndNoThreadIsLeftWaiting) {
    std::atomic<std::size_t> worked{0};
    std::size_t taken = 0;
    const ordered_work_done done = run_ordered(
        1000, 4, 8, [&](std::size_t, std::size_t, unsigned) { ++worked; },
        [&](std::size_t k, std::size_t) {
            ++taken;
            // True for ranges 0 to 8 and false for 9, which makes ten calls; the refused range is
            // not counted in done.taken.
            return k < 9;
        });
    EXPECT_EQ(taken, 10u);  // the tenth said stop
    EXPECT_EQ(done.taken, 9u);
    EXPECT_LE(worked.load(), 10u + 4u);  // at most the slots past what was taken
    // Nothing to do, or no thread: nothing done, for the one-thread way.
    EXPECT_EQ(run_ordered(
                  0, 4, 8, [](std::size_t, std::size_t, unsigned) {},
                  [](std::size_t, std::size_t) { return true; })
                  .threads,
              0u);
    EXPECT_EQ(run_ordered(
                  5, 4, 0, [](std::size_t, std::size_t, unsigned) {},
                  [](std::size_t, std::size_t) { return true; })
                  .threads,
              0u);
}

}  // namespace
