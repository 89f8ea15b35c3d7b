/*
 * Keeps a progress line on stderr up to date from shared counters. Working threads raise an atomic
 * position and add to an atomic count, and a drawer thread reads both, working out rate,
 * percentage and time left. The input's name, size and start time go through the state's mutex
 * instead, while a separate mutex covers the drawn line, so clearing it never waits for the
 * figures to be worked out. A meter must exist before an input is announced, since the call does
 * nothing without one.
 */
#include "progress.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tool_status.h"

namespace {

std::atomic<std::uint64_t> reached{0};
progress_meter* active = nullptr;  // set and cleared on the main thread
std::atomic<std::uint64_t> found_count{0};

// The drawn line, shared with progress_clear(), which may run on any thread.
std::mutex line_mutex;
bool line_shown = false;

// The caller must hold line_mutex. The flag keeps escape codes off stderr when no line is drawn.
void clear_line_locked() {
    if (!line_shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    line_shown = false;
}

// "1.5 GiB", "312 MiB", "40 KiB", "900 B".
std::string size_text(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int unit = 0;
    // Stops at PiB, the last entry of the table. 1536 is divided once and gives "1.5 KiB"; from
    // 100 of a unit on, the decimal is dropped.
    while (bytes >= 1024 && unit < 5)
        bytes /= 1024, ++unit;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 || bytes >= 100 ? "%.0f %s" : "%.1f %s", bytes,
                  units[unit]);
    return text;
}

std::string duration_text(double seconds) {
    // Rounds to the nearest second first, so 59.6 gives "1:00" and 3725.4 gives "1:02:05".
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    return text;
}

}  // namespace

bool progress_wanted(progress_mode mode) {
    if (mode == progress_mode::always) return true;
    if (mode == progress_mode::never) return false;
    return ::isatty(2) && !::isatty(1);
}

struct progress_meter::state {
    using clock = std::chrono::steady_clock;
    state(const char* program_name, const char* found_name)
        : program(program_name), found(found_name) {}
    const char* program;
    const char* found;
    clock::time_point started = clock::now();
    std::mutex mutex;  // guards the input's name and size, and stopping
    std::condition_variable wake;
    bool stopping = false;
    std::string name;
    std::uint64_t size = 0;
    clock::time_point input_started = started;
    std::thread drawer;

    void draw() {
        std::string line;
        {
            std::lock_guard lock(mutex);
            const std::uint64_t done = reached.load(std::memory_order_relaxed);
            const double seconds =
                std::chrono::duration<double>(clock::now() - input_started).count();
            // An average over the current input, not the latest speed: 300 MiB of 1200 after 10
            // seconds is 30 MiB/s, hence "0:30 left".
            const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
            line = std::string(program) + ": " + name + "  " + size_text(static_cast<double>(done));
            if (size > 0) {
                // Holds the percentage at 100 when the position passes the stated size.
                const std::uint64_t shown = done < size ? done : size;
                char percent[16];
                std::snprintf(percent, sizeof percent, " (%.0f%%)",
                              100.0 * static_cast<double>(shown) / static_cast<double>(size));
                line += " of " + size_text(static_cast<double>(size)) + percent;
            }
            line += "  " + size_text(rate) + "/s";
            if (found != nullptr)
                line += "  " + std::to_string(found_count.load(std::memory_order_relaxed)) + " " +
                        found;
            if (size > done && rate > 0)
                line += "  " + duration_text(static_cast<double>(size - done) / rate) + " left";
        }
        std::lock_guard lock(line_mutex);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        line_shown = true;
    }

    void run() {
        std::unique_lock lock(mutex);
        // Nothing for the first second: short work shows nothing.
        if (wake.wait_until(lock, started + std::chrono::seconds(1), [&] { return stopping; }))
            return;
        while (!stopping) {
            // draw() takes this mutex itself, so holding it here would deadlock.
            lock.unlock();
            draw();
            lock.lock();
            wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping; });
        }
    }
};

progress_meter::progress_meter(const char* program, const char* found)
    : state_(new state(program, found)) {
    reached.store(0);
    found_count.store(0);
    call_before_messages(progress_clear);
    active = this;
    try {
        // The thread gets the state's pointer, so the state must outlive it: the destructor joins
        // before deleting.
        state_->drawer = std::thread([s = state_] { s->run(); });
    } catch (...) {
        // No thread, no progress: the work itself goes on.
    }
}

progress_meter::~progress_meter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->drawer.joinable()) state_->drawer.join();
    call_before_messages(nullptr);
    active = nullptr;
    progress_clear();
    delete state_;
}

void progress_input(const std::string& name, std::uint64_t size) {
    if (active == nullptr) return;
    progress_meter::state& s = *active->state_;
    std::lock_guard lock(s.mutex);
    s.name = name;
    s.size = size;
    s.input_started = progress_meter::state::clock::now();
    // progress_reached only ever raises the position, so a new input has to start again from 0.
    // The found count is left alone and runs on across inputs.
    reached.store(0, std::memory_order_relaxed);
}

void progress_reached(std::uint64_t position) {
    // A failed exchange reloads `now`, and the loop ends once another thread is as far: 4096
    // reported after 8192 changes nothing.
    std::uint64_t now = reached.load(std::memory_order_relaxed);
    while (position > now &&
           !reached.compare_exchange_weak(now, position, std::memory_order_relaxed)) {
    }
}

void progress_found(std::uint64_t n) {
    found_count.fetch_add(n, std::memory_order_relaxed);
}

void progress_clear() {
    std::lock_guard lock(line_mutex);
    clear_line_locked();
}
