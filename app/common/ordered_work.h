// The programs' threaded paths share one shape: a file cut into ranges,
// each range worked on by whichever thread is free, into a slot of its own,
// and the results taken on the calling thread in input order, each as soon
// as it is ready, with a bounded number of slots in flight. vm_disasm lists
// ranges of records, vm_asm assembles ranges of text; the library's scanner
// runs the same design in C11 threads (vm/src/scan/threads.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

struct ordered_work_done {
    unsigned threads = 0;   ///< threads that ran; 0: none could start, nothing was done
    std::size_t taken = 0;  ///< ranges taken in order before the end or a stop
};

namespace ordered_work_detail {

// A slot's state: 2k when it is free for range k, 2k + 1 once range k is
// worked in it, `stopped` when the work has ended early. Each slot waits on
// a condition variable of its own, so that a range done wakes only the one
// who waits for it: one for all woke every worker at each range and took
// twice the time of a listing to /dev/null on 15 threads; the standard
// atomic wait spins on sched_yield first, which cost more system time than
// the listing while many threads waited for a slow writer.
class slot_state {
  public:
    static constexpr std::size_t stopped = static_cast<std::size_t>(-1);

    /// Waits until the state is `want` (true) or `stopped` (false).
    bool wait_for(std::size_t want) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return value_ == want || value_ == stopped; });
        return value_ == want;
    }

    /// Sets the state to `to` unless it is `stopped`.
    void set(std::size_t to) {
        {
            const std::lock_guard lock(mutex_);
            if (value_ != stopped) value_ = to;
        }
        changed_.notify_all();
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            value_ = stopped;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t value_ = 0;
};

}  // namespace ordered_work_detail

/// Works ranges 0 to `ranges` - 1 with `work(k, slot, thread)` on up to
/// `threads` threads, range k in slot k % `slots` (a slot is free again once
/// its range is taken), and hands them in order to `take(k, slot)` on the
/// calling thread, which returns false to stop. `work` must not throw; what
/// it needs a thread to hold, it is given the thread's index for. Where the
/// system gives fewer threads, fewer run; where it gives none, nothing is
/// done and the caller goes its one-thread way.
template <typename Work, typename Take>
ordered_work_done run_ordered(std::size_t ranges, std::size_t slots, unsigned threads, Work work,
                              Take take) {
    using ordered_work_detail::slot_state;
    ordered_work_done done;
    if (ranges == 0 || slots == 0 || threads == 0) return done;
    std::vector<slot_state> states(slots);  // slot s is free for range s at first
    for (std::size_t s = 0; s < slots; ++s)
        states[s].set(2 * s);
    std::atomic<std::size_t> next{0};  // the next range to work on
    auto worker = [&](unsigned thread) {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= ranges) return;
            slot_state& state = states[k % slots];
            if (!state.wait_for(2 * k)) return;
            work(k, k % slots, thread);
            state.set(2 * k + 1);
        }
    };
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads);
        for (unsigned i = 0; i < threads && i < ranges; ++i)
            workers.emplace_back(worker, i);
    } catch (const std::exception&) {
        // As many threads as the system gives (system_error, bad_alloc).
    }
    done.threads = static_cast<unsigned>(workers.size());
    if (workers.empty()) return done;
    for (std::size_t k = 0; k < ranges; ++k) {
        slot_state& state = states[k % slots];
        state.wait_for(2 * k + 1);
        if (!take(k, k % slots)) break;
        ++done.taken;
        state.set(2 * (k + slots));
    }
    for (slot_state& state : states)
        state.stop();
    for (std::thread& t : workers)
        t.join();
    return done;
}
