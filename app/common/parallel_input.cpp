#include "parallel_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vm_listing/vm_listing.h>

unsigned threads_for_bytes(std::uint64_t bytes, std::uint64_t bytes_a_thread) {
    // Counted as the library's scanner counts them, with its cap: more
    // would add memory rather than speed (bench/thread_scaling.sh).
    const std::uint64_t worth = std::max<std::uint64_t>(1, bytes / bytes_a_thread);
    return static_cast<unsigned>(std::min<std::uint64_t>(vm_listing_processors(), worth));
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
