/*
 * Sets up a buffer in front of a descriptor and empties it with as many writes as it takes,
 * keeping the first error for good.
 */
#include "output_buffer.h"

#include <unistd.h>

#include <cerrno>

output_buffer make_output_buffer(int fd, std::size_t capacity) {
    output_buffer out;
    out.fd = fd;
    out.data = make_io_buffer<char>(capacity);
    out.capacity = capacity;
    return out;
}

bool flush(output_buffer& out) {
    if (out.error != 0) return false;
    std::size_t done = 0;
    while (done < out.used) {
        const ssize_t n = ::write(out.fd, out.data.get() + done, out.used - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno; it counts as EIO, because trying again could
        // loop forever.
        if (n <= 0) {
            out.error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    out.used = 0;
    return true;
}
