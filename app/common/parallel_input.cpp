#include "parallel_input.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

unsigned threads_for_bytes(std::uint64_t bytes, std::uint64_t bytes_a_thread) {
    // More than 16 would add memory (a few MiB each) rather than speed
    // (bench/thread_scaling.sh).
    constexpr unsigned most = 16;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return 1;
    const std::uint64_t worth = std::max<std::uint64_t>(1, bytes / bytes_a_thread);
    return static_cast<unsigned>(std::min<std::uint64_t>({static_cast<unsigned>(n), most, worth}));
}

std::size_t read_at(int fd, void* to, std::size_t want, std::uint64_t offset, int& error) {
    auto* bytes = static_cast<char*>(to);
    std::size_t done = 0;
    while (done < want) {
        const ssize_t n = ::pread(fd, bytes + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}
