#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// A terminal that cannot move back along a line or erase it (TERM=dumb):
// each report is then a line of its own.
bool dumb_terminal() {
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

// The columns the line may take: COLUMNS when it is set, as POSIX has it,
// else the terminal's width; 0 for no bound.
std::size_t line_width() {
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(columns, &end, 10);
        if (end != columns && *end == '\0' && n > 0 && n < 100000) return n;
    }
    struct winsize size {};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

// Columns text takes at most: a character outside ASCII may be a wide one.
std::size_t columns_of(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        n += b < 0x80 ? 1 : (b & 0xc0) == 0xc0 ? 2 : 0;
    }
    return n;
}

// The start of `text` within `room` columns, whole characters.
std::string head_within(std::string_view text, std::size_t room) {
    std::size_t end = 0, used = 0;
    while (end < text.size()) {
        std::size_t next = end + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80)
            ++next;
        const std::size_t width = columns_of(text.substr(end, next - end));
        if (used + width > room) break;
        used += width;
        end = next;
    }
    return std::string(text.substr(0, end));
}

// `text` within `room` columns: whole, or "..." and its end (a name's end
// says most: the file's own name).
std::string tail_within(std::string_view text, std::size_t room) {
    if (columns_of(text) <= room) return std::string(text);
    if (room <= 3) return std::string(room, '.');
    std::size_t start = text.size(), used = 0;
    while (start > 0) {
        std::size_t before = start - 1;
        while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xc0) == 0x80)
            --before;
        const std::size_t width = columns_of(text.substr(before, start - before));
        if (used + width > room - 3) break;
        used += width;
        start = before;
    }
    return "..." + std::string(text.substr(start));
}

// The line of `head` (the program), `name` and `parts` (the amount read,
// then the rate, what was found, the time left) in `width` columns (0: any):
// the name is shortened first, then the rate dropped, what was found, the
// time left, and what still does not fit cut.
std::string fitted_line(const std::string& head, const std::string& name,
                        std::vector<std::string> parts, std::size_t width) {
    auto joined = [&](const std::string& shown) {
        std::string line = head + shown;
        for (const std::string& part : parts)
            line += part;
        return line;
    };
    std::string line = joined(name);
    if (width == 0) return line;
    const std::size_t room = width - 1;  // the last column left free: no wrap
    if (columns_of(line) <= room) return line;
    constexpr std::size_t shortest_name = 16;
    for (;;) {
        std::size_t others = columns_of(head);
        for (const std::string& part : parts)
            others += columns_of(part);
        if (others + shortest_name <= room || parts.size() <= 1) {
            const std::size_t left = others < room ? room - others : 0;
            return head_within(joined(tail_within(name, left)), room);
        }
        parts.erase(parts.begin() + (parts.size() > 2 ? 1 : parts.size() - 1));
    }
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
    return ::isatty(2) && !::isatty(1) && !dumb_terminal();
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
    const bool dumb = dumb_terminal();  // a line each time, none redrawn

    void draw() {
        std::string line;
        {
            std::lock_guard lock(mutex);
            const std::uint64_t done = reached.load(std::memory_order_relaxed);
            const double seconds =
                std::chrono::duration<double>(clock::now() - input_started).count();
            const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
            std::vector<std::string> parts;
            std::string amount = "  " + size_text(static_cast<double>(done));
            if (size > 0) {
                const std::uint64_t shown = done < size ? done : size;
                char percent[16];
                std::snprintf(percent, sizeof percent, " (%.0f%%)",
                              100.0 * static_cast<double>(shown) / static_cast<double>(size));
                amount += " of " + size_text(static_cast<double>(size)) + percent;
            }
            parts.push_back(amount);
            parts.push_back("  " + size_text(rate) + "/s");
            if (found != nullptr)
                parts.push_back("  " + std::to_string(found_count.load(std::memory_order_relaxed)) +
                                " " + found);
            if (size > done && rate > 0)
                parts.push_back("  " + duration_text(static_cast<double>(size - done) / rate) +
                                " left");
            line = fitted_line(std::string(program) + ": ", name, std::move(parts), line_width());
        }
        std::lock_guard lock(line_mutex);
        if (dumb) {
            std::fprintf(stderr, "%s\n", line.c_str());
        } else {
            std::fprintf(stderr, "\r%s\033[K", line.c_str());
            line_shown = true;
        }
        std::fflush(stderr);
    }

    void run() {
        std::unique_lock lock(mutex);
        // Nothing for the first second: short work shows nothing.
        if (wake.wait_until(lock, started + std::chrono::seconds(1), [&] { return stopping; }))
            return;
        // Lines that stay are written seldom.
        const auto interval = std::chrono::milliseconds(dumb ? 10000 : 250);
        while (!stopping) {
            lock.unlock();
            draw();
            lock.lock();
            wake.wait_for(lock, interval, [&] { return stopping; });
        }
    }
};

progress_meter::progress_meter(const char* program, const char* found)
    : state_(new state(program, found)) {
    reached.store(0);
    found_count.store(0);
    write_messages_with(progress_message);
    active = this;
    try {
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
    write_messages_with(nullptr);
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

void progress_message(const char* line) {
    // Under the line's lock: the drawer cannot redraw between the two.
    std::lock_guard lock(line_mutex);
    clear_line_locked();
    std::fputs(line, stderr);
    std::fflush(stderr);
}
